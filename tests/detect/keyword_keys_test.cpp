// The keys that extend the keyword test, through the program: the size limit, the text
// form, the case rule and the at-least sets with their patterns, each against the same
// files without the key, and the numbering and order of the sets in detection lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scan_fixture.h"

namespace {

const std::string PLAIN_SET = "KEYWORDS BBS,SysOp,Node,baud,Call";
const std::string PLAIN_AD = "Call the Dragon BBS, SysOp Grimm, Node 2, 14400 baud.\r\n";

// The plain advert with each letter in a colour of its own, and a cursor move for
// each blank, as an ANSI editor writes it.
std::string coloured(const std::string& text) {
    std::string out = "\x1b[0m\x1b[2J";
    int colour = 0;
    for (char c : text) {
        if (c == ' ') {
            out += "\x1b[1C";
        } else {
            out += "\x1b[1;3" + std::to_string(1 + colour++ % 7) + "m" + c;
        }
    }
    return out;
}

// The text padded with blanks to `size` bytes.
std::string padded_to(std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
}

// A SAUCE record after Ctrl-Z: title, author and group padded with blanks.
std::string sauce(const std::string& title, const std::string& author, const std::string& group) {
    std::string r = "\x1aSAUCE00";
    r += padded_to(title, 35) + padded_to(author, 20) + padded_to(group, 20) + "20261224";
    r.resize(1 + 128, '\0');
    return r;
}

std::vector<std::string> found_names(const RunResult& r) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = r.output.find("      Keyword set #", at)) != std::string::npos) {
        std::size_t end = r.output.find('\n', at);
        lines.push_back(r.output.substr(at + 6, end - at - 6));
        at = end;
    }
    return lines;
}

struct KeyCase {
    const char* name;
    std::vector<std::string> keys;  // beside ADS_DB and the KEYWORDS set
    std::string file;
    std::vector<std::string> found;  // "Keyword set #N match:  NAME ..." lines, from "Keyword"
};

TEST(KeywordKeys, EachKeyChangesWhatTheKeywordTestFinds) {
    const std::string big = padded_to(PLAIN_AD, 5000);
    const std::string ansi = coloured(PLAIN_AD);
    const std::string lower = "call the dragon bbs, sysop grimm, node 2, 14400 BAUD.";
    const std::string in_sauce = "Node 2, 14400 baud." + sauce("Call the BBS", "SysOp", "x");
    const std::string across = "Node 2, 14400 baud. Call the BB" + sauce("S SysOp", "", "");
    const std::string found = "Keyword set #1 match:  AD.TXT deleted";
    const KeyCase cases[] = {
        {"the original limit: 5,000 bytes get no keyword test", {}, big, {}},
        {"KEYWORD_SIZE 5000 tests a file of 5,000 bytes", {"KEYWORD_SIZE 5000"}, big, {found}},
        {"KEYWORD_SIZE 4999 does not", {"KEYWORD_SIZE 4999"}, big, {}},
        {"KEYWORD_SIZE 0 tests nothing", {"KEYWORD_SIZE 0"}, PLAIN_AD, {}},
        {"colour codes cut the words of the bytes", {}, ansi, {}},
        {"KEYWORD_FORM BYTES is the bytes as they are", {"KEYWORD_FORM BYTES"}, ansi, {}},
        {"the text form sees through them", {"KEYWORD_FORM TEXT"}, ansi, {found}},
        {"case counts in the original comparison", {}, lower, {}},
        {"KEYWORD_CASE IGNORE", {"KEYWORD_CASE IGNORE"}, lower, {found}},
        {"the SAUCE record's texts count in the text form",
         {"KEYWORD_FORM TEXT"},
         in_sauce,
         {found}},
        {"but as bytes they are only bytes", {}, in_sauce, {found}},
        {"no keyword runs from the text into the record", {"KEYWORD_FORM TEXT"}, across, {}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        std::vector<std::string> lines = {"ADS_DB ads.db", PLAIN_SET};
        lines.insert(lines.end(), c.keys.begin(), c.keys.end());
        f.configure(lines);
        f.database({});
        f.upload("ad.txt", c.file);
        RunResult r = f.run({"-Pupload/"});
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(found_names(r), c.found) << r.output;
    }
}

// KEYWORDS_AT_LEAST sets are numbered from 101, after the KEYWORDS sets, which are
// tested first: the first complete set wins, in that order.
TEST(KeywordKeys, AtLeastSetsAreReportedFrom101AfterTheKeywordSets) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db", PLAIN_SET, "KEYWORDS alpha,beta,gamma,delta,epsilon",
                 "KEYWORD_FORM TEXT", "KEYWORD_CASE IGNORE",
                 "KEYWORDS_AT_LEAST 3 {~bbs},{~bbs},{telnet~*.*},{*.*:#}",
                 "KEYWORDS_AT_LEAST 2 fsxnet,{#:#/#}"});
    f.database({});
    f.dir.make_dir(STORE_DIR);
    // Both KEYWORDS sets' words and an address: the first KEYWORDS set.
    f.upload("a.ans", PLAIN_AD + "telnet://dragon.example.org:2323");
    // A board and its address: the first at-least set.
    f.upload("b.ans", coloured("Dragon BBS  telnet dragon.example.org"));
    // The address alone, written two ways, is not enough for it.
    f.upload("c.txt", "clone ssh://git.example.org:22/repo or telnet://git.example.org");
    // A network and its address: the second.
    f.upload("d.ans", "fsxNet 21:4/105 \x1b[1;31mand more");
    // Hibbs is no board.
    f.upload("e.txt", "Thanks to Patrick Hibbs for telnet.example.org:23");

    RunResult r = f.run({"-Pupload/"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output,
              run_output(checking(1, "A.ANS") + keyword_detection(1, "A.ANS", "deleted") +
                             checking(2, "B.ANS") + keyword_detection(101, "B.ANS", "deleted") +
                             checking(3, "C.TXT") + checking(4, "D.ANS") +
                             keyword_detection(102, "D.ANS", "deleted") + checking(5, "E.TXT") +
                             totals(5, 3),
                         0));
}

