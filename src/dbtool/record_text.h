// The text form of database records, so that databases can be reviewed, diffed and kept
// in version control: one record a line, its CRC-32 as eight upper-case hexadecimal
// digits, a blank, and its size in decimal. The reader is lenient where a hand-edited
// file differs harmlessly (comments after "#", blank lines, blanks and tabs, lower-case
// or fewer hexadecimal digits, CR LF line ends, a closing Ctrl-Z) and names every line
// it cannot read; it takes the text in pieces of any size, as it comes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "adsdb/ads_table.h"

// "1234ABCD 792".
std::string record_text(const AdRecord& record);
// "1 record", "2 records": a number and what it counts, for the tool's messages.
std::string counted(std::size_t n, std::string_view thing);

// A --record operand, "CRC32:SIZE", by the same rules as a line's two fields.
bool parse_record_operand(std::string_view text, AdRecord& record);

enum class LineProblem { BAD_CRC, NO_SIZE, BAD_SIZE, EXTRA_FIELD, TOO_LONG };
// What is wrong with the line, for the message that names it.
const char* line_problem_text(LineProblem problem);

struct BadLine {
    std::size_t line;  // from 1
    LineProblem problem;
};

inline constexpr std::size_t MAX_TEXT_LINE = 1024;  // a record is a tenth of it
inline constexpr std::size_t MAX_NAMED_BAD_LINES = 10;

class RecordTextReader {
public:
    // Reads the next piece of the text; a line may run over several pieces.
    void feed(std::string_view piece);
    // Reads the last line when the text does not end with a line end.
    void finish();

    std::vector<AdRecord> records;   // in text order, repeats included
    std::vector<BadLine> bad_lines;  // the first MAX_NAMED_BAD_LINES of them
    std::size_t bad_line_count = 0;  // all of them

private:
    void end_line();

    std::string line_;
    std::size_t line_number_ = 1;
    bool too_long_ = false;
    bool ended_ = false;  // a Ctrl-Z was read: nothing after it counts
};
