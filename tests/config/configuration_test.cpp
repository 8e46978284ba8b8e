// read_configuration on real files: the settings, the keyword sets and the codes it
// returns, checked field by field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/configuration.h"
#include "platform/dos_path.h"
#include "platform/stream.h"
#include "session/disk_buffer.h"
#include "session/exit_codes.h"
#include "support/temp_dir.h"

namespace {

using Keywords = std::vector<std::string>;

// A count of zero or less gives an empty string, since the loop then never runs.
std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// "k1,k2,...,kN": n keywords, all distinct.
std::string keyword_list(int n) {
    // The comma goes before every keyword but the first, so n = 3 gives "k1,k2,k3" with no empty
    // field at either end, and n = 0 gives an empty string.
    std::string list;
    for (int i = 1; i <= n; ++i)
        list += (i > 1 ? ",k" : "k") + std::to_string(i);
    return list;
}

// A keyword value of exactly `length` characters holding five keywords.
std::string five_keywords_of_length(int length) {
    // The prefix "a,b,c,d," takes 8 characters and the e's fill the rest: 128 gives 120 of them.
    // The length must be at least 9 for a fifth keyword to exist. Below 8 the difference is
    // negative and the cast turns it into a huge size.
    return "a,b,c,d," + std::string(static_cast<std::size_t>(length - 8), 'e');
}

// The lines are all alike, which the reader allows: three of them count as three sets.
std::string keyword_lines(int lines) {
    return repeat("KEYWORDS " + keyword_list(5) + "\n", lines);
}

// Walks a row of keyword_sets up to its null entry and copies each keyword. The row must therefore
// end in a null. The copies stay valid when a later read fills the shared keyword buffer again.
Keywords set_keywords(int set) {
    Keywords out;
    for (const char* const* k = keyword_sets[set].keywords; *k; ++k)
        out.emplace_back(*k);
    return out;
}

// Googletest builds a new fixture for each test, so each starts with a directory object of its
// own. TearDown runs before the fixture's members are destroyed, which means the files are closed
// before dir_ goes away.
class Configuration : public ::testing::Test {
protected:
    // The reader leaves its file open after an error; the end of a run closes it.
    void TearDown() override { close_all_files(); }

    // Writes the text to nix.cfg and returns the code of read_configuration. The results land in
    // globals such as settings, keyword_sets and at_least_sets, so a test has to check them before
    // its next call. Calling it repeatedly within one test also shows whether anything survives
    // from the read before.
    int read(std::string_view text) {
        // The last case's error left the file open, as the end of its run would not;
        // where sharing is mandatory (Windows) the file could not be written again.
        close_all_files();
        dir_.write("nix.cfg", text);
        return read_configuration(dir_.file("nix.cfg"));
    }

