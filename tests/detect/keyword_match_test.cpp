#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "detect/keyword_match.h"
#include "detect/keyword_match_reference.h"
#include "detect/keyword_prefilter.h"
#include "support/scan_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr std::size_t ALL = std::string::npos;

// Configures the keyword sets as KEYWORDS lines of a real configuration file, so that
// they are exactly what the reader makes of them.
void configure_sets(const TempDir& dir, const std::vector<std::string>& sets) {
    std::vector<std::string> lines;
    for (const std::string& s : sets)
        lines.push_back("KEYWORDS " + s);
    dir.write("sets.cfg", dos_lines(lines));
    ASSERT_EQ(read_configuration(dir.file("sets.cfg")), 0);
    ASSERT_EQ(keyword_set_count, static_cast<int>(sets.size()));
}

// The automaton, with and without the prefilter, and the plain reference must always
// agree; the result is theirs.
int match_both(const std::string& buffer, std::size_t n) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(buffer.data()), n);
    int plain = match_keyword_sets_plain(configured_keyword_sets(), bytes);
    KeywordMatcher matcher = build_keyword_matcher(configured_keyword_sets());
    EXPECT_EQ(match_keyword_sets(matcher, bytes), plain)
        << "the automaton disagrees with the reference";
    KeywordTest filtered = start_keyword_test(matcher, Prefilter::ALWAYS);
    EXPECT_EQ(test_keyword_sets(filtered, bytes), plain)
        << "the prefiltered test disagrees with the reference";
    return plain;
}

struct Case {
    const char* name;
    std::vector<std::string> sets;
    std::string buffer;
    std::size_t n;  // the bytes read; the buffer may hold more behind them
    int expected;
};

const std::string GREEK = "alpha,beta,gamma,delta,epsilon";
// A byte of each high nibble, each with another low nibble: more kinds of bytes than the
// prefilter's nibble tables have bits for, so that they must share some.
const std::string EVERY_NIBBLE =
    "\x01\x12#4EVgx\x89\x9A\xAB\xBC\xCD\xDE\xEF"
    "\xF0";

