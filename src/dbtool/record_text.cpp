/*
 * Writes records as text and reads them back, from a single operand or from a text that arrives in
 * pieces. RecordTextReader gathers a line in line_ until feed meets its end; end_line then has
 * parse_line add a record or name the problem, and clears the state for the next line. Operands
 * and lines share parse_crc and parse_size and so accept the same numbers. finish must follow the
 * last feed, or a last line without a line end is lost.
 */
#include "dbtool/record_text.h"

#include <cstdint>

#include "session/console.h"

namespace {

constexpr char END_OF_TEXT = '\x1A';  // Ctrl-Z, as a DOS editor leaves it
constexpr std::size_t MAX_CRC_DIGITS = 8;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Each digit moves the value up four bits: "1F" gives 1, then 16 + 15 = 31. Eight digits fill the
// 32 bits, so a ninth is refused even if it is a leading zero. crc is set only on success.
bool parse_crc(std::string_view field, std::uint32_t& crc) {
    if (field.empty() || field.size() > MAX_CRC_DIGITS) return false;
    std::uint32_t value = 0;
    for (char c : field) {
        int digit = hex_value(c);
        if (digit < 0) return false;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    crc = value;
    return true;
}

// Decimal digits only, up to the largest size a record holds; leading zeros are fine.
bool parse_size(std::string_view field, std::uint32_t& size) {
    if (field.empty()) return false;
    // Wider than the result and checked after each digit, so it cannot wrap however long the field
    // is: 4294967296 is refused at its last digit.
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return false;
    }
    size = static_cast<std::uint32_t>(value);
    return true;
}

// The next field of blanks-and-tabs-separated text, taken off its front.
std::string_view next_field(std::string_view& text) {
    std::size_t start = 0;
    while (start < text.size() && is_blank(text[start]))
        ++start;
    std::size_t end = start;
    while (end < text.size() && !is_blank(text[end]))
        ++end;
    // From "\t1F 792" this takes "1F" and leaves " 792"; blanks alone give an empty field.
    std::string_view field = text.substr(start, end - start);
    text.remove_prefix(end);
    return field;
}

// Reads one line without its line end; false with the problem for a bad one. A line of
// blanks or a comment alone holds no record and is no problem either.
bool parse_line(std::string_view line, std::vector<AdRecord>& records, LineProblem& problem) {
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos)
        line = line.substr(0, hash);
    std::string_view crc_field = next_field(line);
    if (crc_field.empty()) return true;
    AdRecord record{};
    // Taken off before the CRC is judged, so that the last test sees only what follows the size.
    // The CRC is still judged first: "XYZ" alone is BAD_CRC, not NO_SIZE.
    std::string_view size_field = next_field(line);
    if (!parse_crc(crc_field, record.crc)) {
        problem = LineProblem::BAD_CRC;
    } else if (size_field.empty()) {
        problem = LineProblem::NO_SIZE;
    } else if (!parse_size(size_field, record.size)) {
        problem = LineProblem::BAD_SIZE;
    } else if (!next_field(line).empty()) {
        problem = LineProblem::EXTRA_FIELD;
    } else {
        records.push_back(record);
        return true;
    }
    return false;
}

}  // namespace

std::string record_text(const AdRecord& record) {
    // CRC 0x1F with size 792 becomes "0000001F 792".
    return format_text("%08lX %lu", static_cast<unsigned long>(record.crc),
                       static_cast<unsigned long>(record.size));
}

std::string counted(std::size_t n, std::string_view thing) {
    return std::to_string(n) + " " + std::string(thing) + (n == 1 ? "" : "s");
}

// Blanks are not skipped here, so "1F: 792" is refused. On false, record.crc may already have been
// changed.
bool parse_record_operand(std::string_view text, AdRecord& record) {
    std::size_t colon = text.find(':');
    return colon != std::string_view::npos && parse_crc(text.substr(0, colon), record.crc) &&
           parse_size(text.substr(colon + 1), record.size);
}

const char* line_problem_text(LineProblem problem) {
    switch (problem) {
        case LineProblem::BAD_CRC:
            return "the CRC-32 is not 1 to 8 hexadecimal digits";
        case LineProblem::NO_SIZE:
            return "the size is missing after the CRC-32";
        case LineProblem::BAD_SIZE:
            return "the size is not a decimal number of bytes up to 4294967295";
        case LineProblem::EXTRA_FIELD:
            return "more than a CRC-32 and a size (a comment begins with #)";
        case LineProblem::TOO_LONG:
            break;
    }
    return "the line is longer than 1024 characters";
}

void RecordTextReader::feed(std::string_view piece) {
    while (!piece.empty() && !ended_) {
        std::size_t stop = piece.find_first_of(std::string_view("\n\x1A", 2));
        std::string_view part = piece.substr(0, stop);
        // One byte more than a line may hold, for the carriage return of a DOS line end.
        if (!too_long_ && line_.size() + part.size() > MAX_TEXT_LINE + 1) {
            // The text gathered so far is dropped and the rest of the line skipped, so line_ never
            // holds more than 1025 characters.
            too_long_ = true;
            line_.clear();
        }
        if (!too_long_) line_.append(part);
        // The line goes on in the next piece.
        if (stop == std::string_view::npos) return;
        if (piece[stop] == END_OF_TEXT) {
            // Takes the text before the Ctrl-Z as a last line, if there is any.
            finish();
            ended_ = true;
            return;
        }
        end_line();
        piece.remove_prefix(stop + 1);
    }
}

void RecordTextReader::finish() {
    if (ended_) return;
    // An overlong line has an empty line_, hence the second test. After a closing newline both are
    // false and no extra line is counted.
    if (!line_.empty() || too_long_) end_line();
    ended_ = true;
}

void RecordTextReader::end_line() {
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a DOS line end
    // Stands for the cases in which parse_line is not reached. A line of 1025 characters passes
    // feed and is accepted only if the last one was a carriage return.
    LineProblem problem = LineProblem::TOO_LONG;
    if (too_long_ || line.size() > MAX_TEXT_LINE || !parse_line(line, records, problem)) {
        if (bad_lines.size() < MAX_NAMED_BAD_LINES) bad_lines.push_back({line_number_, problem});
        ++bad_line_count;
    }
    line_.clear();
    too_long_ = false;
    // Good, bad and blank lines all count, so that the numbers in bad_lines match the text.
    ++line_number_;
}