    TempDir dir_;
};

// One configuration text and the settings it must lead to. The three paths are written in upper
// case because the loop compares them after upper_case. The bare 0 and 1 in the table equal
// DISPOSE_DELETE and DISPOSE_STORE, the defaults of crc_disp and keyword_disp.
struct SettingsCase {
    const char* name;
    std::string text;
    std::string log_file;
    std::string storage_dir;
    std::string ads_db;
    int crc_disp;
    int keyword_disp;
};

TEST_F(Configuration, SettingsFollowTheKeyAndValueRules) {
    // The reader takes a long line in pieces of 253 characters, so this fills exactly one piece
    // with an unknown key. Whatever follows it on the same line is then read as if it began a line
    // of its own.
    const std::string junk = std::string(253, 'J');
    // The piece length is tried from both sides. 253 J's, "LOG_FILE " and 38 x's make 300
    // characters, and the second piece is a proper LOG_FILE line. With one J fewer, the first
    // piece also swallows the L, and "OG_FILE x" is an unknown key. Literals are split after \x1A
    // where a hexadecimal digit follows, because the escape would otherwise take in that digit
    // too.
    const SettingsCase cases[] = {
        {"defaults", "", "", "", "", DISPOSE_DELETE, DISPOSE_STORE},
        {"keys in any case, indented by blanks and tabs",
         "  log_file c:\\log.txt\n\tStorage_Dir d:\\ads\\\n \t aDS_dB x.db\n", "C:\\LOG.TXT",
         "D:\\ADS\\", "X.DB", 0, 1},
        {"tabs separate key and value", "LOG_FILE\ta.log\nADS_DB\t \tb.db\n", "A.LOG", "", "B.DB",
         0, 1},
        {"comment lines, also before a known key",
         "; LOG_FILE a.log\n;LOG_FILE b.log\n  \t;ADS_DB c.db\n;\n;CRC_DISP s\n", "", "", "", 0, 1},
        {"a semicolon after the key belongs to the value", "LOG_FILE a.log ; old\n", "A.LOG ; OLD",
         "", "", 0, 1},
        {"blank lines and unknown keys pass", "\n   \n\t\nFOO bar\nLOG_FILES x\nADS_DB y\n", "", "",
         "Y", 0, 1},
        {"a key with = attached is another key", "LOG_FILE=a.log\nADS_DB= b.db\nLOG_FILE =x\n",
         "=X", "", "", 0, 1},
        {"the last line of a path key wins", "ADS_DB a.db\nADS_DB b.db\n", "", "", "B.DB", 0, 1},
        {"a later empty LOG_FILE empties it", "LOG_FILE a.log\nLOG_FILE\n", "", "", "", 0, 1},
        {"a later LOG_FILE of blanks empties it", "LOG_FILE a.log\nLOG_FILE  \t \n", "", "", "", 0,
         1},
        {"a path of 45 characters is kept whole", "STORAGE_DIR " + repeat("ab\\", 15) + "\n", "",
         repeat("AB\\", 15), "", 0, 1},
        {"trailing blanks stay", "LOG_FILE x  \nADS_DB " + std::string(38, 'q') + "  \tzz\n", "X  ",
         "", std::string(38, 'Q') + "  \tZZ", 0, 1},
        {"only a to z are upper-cased", "LOG_FILE \u00DF\u00E4-\x7Bz_9\n", "\u00DF\u00E4-\x7BZ_9",
         "", "", 0, 1},
        {"CRC_DISP s chooses store, a later x keeps it", "CRC_DISP s\nCRC_DISP x\nCRC_DISP\n", "",
         "", "", DISPOSE_STORE, 1},
        {"CRC_DISP other letters and empty leave delete", "CRC_DISP x\nCRC_DISP\nCRC_DISP delete\n",
         "", "", "", DISPOSE_DELETE, 1},
        {"CRC_DISP STORE after blanks", "CRC_DISP   STORE\n", "", "", "", DISPOSE_STORE, 1},
        {"KEYWORD_DISP d chooses delete, a later store keeps it",
         "KEYWORD_DISP d\nKEYWORD_DISP store\n", "", "", "", 0, DISPOSE_DELETE},
        {"KEYWORD_DISP other letters leave store", "KEYWORD_DISP x\nKEYWORD_DISP\nKEYWORD_DISP s\n",
         "", "", "", 0, DISPOSE_STORE},
        {"CR LF lines read like LF lines", "LOG_FILE a.log\r\nADS_DB b.db\r\nCRC_DISP s\r\n",
         "A.LOG", "", "B.DB", DISPOSE_STORE, 1},
        {"a carriage return inside a line is dropped", "LOG_FILE a\r.log\n", "A.LOG", "", "", 0, 1},
        {"Ctrl-Z ends the file",
         "LOG_FILE a.log\n\x1A"
         "ADS_DB b.db\nLOG_FILE c.log\n",
         "A.LOG", "", "", 0, 1},
        {"Ctrl-Z inside a line ends it and the file",
         "LOG_FILE a.log\x1A"
         "b\nADS_DB c.db\n",
         "A.LOG", "", "", 0, 1},
        {"a last line without newline counts", "LOG_FILE a.log\nADS_DB b.db", "A.LOG", "", "B.DB",
         0, 1},
        {"a 300-character line is read as 253 then 47",
         junk + "LOG_FILE " + std::string(38, 'x') + "\n", std::string(38, 'X'), "", "", 0, 1},
        {"a line's 254th character starts the next piece", junk.substr(1) + "LOG_FILE x\n", "", "",
         "", 0, 1},
        {"a 253-character first piece keeps its own key",
         "ADS_DB " + std::string(246, 'a') + "LOG_FILE b\n", "B", "", std::string(246, 'A'), 0, 1},
    };
    // Each disposition key reacts to one letter, s for CRC_DISP and d for KEYWORD_DISP, and other
    // values leave the setting alone. That is why "CRC_DISP s" followed by "CRC_DISP x" still
    // expects store: a later line cannot switch back to the default.
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed read ends the whole test here, because the settings compared below mean nothing
        // unless the file was read to its end.
        ASSERT_EQ(read(c.text), 0);
        // Kept as typed, shown upper-cased.
        EXPECT_EQ(upper_case(settings.log_file), c.log_file);
        EXPECT_EQ(upper_case(settings.storage_dir), c.storage_dir);
        EXPECT_EQ(upper_case(settings.ads_db), c.ads_db);
        EXPECT_EQ(settings.crc_disp, c.crc_disp);
        EXPECT_EQ(settings.keyword_disp, c.keyword_disp);
        // KEYWORD_DISP shares its first letters with KEYWORDS but must not open a keyword set. No
        // text in the table has a KEYWORDS line, so the count stays 0.
        EXPECT_EQ(keyword_set_count, 0);
    }
}

// The paths are looked up as typed (a file spelled exactly so wins over its case twins).
TEST_F(Configuration, PathsKeepTheirCaseAsTyped) {
    // These values are compared without upper_case, unlike in the table test above, so a reader
    // that changed the case of a path would fail here.
    ASSERT_EQ(read("LOG_FILE Logs/Nix.log\nSTORAGE_DIR ads/\nADS_DB /var/lib/Ads.db\n"), 0);
    EXPECT_EQ(settings.log_file, "Logs/Nix.log");
    EXPECT_EQ(settings.storage_dir, "ads/");
    EXPECT_EQ(settings.ads_db, "/var/lib/Ads.db");
}