const Case CASES[] = {
    {"exact case matches", {GREEK}, "alpha beta gamma delta epsilon", ALL, 0},
    {"capitals in the data miss small keywords",
     {GREEK},
     "ALPHA beta gamma delta epsilon",
     ALL,
     NO_MATCHING_SET},
    {"small letters in the data miss capital keywords",
     {"Alpha,beta,gamma,delta,epsilon"},
     "alpha beta gamma delta epsilon",
     ALL,
     NO_MATCHING_SET},
    {"a NUL inside a word breaks it",
     {GREEK},
     std::string("alp\0ha beta gamma delta epsilon", 31),
     ALL,
     NO_MATCHING_SET},
    {"NULs around words do not matter",
     {GREEK},
     std::string("\0alpha\0beta\0gamma\0delta\0epsilon\0", 32),
     ALL,
     0},
    {"a keyword ending at the last byte read", {GREEK}, "beta gamma delta epsilon alphaZZZ", 30, 0},
    {"a keyword cut by the end of the bytes read, its rest in the buffer",
     {GREEK},
     "beta gamma delta epsilon alpha",
     28,
     NO_MATCHING_SET},
    {"a trailing blank needs a blank in the data",
     {"alpha ,beta,gamma,delta,epsilon"},
     "beta gamma delta epsilon alpha\r\n",
     ALL,
     NO_MATCHING_SET},
    {"a trailing blank found",
     {"alpha ,beta,gamma,delta,epsilon"},
     "alpha beta gamma delta epsilon",
     ALL,
     0},
    {"a trailing blank behind the bytes read",
     {"alpha ,beta,gamma,delta,epsilon"},
     "beta gamma delta epsilon alpha ",
     30,
     NO_MATCHING_SET},
    {"a keyword of one blank", {"a, ,b,c,d"}, "abcd", ALL, NO_MATCHING_SET},
    {"a keyword of one blank found", {"a, ,b,c,d"}, "ab cd", ALL, 0},
    {"overlapping keywords", {"abcd,cdef,efgh,ghij,ijkl"}, "abcdefghijkl", ALL, 0},
    {"keywords inside another of the same set",
     {"bulletin board,board,bulletin,in b,n"},
     "bulletin board",
     ALL,
     0},
    {"one keyword nowhere, the others often",
     {"alpha,beta,gamma,delta,omega"},
     "alpha beta gamma delta epsilon alpha beta gamma delta epsilon",
     ALL,
     NO_MATCHING_SET},
    {"the second and the fifth set match",
     {"one,two,three,four,zero", "one,two,three,four,five", "six,seven,eight,nine,ten",
      "five,six,seven,eight,nine", "two,three,four,five,six"},
     "one two three four five six seven",
     ALL,
     1},
    {"a set of ten never borrows from the next",
     {"ant,bee,cat,dog,eel,fox,gnu,hen,ibis,jay", "jaguar,kiwi,lynx,mole,newt"},
     "ant bee cat dog eel fox gnu hen ibis jaguar kiwi lynx mole newt",
     ALL,
     1},
    {"a set of ten matches on its ten",
     {"ant,bee,cat,dog,eel,fox,gnu,hen,ibis,jay", "jaguar,kiwi,lynx,mole,newt"},
     "jay ibis hen gnu fox eel dog cat bee ant",
     ALL,
     0},
    {"a keyword shared by two sets",
     {"alpha,beta,gamma,delta,omega", GREEK},
     "epsilon delta gamma beta alpha",
     ALL,
     1},
    {"a keyword twice in one set",
     {"alpha,alpha,beta,gamma,delta"},
     "delta gamma beta alpha",
     ALL,
     0},
    {"an anchor of bytes of every high nibble",
     {EVERY_NIBBLE + ",b,c,d,e"},
     "xx" + EVERY_NIBBLE + " b c d e",
     ALL,
     0},
    {"code page 437 bytes compare exactly",
     {"gr\xE1\xE1t,na\x8Bve,caf\x82,x,y"},
     "gr\xE1\xE1t na\x8Bve caf\x82 x y",
     ALL,
     0},
    {"no byte read", {GREEK}, "alpha beta gamma delta epsilon", 0, NO_MATCHING_SET},
    {"no set configured", {}, "alpha beta gamma delta epsilon", ALL, NO_MATCHING_SET},
};

}  // namespace

TEST(KeywordMatch, FirstSetWhoseEveryKeywordOccursInTheBytesRead) {
    TempDir dir;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        configure_sets(dir, c.sets);
        std::size_t n = c.n == ALL ? c.buffer.size() : c.n;
        EXPECT_EQ(match_both(c.buffer, n), c.expected);
    }
}

TEST(KeywordMatch, KeywordOccursComparesWithinTheBytesOnly) {
    const std::string buffer = "xxalpha";
    const auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
    EXPECT_TRUE(keyword_occurs("alpha", bytes, 7, 2));
    EXPECT_FALSE(keyword_occurs("alpha", bytes, 6, 2));
    EXPECT_FALSE(keyword_occurs("alpha", bytes, 7, 1));
    EXPECT_FALSE(keyword_occurs("Alpha", bytes, 7, 2));
    EXPECT_TRUE(keyword_occurs("a", bytes, 7, 6));
}