// A KEYWORDS_UNLESS keyword keeps a file from every at-least set, found as the test reads
// the file (through colour codes, in either case); the KEYWORDS sets do not look at it.
TEST(KeywordKeys, UnlessKeywordsKeepAFileFromTheAtLeastSetsOnly) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db", PLAIN_SET, "KEYWORD_FORM TEXT", "KEYWORD_CASE IGNORE",
                 "KEYWORDS_AT_LEAST 3 {~bbs},{~bbs},{telnet~*.*},{*.*:#}",
                 "KEYWORDS_AT_LEAST 2 fsxnet,{#:#/#}", "KEYWORDS_UNLESS -Unpublished-",
                 "KEYWORDS_UNLESS usage:"});
    f.database({});
    // A board and its address, nothing else: an advert.
    f.upload("a.ans", coloured("Dragon BBS  telnet dragon.example.org"));
    // A nodelist's line holds both, and a word of nodelists: no set of #101 on.
    f.upload("b.txt",
             ",1,Dragon_BBS,Perth,Grimm,-Unpublished-,300,INA:bbs.dragon.org,"
             "IBN:bbs.dragon.org:24555,fsxNet 21:4/105");
    // The keyword through colour codes, in other letters.
    f.upload("c.txt", "The BBS client.  " + coloured("USAGE:") + " telnet bbs.example.org:23");
    // The KEYWORDS set reads as it always did.
    f.upload("d.txt", PLAIN_AD + "usage: none");

    RunResult r = f.run({"-Pupload/"});

    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(found_names(r), (std::vector<std::string>{"Keyword set #101 match:  A.ANS deleted",
                                                        "Keyword set #1 match:  D.TXT deleted"}))
        << r.output;
}

// Without any of the new keys the keyword test is the original one, byte for byte: the
// same files as with the new keys at the original values.
TEST(KeywordKeys, TheOriginalValuesReadAsTheyAlwaysDid) {
    const std::string files[] = {PLAIN_AD, coloured(PLAIN_AD), padded_to(PLAIN_AD, 3072),
                                 padded_to(PLAIN_AD, 3073), "call the dragon bbs sysop node baud"};
    std::string outputs[2];
    const std::vector<std::string> keys[2] = {
        {}, {"KEYWORD_SIZE 3072", "KEYWORD_FORM BYTES", "KEYWORD_CASE EXACT"}};
    for (int k = 0; k < 2; ++k) {
        ScanFixture f;
        std::vector<std::string> lines = {"ADS_DB ads.db", PLAIN_SET};
        lines.insert(lines.end(), keys[k].begin(), keys[k].end());
        f.configure(lines);
        f.database({});
        for (std::size_t i = 0; i < std::size(files); ++i)
            f.upload("f" + std::to_string(i) + ".txt", files[i]);
        outputs[k] = f.run({"-Pupload/"}).output;
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_NE(outputs[0].find("Keyword set #1 match:  F0.TXT"), std::string::npos);
    EXPECT_NE(outputs[0].find("Keyword set #1 match:  F2.TXT"), std::string::npos);
    EXPECT_EQ(outputs[0].find("F1.TXT deleted"), std::string::npos);
    EXPECT_EQ(outputs[0].find("F3.TXT deleted"), std::string::npos);
    EXPECT_EQ(outputs[0].find("F4.TXT deleted"), std::string::npos);
}

}  // namespace
