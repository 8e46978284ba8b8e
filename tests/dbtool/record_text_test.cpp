// The text form of records: what export writes and what import reads, line by line and
// in pieces of any size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtool/record_text.h"

namespace {

using Records = std::vector<AdRecord>;

// Keeps just the line number and the problem of a BadLine, so that a table can list them briefly;
// whatever else a BadLine holds is not compared.
struct Bad {
    std::size_t line;
    LineProblem problem;
    // EXPECT_EQ on vectors of Bad needs this; being defaulted, it takes a member added later into
    // each comparison.
    bool operator==(const Bad&) const = default;
};

std::vector<Bad> bad_lines_of(const RecordTextReader& reader) {
    std::vector<Bad> out;
    for (const BadLine& b : reader.bad_lines)
        out.push_back({b.line, b.problem});
    return out;
}

// The text goes in as one piece. finish() must follow the last feed(), since a last line without a
// line end, such as the "3 4" of "1 2\n3 4", is only known to be complete then.
RecordTextReader read_whole(std::string_view text) {
    RecordTextReader reader;
    reader.feed(text);
    reader.finish();
    return reader;
}

// Every record, whatever its digits, comes back from its own text.
TEST(RecordText, ARecordIsEightUpperCaseHexDigitsABlankAndTheDecimalSize) {
    const struct {
        AdRecord record;
        const char* text;
    } cases[] = {
        {{0x0000ABCDu, 0}, "0000ABCD 0"},
        {{0xFFFFFFFFu, 0xFFFFFFFFu}, "FFFFFFFF 4294967295"},
        {{0x80000000u, 792}, "80000000 792"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record_text(c.record), c.text);
        // Comparing with a list of one record also shows that nothing besides it was read.
        EXPECT_EQ(read_whole(record_text(c.record) + "\n").records, Records{c.record}) << c.text;
    }
}

TEST(RecordText, TheReaderTakesWhatAHandEditedFileHoldsAndNamesEveryBadLine) {
    const struct {
        const char* name;
        // A std::string and not a C string, because the NUL case has to carry its length: "1 2",
        // the NUL and the line end make 5 bytes.
        std::string text;
        Records records;
        std::vector<Bad> bad;
    } cases[] = {
        {"export's own form",
         "# header\n# more\n1234ABCD 792\n0000000F 3\n",
         {{0x1234ABCDu, 792}, {0xFu, 3}},
         {}},
        {"blank lines, blanks and tabs",
         "\n  \t\n \t1234abcd\t \t792 \t\n\n",
         {{0x1234ABCDu, 792}},
         {}},
        {"fewer digits, lower case, leading zeros",
         "f 0003\nabc 4294967295\n",
         {{0xFu, 3}, {0xABCu, 0xFFFFFFFFu}},
         {}},
        {"a comment after a record", "1 2 # the first\n3 4#the second\n", {{1, 2}, {3, 4}}, {}},
        {"CR LF line ends", "1 2\r\n3 4\r\n", {{1, 2}, {3, 4}}, {}},
        {"a last line without its line end", "1 2\n3 4", {{1, 2}, {3, 4}}, {}},
        {"a Ctrl-Z ends the text", "1 2\n3 4\x1AXYZ\n5 6\n", {{1, 2}, {3, 4}}, {}},
        {"repeats are kept for the merge to drop", "1 2\n1 2\n", {{1, 2}, {1, 2}}, {}},
        {"nine hexadecimal digits", "123456789 1\n", {}, {{1, LineProblem::BAD_CRC}}},
        {"a C prefix", "0x1234 1\n", {}, {{1, LineProblem::BAD_CRC}}},
        {"the size first", "792 1234ABCD\n", {}, {{1, LineProblem::BAD_SIZE}}},
        {"no size",
         "1234ABCD\n1234ABCD # none\n",
         {},
         {{1, LineProblem::NO_SIZE}, {2, LineProblem::NO_SIZE}}},
        {"a size past 32 bits", "1 4294967296\n", {}, {{1, LineProblem::BAD_SIZE}}},
        {"a signed size",
         "1 -1\n2 +2\n",
         {},
         {{1, LineProblem::BAD_SIZE}, {2, LineProblem::BAD_SIZE}}},
        {"the --record form", "1234ABCD:792\n", {}, {{1, LineProblem::BAD_CRC}}},
        {"a third field", "1 2 3\n", {}, {{1, LineProblem::EXTRA_FIELD}}},
        {"a carriage return inside the line", "1 2\r3\n", {}, {{1, LineProblem::BAD_SIZE}}},
        {"a NUL byte", std::string("1 2\0\n", 5), {}, {{1, LineProblem::BAD_SIZE}}},
        {"bad lines among good ones keep their numbers",
         "# c\n1 2\nxyz 1\n\n3 4\n5\n",
         {{1, 2}, {3, 4}},
         {{3, LineProblem::BAD_CRC}, {6, LineProblem::NO_SIZE}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordTextReader reader = read_whole(c.text);
        EXPECT_EQ(reader.records, c.records);
        EXPECT_EQ(bad_lines_of(reader), c.bad);
        // Holds only while a case has no more than MAX_NAMED_BAD_LINES bad lines; past that the
        // count outgrows the list.
        EXPECT_EQ(reader.bad_line_count, c.bad.size());
    }
}

TEST(RecordText, ALineMayHold1024CharactersBesidesItsLineEnd) {
    // "1 2 #" takes 5 characters and the x's fill the rest, so a comment counts towards the limit
    // as well.
    std::string longest = "1 2 #" + std::string(MAX_TEXT_LINE - 5, 'x');
    ASSERT_EQ(longest.size(), MAX_TEXT_LINE);
    RecordTextReader reader = read_whole(longest + "\n" + longest + "\r\n" + longest + "y\n3 4\n" +
                                         std::string(100000, 'z') + "\n5 6\n" + longest + "y");
    EXPECT_EQ(reader.records, (Records{{1, 2}, {1, 2}, {3, 4}, {5, 6}}));
    EXPECT_EQ(bad_lines_of(reader), (std::vector<Bad>{{3, LineProblem::TOO_LONG},
                                                      {5, LineProblem::TOO_LONG},
                                                      {7, LineProblem::TOO_LONG}}));
}

// A text piped in arrives in pieces that split lines, line ends and Ctrl-Z anywhere.
TEST(RecordText, PiecesOfAnySizeReadAsTheWholeText) {
    // "9 9" is a literal of its own because the escape \x1A would otherwise take in the 9 as a
    // further hexadecimal digit.
    std::string text = "# header\r\n1234ABCD 792\r\nbad\r\n\tF 3 # c\r\n" +
                       std::string(MAX_TEXT_LINE + 3, 'q') + "\n7 8\x1A" + "9 9\n";
    RecordTextReader whole = read_whole(text);
    // Checked first, as the loop only compares with this reading and would pass if both were wrong
    // alike.
    ASSERT_EQ(whole.records, (Records{{0x1234ABCDu, 792}, {0xFu, 3}, {7, 8}}));
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
        RecordTextReader reader;
        // substr cuts the last piece short at the end of the text. Small pieces also keep coming
        // after the Ctrl-Z, and must add nothing.
        for (std::size_t at = 0; at < text.size(); at += piece)
            reader.feed(std::string_view(text).substr(at, piece));
        reader.finish();
        ASSERT_EQ(reader.records, whole.records) << "pieces of " << piece;
        ASSERT_EQ(bad_lines_of(reader), bad_lines_of(whole)) << "pieces of " << piece;
    }
}

TEST(RecordText, OnlyTheFirstTenBadLinesAreNamedButAllAreCounted) {
    std::string text;
    for (int i = 0; i < 25; ++i)
        text += "bad\n";
    RecordTextReader reader = read_whole(text);
    EXPECT_EQ(reader.bad_lines.size(), MAX_NAMED_BAD_LINES);
    EXPECT_EQ(reader.bad_lines.back().line, MAX_NAMED_BAD_LINES);
    EXPECT_EQ(reader.bad_line_count, 25u);
}

TEST(RecordText, ARecordOperandIsCrcColonSize) {
    const struct {
        const char* text;
        bool valid;
        AdRecord record;
    } cases[] = {
        {"1234ABCD:792", true, {0x1234ABCDu, 792}},
        {"f:0", true, {0xFu, 0}},
        {"FFFFFFFF:4294967295", true, {0xFFFFFFFFu, 0xFFFFFFFFu}},
        {"1234ABCD 792", false, {}},
        {"1234ABCD:", false, {}},
        {":792", false, {}},
        {"1234ABCD:792:1", false, {}},
        {"123456789:1", false, {}},
        {"1:4294967296", false, {}},
        {"1: 2", false, {}},
    };
    for (const auto& c : cases) {
        AdRecord record{};
        EXPECT_EQ(parse_record_operand(c.text, record), c.valid) << c.text;
        // For a refused operand only the result is checked, not what the call leaves in the
        // record.
        if (c.valid) {
            EXPECT_EQ(record, c.record) << c.text;
        }
    }
}

}  // namespace