// A path or pattern is UTF-8 when its value is, and code page 437 (a DOS editor's)
// when it is not, as a whole; keywords stay the bytes they were, compared as they stand.
TEST_F(Configuration, PathsAreUtf8OrCodePage437AndKeywordsStayBytes) {
    // The byte 0x81 is a UTF-8 continuation byte without a lead byte, so its value is read as code
    // page 437, where it is a u with two dots. In the mixed case the valid pair C3 A4 is followed
    // by a stray 84, and all three bytes turn into code page 437 characters: 3 bytes in, 3
    // characters out. C0 AF is a two-byte spelling of the slash, which UTF-8 forbids.
    const struct {
        const char* name;
        std::string value;
        std::string path;
    } cases[] = {
        {"ASCII", "ads\\", "ads\\"},
        {"UTF-8 stays", "\u00FCber\\", "\u00FCber\\"},
        {"code page 437 as a DOS editor writes it",
         "\x81"
         "ber\\",
         "\u00FCber\\"},
        {"box drawing and Greek of code page 437", "\xC9\xCD\xBB\xE1\xE4",
         "\u2554\u2550\u2557\u00DF\u03A3"},
        // Mostly UTF-8 is still not UTF-8: the value is read as code page 437 throughout.
        {"a UTF-8 character beside a code page 437 one", "\u00E4\x84", "\u251C\u00F1\u00E4"},
        {"an overlong form is no UTF-8", "\xC0\xAF", "\u2514\u00BB"},
    };
    // The same value goes through all five keys that take a path or pattern, so they must share
    // one conversion. None of the values holds a blank, tab or comma, which is why EXCLUDE yields
    // a single pattern.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(read("LOG_FILE " + c.value + "\nSTORAGE_DIR " + c.value + "\nADS_DB " + c.value +
                       "\nALLOW_DB " + c.value + "\nEXCLUDE " + c.value + "\n"),
                  0);
        EXPECT_EQ(settings.log_file, c.path);
        EXPECT_EQ(settings.storage_dir, c.path);
        EXPECT_EQ(settings.ads_db, c.path);
        EXPECT_EQ(settings.allow_db, c.path);
        EXPECT_EQ(settings.exclude, std::vector<std::string>{c.path});
    }
    // This value as a whole is not UTF-8, yet neither the lone 81 and E1 bytes nor the valid UTF-8
    // character may be converted. The literal is split after \x81 because the b of "ber" is a
    // hexadecimal digit.
    ASSERT_EQ(read("KEYWORDS \x81"
                   "ber,gr\xE1\xE1t,\u00E4,x,y\n"),
              0);
    EXPECT_EQ(set_keywords(0), (Keywords{"\x81"
                                         "ber",
                                         "gr\xE1\xE1t", "\u00E4", "x", "y"}));
}

TEST_F(Configuration, EveryReadStartsFromTheDefaults) {
    // Gives every setting checked below a value other than its default, and fills three keyword
    // rows, so that a setting the next read fails to reset shows up.
    ASSERT_EQ(read("LOG_FILE a\nSTORAGE_DIR b\\\nADS_DB c\nCRC_DISP s\nKEYWORD_DISP d\n"
                   "EXCLUDE *.DIZ\nALLOW_DB d\n" +
                   keyword_lines(3)),
              0);
    // Confirms that rows 1 and 2 really were filled. Without that, finding them empty after the
    // second read would prove nothing.
    ASSERT_EQ(keyword_set_count, 3);
    ASSERT_EQ(read(keyword_lines(1)), 0);
    EXPECT_EQ(settings.log_file, "");
    EXPECT_EQ(settings.storage_dir, "");
    EXPECT_EQ(settings.ads_db, "");
    EXPECT_EQ(settings.crc_disp, DISPOSE_DELETE);
    EXPECT_EQ(settings.keyword_disp, DISPOSE_STORE);
    EXPECT_EQ(settings.exclude, std::vector<std::string>{});
    EXPECT_EQ(settings.allow_db, "");
    EXPECT_EQ(keyword_set_count, 1);
    // Row 0 belongs to the one set of the second read, so the check starts at row 1. Rows 1 and 2
    // held sets a moment ago and must begin with null again.
    for (int set = 1; set < MAX_KEYWORD_SETS; ++set) {
        EXPECT_EQ(keyword_sets[set].keywords[0], nullptr) << "row " << set;
    }
}