// Small alphabets make keywords overlap, nest and share prefixes and suffixes in every
// way, which is where an automaton goes wrong; buffers made of pieces of the keywords
// put occurrences of every length anywhere, across any split of the bytes.
TEST(KeywordMatch, AutomatonAgreesWithThePlainTestOnRandomSets) {
    TempDir dir;
    std::mt19937 random(20240601);
    auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    auto text = [&](std::size_t min_length, std::size_t max_length, std::string_view alphabet) {
        std::string s(min_length + pick(max_length - min_length + 1), ' ');
        for (char& c : s)
            c = alphabet[pick(alphabet.size())];
        return s;
    };
    int matched = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<std::string> sets(pick(6));
        std::vector<std::string> keywords;
        std::size_t longest = round % 2 ? 4 : 12;
        for (std::string& set : sets) {
            std::size_t count = 5 + pick(6);
            // The reader skips blanks before a line's first keyword, so it starts with a letter.
            keywords.push_back(text(1, longest, "abc"));
            set = keywords.back();
            for (std::size_t k = 1; k < count && set.size() + longest < MAX_SET_LINE; ++k) {
                keywords.push_back(text(1, longest, "abc "));
                set += "," + keywords.back();
            }
            while (std::count(set.begin(), set.end(), ',') < MIN_SET_KEYWORDS - 1)
                set += ",a";
        }
        configure_sets(dir, sets);
        if (HasFatalFailure()) return;
        for (int probe = 0; probe < 20; ++probe) {
            std::string buffer;
            std::size_t size = pick(400);
            while (buffer.size() < size) {
                if (keywords.empty() || pick(3) == 0) {
                    buffer += text(0, 3, std::string_view("abcd \0", 6));
                } else {
                    const std::string& k = keywords[pick(keywords.size())];
                    buffer += k.substr(0, k.size() - pick(2) * pick(k.size()));
                }
            }
            std::size_t n = pick(3) == 0 ? pick(buffer.size() + 1) : buffer.size();
            if (match_both(buffer, n) != NO_MATCHING_SET) ++matched;
        }
    }
    // Both outcomes must be common for the agreement to mean something.
    EXPECT_GT(matched, 1000);
    EXPECT_LT(matched, 7000);
}

// With a reading's byte map the automaton reads each byte as the byte it maps to: the
// two bytes of a case pair, or a drawing character and the blank, are one to the walk,
// and a keyword byte that no byte maps to (a drawing character, where they all read as
// blanks) is never found.
TEST(KeywordMatch, TheAutomatonReadsEachByteAsItsByteMapSays) {
    const std::vector<std::string> keywords = {"bbs", "a b", "x\xB3y",
                                               "\x81"
                                               "ber"};
    struct MapCase {
        const char* name;
        KeywordReading reading;
        std::string bytes;
        std::vector<bool> found;
    };
    const KeywordReading as_they_are{}, either_case{false, true}, text_form{true, false},
        both{true, true};
    const MapCase cases[] = {
        {"as they are",
         as_they_are,
         "bbs a b x\xB3y \x81"
         "ber",
         {true, true, true, true}},
        {"as they are, capitals are other bytes",
         as_they_are,
         "BbS A B \x9A"
         "BER",
         {false, false, false, false}},
        {"either case",
         either_case,
         "BbS A B \x9A"
         "BeR",
         {true, true, false, true}},
        {"either case leaves drawing characters",
         either_case,
         "X\xB3Y A\xC4"
         "B",
         {false, false, true, false}},
        {"text form: a drawing character is a blank",
         text_form,
         "a\xC4"
         "b x\xB3y",
         {false, true, false, false}},
        {"text form: capitals stay",
         text_form,
         "BBS \x9A"
         "ber",
         {false, false, false, false}},
        {"both",
         both,
         "A\xDB"
         "B BBs \x9A"
         "BEr X\xB3Y",
         {true, true, false, true}},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        keyword_automaton::Automaton a =
            keyword_automaton::build_automaton(keywords, byte_map_of(c.reading));
        keyword_automaton::FoundFlags found;
        std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(c.bytes.data()),
                                         c.bytes.size());
        keyword_automaton::find_keywords(a, bytes, found);
        for (std::size_t k = 0; k < keywords.size(); ++k)
            EXPECT_EQ(found.keyword[k], c.found[k]) << keywords[k];
    }
}