// EXCLUDE lines add up, each holding one or more patterns; ALLOW_DB is a path like the
// others: the last line wins and an empty value empties it.
TEST_F(Configuration, ExclusionsAddUpAndTheAllowDatabaseIsAPath) {
    // Patterns are separated by blanks and tabs as well as commas, and empty fields vanish:
    // "*.NFO,\t,READ?E.*  " gives two patterns. Together with the two on the line before, that
    // makes four, in the order of the lines. KEYWORDS lines differ in this, since there a blank
    // belongs to the keyword.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> exclude;
        std::string allow_db;
    } cases[] = {
        {"none", "ADS_DB a.db\n", {}, ""},
        {"one pattern", "EXCLUDE FILE_ID.DIZ\n", {"FILE_ID.DIZ"}, ""},
        {"blanks, tabs and commas separate patterns",
         "exclude FILE_ID.DIZ DESC.SDI\nEXCLUDE\t*.NFO,\t,READ?E.*  \n",
         {"FILE_ID.DIZ", "DESC.SDI", "*.NFO", "READ?E.*"},
         ""},
        {"an empty EXCLUDE line adds nothing and removes nothing",
         "EXCLUDE A.TXT\nEXCLUDE\n",
         {"A.TXT"},
         ""},
        {"patterns keep their case", "EXCLUDE file_id.diz\n", {"file_id.diz"}, ""},
        {"the last ALLOW_DB wins",
         "ALLOW_DB a.db\nALLOW_DB /var/lib/Good.db\n",
         {},
         "/var/lib/Good.db"},
        {"an empty ALLOW_DB empties it", "ALLOW_DB a.db\nALLOW_DB\n", {}, ""},
        {"a commented line is no line", "; EXCLUDE *.*\n;ALLOW_DB a.db\n", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(read(c.text), 0);
        EXPECT_EQ(settings.exclude, c.exclude);
        EXPECT_EQ(settings.allow_db, c.allow_db);
    }
}

// Inside this unnamed namespace the plain name KeywordCase means this struct. The program's own
// type of the same name is reached as ::KeywordCase, as the keyword setting tests below do.
struct KeywordCase {
    const char* name;
    std::string text;
    int code;
    std::vector<Keywords> sets;  // checked when the code is 0
};

TEST_F(Configuration, KeywordLinesYieldSetsOrTheirCode) {
    const Keywords five = {"k1", "k2", "k3", "k4", "k5"};
    const Keywords ten = {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10"};
    // Matches five_keywords_of_length(128): four single letters with their commas take 8
    // characters and the last keyword the other 120.
    const Keywords long_set = {"a", "b", "c", "d", std::string(120, 'e')};
    // A line is measured first and its keywords are counted afterwards, empty fields left out.
    // keyword_list(40) is 150 characters long, so it fails for its length and not for its 40
    // keywords. A value may have up to 128 characters, counted after the blanks that follow the
    // key but including trailing ones. When several lines are bad, the earliest decides the code.
    const KeywordCase cases[] = {
        {"no KEYWORDS line: no sets", "LOG_FILE x\n", 0, {}},
        {"5 keywords", "KEYWORDS " + keyword_list(5) + "\n", 0, {five}},
        {"4 keywords", "KEYWORDS " + keyword_list(4) + "\n", EXIT_TOO_FEW_KEYWORDS, {}},
        {"10 keywords", "KEYWORDS " + keyword_list(10) + "\n", 0, {ten}},
        {"11 keywords", "KEYWORDS " + keyword_list(11) + "\n", EXIT_TOO_MANY_KEYWORDS, {}},
        {"an empty value has no keywords", "KEYWORDS\n", EXIT_TOO_FEW_KEYWORDS, {}},
        {"commas alone make no keyword", "KEYWORDS ,,,,,,\n", EXIT_TOO_FEW_KEYWORDS, {}},
        {"doubled, leading and trailing commas make none",
         "KEYWORDS ,k1,,k2,k3,,,k4,k5,\n",
         0,
         {five}},
        {"leading commas do not lift 4 keywords to 5",
         "KEYWORDS ,,k1,k2,k3,k4\n",
         EXIT_TOO_FEW_KEYWORDS,
         {}},
        {"doubled commas do not count toward 11",
         "KEYWORDS " + keyword_list(10) + ",,\n",
         0,
         {ten}},
        {"a field of one blank is a keyword",
         "KEYWORDS a, ,b,c,d\n",
         0,
         {{"a", " ", "b", "c", "d"}}},
        {"keywords keep case, blanks and tabs",
         "KEYWORDS Free Download, BBS ,call NOW,\tx,Y \t\n",
         0,
         {{"Free Download", " BBS ", "call NOW", "\tx", "Y \t"}}},
        {"a keyword may repeat", "KEYWORDS a,a,a,a,a\n", 0, {{"a", "a", "a", "a", "a"}}},
        {"a semicolon inside the value is kept",
         "KEYWORDS a;b,c,d,e,f\n",
         0,
         {{"a;b", "c", "d", "e", "f"}}},
        {"CR LF: no keyword ends in a carriage return", "KEYWORDS k1,k2,k3,k4,k5\r\n", 0, {five}},
        {"lower-case key", "  keywords\tk1,k2,k3,k4,k5\n", 0, {five}},
        {"a commented KEYWORDS line is no set", ";KEYWORDS " + keyword_list(4) + "\n", 0, {}},
        {"KEYWORDS= is another key", "KEYWORDS=" + keyword_list(4) + "\n", 0, {}},
        {"a value of 128 characters",
         "KEYWORDS " + five_keywords_of_length(128) + "\n",
         0,
         {long_set}},
        {"a value of 129 characters",
         "KEYWORDS " + five_keywords_of_length(129) + "\n",
         EXIT_SET_LINE_TOO_LONG,
         {}},
        {"leading blanks do not count toward 128",
         "KEYWORDS \t   " + five_keywords_of_length(128) + "\n",
         0,
         {long_set}},
        {"trailing blanks count toward 128",
         "KEYWORDS " + five_keywords_of_length(128) + " \n",
         EXIT_SET_LINE_TOO_LONG,
         {}},
        {"too long comes before too many",
         "KEYWORDS " + keyword_list(40) + "\n",
         EXIT_SET_LINE_TOO_LONG,
         {}},
        {"too long comes before too few",
         "KEYWORDS " + std::string(129, 'x') + "\n",
         EXIT_SET_LINE_TOO_LONG,
         {}},
        {"sets follow the order of their lines",
         "KEYWORDS a,b,c,d,e\nLOG_FILE x\nKEYWORDS " + keyword_list(10) + "\nKEYWORDS " +
             keyword_list(5) + "\n",
         0,
         {{"a", "b", "c", "d", "e"}, ten, five}},
        {"two sets of 10 each end after their own tenth",
         "KEYWORDS " + keyword_list(10) + "\nKEYWORDS A,B,C,D,E,F,G,H,I,J\n",
         0,
         {ten, {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}}},
        {"the first bad line decides: too few before too many",
         "KEYWORDS " + keyword_list(5) + "\nKEYWORDS " + keyword_list(4) + "\nKEYWORDS " +
             keyword_list(11) + "\n",
         EXIT_TOO_FEW_KEYWORDS,
         {}},
        {"the first bad line decides: too many before too long",
         "KEYWORDS " + keyword_list(11) + "\nKEYWORDS " + std::string(129, 'x') + "\n",
         EXIT_TOO_MANY_KEYWORDS,
         {}},
        {"the first bad line decides: too long before too few",
         "KEYWORDS " + std::string(129, 'x') + "\nKEYWORDS a\n",
         EXIT_SET_LINE_TOO_LONG,
         {}},
        {"Ctrl-Z hides the bad line after it",
         "KEYWORDS " + keyword_list(5) + "\n\x1AKEYWORDS " + keyword_list(4) + "\n",
         0,
         {five}},
        {"a last line without newline is a set",
         "LOG_FILE x\nKEYWORDS " + keyword_list(5),
         0,
         {five}},
        {"a KEYWORDS line as the second piece of a long line",
         std::string(253, 'J') + "KEYWORDS " + keyword_list(5) + "\n",
         0,
         {five}},
    };
    // The cases share one fixture and its globals, so a case with fewer sets than the one before
    // it also tests that the reader clears what it no longer needs.
    for (const KeywordCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(read(c.text), c.code);
        // A refused file has only its code checked. What the reader had stored up to the bad line
        // is left open.
        if (c.code != 0) continue;
        ASSERT_EQ(keyword_set_count, static_cast<int>(c.sets.size()));
        for (std::size_t i = 0; i < c.sets.size(); ++i) {
            EXPECT_EQ(set_keywords(static_cast<int>(i)), c.sets[i]) << "set " << i + 1;
            // The entry after the last keyword has to be null, since set_keywords and code like it
            // find the end of a set that way. A full set of ten therefore needs an eleventh entry
            // in its row.
            EXPECT_EQ(keyword_sets[i].keywords[c.sets[i].size()], nullptr) << "set " << i + 1;
        }
        // Rows beyond the count must begin with null, so that a set left from an earlier case
        // cannot be taken for one of this file.
        for (std::size_t i = c.sets.size(); i < MAX_KEYWORD_SETS; ++i) {
            EXPECT_EQ(keyword_sets[i].keywords[0], nullptr) << "row " << i;
        }
    }
}

// Keywords are pointers into one buffer, not separate strings, and each set has a slot of fixed
// size in it. This pins the layout down: code that moves or frees the buffer leaves every pointer
// in keyword_sets dangling.
TEST_F(Configuration, KeywordsAreCutInPlaceInTheirSetsSlot) {
    ASSERT_EQ(read("KEYWORDS a,b,c,d,e\nKEYWORDS ,,f,g,h,i,j\n"), 0);
    const char* store = keyword_text.get();
    // One byte more than the longest value, which leaves room for the terminating null of a value
    // that fills its slot.
    constexpr int SLOT = MAX_SET_LINE + 1;
    EXPECT_EQ(keyword_sets[0].keywords[0], store);
    // In "a,b,c,d,e" the fifth keyword stands at offset 8, after four letters and four separators.
    // The offsets of the typed line are kept, so nothing was moved when the line was cut.
    EXPECT_EQ(keyword_sets[0].keywords[4], store + 8);
    // Leading commas are skipped, not squeezed out: in ",,f,g,h,i,j" the f keeps offset 2 and the
    // j offset 10, both counted from the start of the second slot.
    EXPECT_EQ(keyword_sets[1].keywords[0], store + SLOT + 2);
    EXPECT_EQ(keyword_sets[1].keywords[4], store + SLOT + 10);
}

// A file of good_lines valid sets with last_line after them; an empty last_line adds nothing.
struct SetCountCase {
    const char* name;
    int good_lines;
    std::string last_line;
    int code;
};

TEST_F(Configuration, AtMostOneHundredSetsAndTheLastLineTestsComeFirst) {
    // The limit on sets is tested after the line itself has passed. A 101st line that is too long,
    // or has too many or too few keywords, reports that fault, and a valid one gets
    // EXIT_TOO_MANY_SETS.
    const SetCountCase cases[] = {
        {"100 lines", 100, "", 0},
        {"a 101st line", 100, "KEYWORDS " + keyword_list(5) + "\n", EXIT_TOO_MANY_SETS},
        {"a 101st line that is too long", 100, "KEYWORDS " + std::string(129, 'x') + "\n",
         EXIT_SET_LINE_TOO_LONG},
        {"a 101st line with too many", 100, "KEYWORDS " + keyword_list(11) + "\n",
         EXIT_TOO_MANY_KEYWORDS},
        {"a 101st line with too few", 100, "KEYWORDS " + keyword_list(4) + "\n",
         EXIT_TOO_FEW_KEYWORDS},
        {"150 lines", 150, "", EXIT_TOO_MANY_SETS},
    };
    for (const SetCountCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        // The first keyword carries the line's number, and keyword_list(4) brings the set to the
        // required five. This makes each set recognizable, so that a lost or shifted row would
        // show.
        for (int i = 0; i < c.good_lines; ++i) {
            text += "KEYWORDS s" + std::to_string(i + 1) + "," + keyword_list(4) + "\n";
        }
        ASSERT_EQ(read(text + c.last_line), c.code);
        if (c.code != 0) continue;
        ASSERT_EQ(keyword_set_count, 100);
        // The hundredth set sits in row 99. Checking it together with row 0 shows that filling the
        // last row left the first one alone.
        EXPECT_EQ(set_keywords(99), (Keywords{"s100", "k1", "k2", "k3", "k4"}));
        EXPECT_EQ(set_keywords(0), (Keywords{"s1", "k1", "k2", "k3", "k4"}));
    }
}

TEST_F(Configuration, AFileThatCannotBeOpenedIsNotFound) {
    // Calls the reader directly, because read() would create the file first.
    EXPECT_EQ(read_configuration(dir_.file("missing.cfg")), EXIT_CONFIG_NOT_FOUND);
    EXPECT_EQ(read_configuration(""), EXIT_CONFIG_NOT_FOUND);
    // On Linux a folder can be opened for reading like a file and fails only when it is read, so a
    // successful open is not enough to call it a configuration.
    dir_.make_dir("sub.cfg");
    EXPECT_EQ(read_configuration(dir_.file("sub.cfg")), EXIT_CONFIG_NOT_FOUND);
}

// The keys that extend the keyword test: their values, their defaults (the original
// reading) and the lines they refuse with 107 and a reason.
struct KeywordSettingCase {
    // The size, form and letter case are compared only when the code is 0. The rows that expect a
    // refusal carry the defaults there as fillers and are checked through refused_key instead.
    const char* name;
    std::string text;
    int code;
    std::int32_t size;
    KeywordForm form;
    ::KeywordCase letter_case;
    std::string refused_key;
};

TEST_F(Configuration, KeywordReadingKeysTakeTheirWordsOrAreRefused) {
    const KeywordForm B = KeywordForm::BYTES, T = KeywordForm::TEXT;
    // The leading :: is required, since KeywordCase alone would name the test struct declared
    // above.
    const ::KeywordCase E = ::KeywordCase::EXACT, I = ::KeywordCase::IGNORE;
    // These keys want the whole word, in either case: T is refused for TEXT, while a lone s is
    // enough for CRC_DISP. The size must be a plain decimal number, and both ends, 0 and 32768,
    // are accepted. 32769 is refused rather than cut down to the limit.
    const KeywordSettingCase cases[] = {
        {"defaults: the original reading", "", 0, 3072, B, E, ""},
        {"each key in any case, its word in any case, trailing blanks passed over",
         "keyword_size 32768 \nKeyword_Form text\t\nKEYWORD_CASE Ignore\n", 0, 32768, T, I, ""},
        {"the last line wins",
         "KEYWORD_FORM TEXT\nKEYWORD_FORM BYTES\nKEYWORD_SIZE 100\n"
         "KEYWORD_SIZE 0\nKEYWORD_CASE IGNORE\nKEYWORD_CASE EXACT\n",
         0, 0, B, E, ""},
        {"a size above the check limit", "KEYWORD_SIZE 32769\n", EXIT_BAD_KEYWORD_SETTING, 3072, B,
         E, "KEYWORD_SIZE"},
        {"a size with a unit", "KEYWORD_SIZE 32k\n", EXIT_BAD_KEYWORD_SETTING, 3072, B, E,
         "KEYWORD_SIZE"},
        {"an empty size", "KEYWORD_SIZE\n", EXIT_BAD_KEYWORD_SETTING, 3072, B, E, "KEYWORD_SIZE"},
        {"a negative size", "KEYWORD_SIZE -1\n", EXIT_BAD_KEYWORD_SETTING, 3072, B, E,
         "KEYWORD_SIZE"},
        {"another form", "KEYWORD_FORM ANSI\n", EXIT_BAD_KEYWORD_SETTING, 3072, B, E,
         "KEYWORD_FORM"},
        {"a form's first letter only", "KEYWORD_FORM T\n", EXIT_BAD_KEYWORD_SETTING, 3072, B, E,
         "KEYWORD_FORM"},
        {"another case rule", "KEYWORD_CASE LOWER\n", EXIT_BAD_KEYWORD_SETTING, 3072, B, E,
         "KEYWORD_CASE"},
        {"a comment of the key is no line of it", ";KEYWORD_SIZE x\n", 0, 3072, B, E, ""},
    };
    for (const KeywordSettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(read(c.text), c.code);
        // refused_setting names the key at fault. The reason is only required to be there, so its
        // wording can change without breaking this test.
        if (c.code != 0) {
            EXPECT_EQ(refused_setting().key, c.refused_key);
            EXPECT_FALSE(refused_setting().reason.empty());
            continue;
        }
        EXPECT_EQ(settings.keyword_size, c.size);
        EXPECT_EQ(settings.keyword_form, c.form);
        EXPECT_EQ(settings.keyword_case, c.letter_case);
    }
}

// An empty keywords list in an accepted case means that the keywords are not compared, which
// spares the row with 20 of them a long list.
struct AtLeastCase {
    const char* name;
    std::string value;
    int code;
    int needed;
    Keywords keywords;
};

TEST_F(Configuration, AtLeastLinesYieldSetsOrAreRefused) {
    const std::string list20 = keyword_list(20);
    // The count must lie between 2 and the number of keywords, and up to 20 keywords may follow
    // it. Repeats count separately, so "3 w,w,{#:#/#}" is valid. The limit of 200 characters
    // includes the count: "2 a," takes 4, which leaves 196 for the second keyword. Blanks right
    // after the count are dropped, but those beside a keyword stay with it. Braces must be closed,
    // must hold something and cannot be nested.
    const AtLeastCase cases[] = {
        {"a count and its keywords, exactly as typed",
         "2 bbs, telnet,{*.*:#}",
         0,
         2,
         {"bbs", " telnet", "{*.*:#}"}},
        {"blanks and tabs after the count", "3 \t a,b,c", 0, 3, {"a", "b", "c"}},
        {"doubled, leading and trailing commas make no keyword", "2 ,a,,b,", 0, 2, {"a", "b"}},
        {"a keyword twice is kept twice", "3 w,w,{#:#/#}", 0, 3, {"w", "w", "{#:#/#}"}},
        {"blanks around a pattern's braces", "2 a, {#/#} ", 0, 2, {"a", " {#/#} "}},
        {"20 keywords", "20 " + list20, 0, 20, {}},
        {"21 keywords", "2 " + list20 + ",k21", EXIT_BAD_KEYWORD_SETTING, 0, {}},
        {"one keyword", "2 a", EXIT_BAD_KEYWORD_SETTING, 0, {}},
        {"a count of 1", "1 a,b", EXIT_BAD_KEYWORD_SETTING, 0, {}},
        {"a count above the keywords", "3 a,b", EXIT_BAD_KEYWORD_SETTING, 0, {}},
        {"no count", "a,b,c", EXIT_BAD_KEYWORD_SETTING, 0, {}},
        {"a count alone", "2", EXIT_BAD_KEYWORD_SETTING, 0, {}},
        {"a count joined to its keyword", "2a,b", EXIT_BAD_KEYWORD_SETTING, 0, {}},
        {"an unclosed pattern", "2 a,{#:#", EXIT_BAD_KEYWORD_SETTING, 0, {}},
        {"an empty pattern", "2 a,{}", EXIT_BAD_KEYWORD_SETTING, 0, {}},
        {"a brace inside a pattern", "2 a,{#{#}", EXIT_BAD_KEYWORD_SETTING, 0, {}},
        {"200 characters", "2 a," + std::string(196, 'b'), 0, 2, {"a", std::string(196, 'b')}},
        {"201 characters", "2 a," + std::string(197, 'b'), EXIT_BAD_KEYWORD_SETTING, 0, {}},
    };
    for (const AtLeastCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(read("KEYWORDS_AT_LEAST " + c.value + "\n"), c.code);
        if (c.code != 0) {
            EXPECT_EQ(refused_setting().key, "KEYWORDS_AT_LEAST");
            continue;
        }
        // The size is asserted before the element is used, because indexing an empty vector is
        // undefined.
        ASSERT_EQ(at_least_sets.size(), 1u);
        EXPECT_EQ(at_least_sets[0].needed, c.needed);
        if (!c.keywords.empty()) {
            EXPECT_EQ(at_least_sets[0].keywords, c.keywords);
        }
        // KEYWORDS_AT_LEAST begins with KEYWORDS, so a key compared by its beginning alone would
        // wrongly open an ordinary set here.
        EXPECT_EQ(keyword_set_count, 0) << "no KEYWORDS set";
    }
}

TEST_F(Configuration, AtMostOneHundredAtLeastSetsBesideTheKeywordSets) {
    // Three ordinary sets stand beside a hundred of the other kind. The two limits are counted
    // apart, so 103 sets in all are accepted.
    std::string text = keyword_lines(3);
    for (int i = 0; i < 100; ++i)
        text += "KEYWORDS_AT_LEAST 2 a" + std::to_string(i) + ",b\n";
    ASSERT_EQ(read(text), 0);
    EXPECT_EQ(keyword_set_count, 3);
    ASSERT_EQ(at_least_sets.size(), 100u);
    EXPECT_EQ(at_least_sets[99].keywords, (Keywords{"a99", "b"}));
    // Gathers what the latest read left in the globals, so it has to be called before the next
    // read, which starts them afresh.
    KeywordConfiguration c = configured_keywords();
    EXPECT_EQ(c.sets.size(), 3u);
    EXPECT_EQ(c.at_least_sets.size(), 100u);
    // The 101st set is refused with the code of the new keys, not with EXIT_TOO_MANY_SETS, which
    // belongs to the KEYWORDS lines.
    EXPECT_EQ(read(text + "KEYWORDS_AT_LEAST 2 x,y\n"), EXIT_BAD_KEYWORD_SETTING);
    // A bad line of the new keys comes before the KEYWORDS lines' own codes.
    EXPECT_EQ(read("KEYWORDS a,b\nKEYWORD_FORM x\n"), EXIT_BAD_KEYWORD_SETTING);
    // Every read starts again from none.
    ASSERT_EQ(read(keyword_lines(1)), 0);
    EXPECT_TRUE(at_least_sets.empty());
}

struct UnlessCase {
    const char* name;
    std::string text;
    int code;
    Keywords keywords;
};

TEST_F(Configuration, UnlessLinesAddTheirKeywordsOrAreRefused) {
    // A hundred lines of one keyword each, so the limit of 100 must count keywords across the
    // whole file and not within a line.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += "KEYWORDS_UNLESS u" + std::to_string(i) + "\n";
    // Commas are the only separators: the blank in " Bug" is kept and empty fields are dropped. A
    // value may have 200 characters. A brace is refused, even in a pattern that KEYWORDS_AT_LEAST
    // would accept.
    const UnlessCase cases[] = {
        {"none: no keyword keeps a file from the at-least sets", "", 0, {}},
        {"keywords cut at commas, exactly as typed",
         "KEYWORDS_UNLESS usage:, Bug,-x-\n",
         0,
         {"usage:", " Bug", "-x-"}},
        {"every line adds its keywords",
         "KEYWORDS_UNLESS a\nKEYWORDS_UNLESS ,b,,c,\n",
         0,
         {"a", "b", "c"}},
        {"a brace: the keywords are no patterns",
         "KEYWORDS_UNLESS a,{#:#}\n",
         EXIT_BAD_KEYWORD_SETTING,
         {}},
        {"100 keywords", hundred, 0, {}},
        {"101 keywords", hundred + "KEYWORDS_UNLESS x\n", EXIT_BAD_KEYWORD_SETTING, {}},
        {"200 characters",
         "KEYWORDS_UNLESS " + std::string(200, 'b') + "\n",
         0,
         {std::string(200, 'b')}},
        {"201 characters",
         "KEYWORDS_UNLESS " + std::string(201, 'b') + "\n",
         EXIT_BAD_KEYWORD_SETTING,
         {}},
    };
    for (const UnlessCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(read(c.text), c.code);
        if (c.code != 0) {
            EXPECT_EQ(refused_setting().key, "KEYWORDS_UNLESS");
            continue;
        }
        // The keywords are compared when the case lists some, or when its text is empty and there
        // must be none. The case of 100 keywords leaves its list empty and is judged by its code
        // and by the size comparison below.
        if (!c.keywords.empty() || c.text.empty()) {
            EXPECT_EQ(unless_keywords, c.keywords);
        }
        KeywordConfiguration k = configured_keywords();
        EXPECT_EQ(k.unless.size(), unless_keywords.size());
    }
    // Every read starts again from none.
    ASSERT_EQ(read(keyword_lines(1)), 0);
    EXPECT_TRUE(unless_keywords.empty());
}

// Needs no configuration file, so it does without the fixture.
TEST(StripNewline, CutsAtTheFirstNewlineOnly) {
    struct Case {
        const char* text;
        const char* expected;
    } const cases[] = {{"abc\n", "abc"}, {"a\nb\n", "a"}, {"abc", "abc"}, {"\n", ""}, {"", ""}};
    for (const Case& c : cases) {
        // strip_newline writes into its argument and a string literal must not be written to, so
        // each text is copied first.
        std::string line = c.text;
        strip_newline(line.data());
        // The comparison stops at the first null character. The std::string itself keeps its old
        // size: for "a\nb\n" it still holds 4 characters after the cut, although it reads as "a".
        EXPECT_STREQ(line.c_str(), c.expected) << '"' << c.text << '"';
    }
}

}  // namespace