// A set is found at every position it can stand at, whatever the lengths of its
// keywords and however the four walks divide the bytes, right up to the last byte
// read, and missed when its last keyword is cut by one byte. The filler bytes belong
// to no keyword, so nothing but the planted keywords decides; the first set never
// occurs.
TEST(KeywordMatch, LongKeywordsAreFoundAtEveryPositionUpToTheLastByte) {
    TempDir dir;
    const std::string letters = "qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM";
    const std::string digits = "0123456789012345678901234567890123456789";
    for (std::size_t length : {4, 5, 6, 7, 8, 9, 12, 24}) {
        SCOPED_TRACE("keywords of " + std::to_string(length));
        std::vector<std::string> keywords;
        std::string set, never;
        for (std::size_t k = 0; k < MIN_SET_KEYWORDS; ++k) {
            keywords.push_back(letters.substr(k * 3, length));
            set += (k ? "," : "") + keywords.back();
            never += (k ? "," : "") + digits.substr(k, length);
        }
        configure_sets(dir, {never, set});
        if (HasFatalFailure()) return;
        for (std::size_t start = 0; start < 12; ++start) {
            std::string gap(start % 3 + 1, '\xF1');
            std::string buffer(start, '\xF0');
            for (const std::string& k : keywords)
                buffer += k + gap;
            buffer.resize(buffer.size() - gap.size());  // the last keyword ends the bytes
            EXPECT_EQ(match_both(buffer, buffer.size()), 1);
            EXPECT_EQ(match_both(buffer, buffer.size() - 1), NO_MATCHING_SET);
        }
    }
}

// The scan's keyword test puts the prefilter in front of the matcher once a sample shows
// that it would have spared the matcher most bytes, and takes it away again when it
// passes too much on; the answers stay the matcher's throughout.
TEST(KeywordTest, ThePrefilterGoesOnWhereItPaysAndOffWhereItStopsPaying) {
    TempDir dir;
    configure_sets(dir, {GREEK, "one,two,three,four,five"});
    KeywordMatcher matcher = build_keyword_matcher(configured_keyword_sets());
    constexpr std::size_t SAMPLE = 4;
    // Without keywords a sample chooses each set's longest keyword as its anchor.
    const std::string no_keyword = "nothing of interest in here";
    const std::string both_anchors = "epsilon and three, but nothing else";
    const std::string ad = "alpha beta gamma delta epsilon";
    auto test = [&](KeywordTest& t, const std::string& text) {
        std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(text.data()),
                                         text.size());
        int result = test_keyword_sets(t, bytes);
        EXPECT_EQ(result, match_keyword_sets_plain(configured_keyword_sets(), bytes)) << text;
        return result;
    };

    KeywordTest t = start_keyword_test(matcher, Prefilter::ADAPTIVE, SAMPLE);
    EXPECT_EQ(t.phase, TestPhase::SAMPLING);
    for (std::size_t i = 0; i < SAMPLE; ++i)
        test(t, no_keyword);
    EXPECT_EQ(t.phase, TestPhase::FILTERING) << "nothing would have passed the sample";
    EXPECT_EQ(test(t, ad), 0);
    for (std::size_t i = 1; i < GUARD_WINDOW; ++i)
        test(t, both_anchors);
    EXPECT_EQ(t.phase, TestPhase::SAMPLING) << "nearly every file passed the window";

    KeywordTest busy = start_keyword_test(matcher, Prefilter::ADAPTIVE, SAMPLE);
    for (std::size_t i = 0; i < SAMPLE; ++i)
        test(busy, ad);
    EXPECT_EQ(busy.phase, TestPhase::MATCHING) << "every file of the sample would have passed";

    KeywordTest never = start_keyword_test(matcher, Prefilter::NEVER);
    KeywordTest always = start_keyword_test(matcher, Prefilter::ALWAYS);
    for (std::size_t i = 0; i < GUARD_WINDOW; ++i) {
        test(never, no_keyword);
        test(always, both_anchors);
    }
    EXPECT_EQ(never.phase, TestPhase::MATCHING);
    EXPECT_EQ(always.phase, TestPhase::FILTERING);
}
