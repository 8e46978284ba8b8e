// The text reader of nixbill-db import on any bytes, taken in pieces whose sizes the
// input's first byte chooses. Whatever the bytes: the pieces read as the whole text does,
// the reader agrees line by line with a plain reading of the format written here from
// its rules, and every record it keeps comes back unchanged from its own text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtool/record_text.h"
#include "fuzz_support.h"

namespace {

struct Reading {
    std::vector<AdRecord> records;
    std::vector<std::size_t> bad;  // line numbers
};

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
        if (blank(c)) {
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

bool plain_crc(const std::string& f, std::uint32_t& crc) {
    if (f.empty() || f.size() > 8 ||
        f.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    crc = static_cast<std::uint32_t>(std::strtoul(f.c_str(), nullptr, 16));
    return true;
}

bool plain_size(const std::string& f, std::uint32_t& size) {
    if (f.empty() || f.find_first_not_of("0123456789") != std::string::npos) return false;
    std::size_t first = f.find_first_not_of('0');
    std::string digits = first == std::string::npos ? "0" : f.substr(first);
    if (digits.size() > 10 || (digits.size() == 10 && digits > "4294967295")) return false;
    size = static_cast<std::uint32_t>(std::strtoull(digits.c_str(), nullptr, 10));
    return true;
}

// The format's rules, one line at a time: the text ends at a Ctrl-Z; a line ends at a
// newline, a carriage return before it is dropped, it may hold 1024 characters, and
// after "#" it is a comment; what is left is blank, or a CRC-32 and a size.
Reading plain_reading(const std::string& input) {
    std::string text = input.substr(0, input.find('\x1A'));
    Reading r;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > MAX_TEXT_LINE) {
            r.bad.push_back(number);
            continue;
        }
        std::vector<std::string> fields = fields_of(line.substr(0, line.find('#')));
        AdRecord record{};
        if (fields.empty()) continue;
        if (fields.size() == 2 && plain_crc(fields[0], record.crc) &&
            plain_size(fields[1], record.size)) {
            r.records.push_back(record);
        } else {
            r.bad.push_back(number);
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t piece = 1 + data[0] % 64;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    RecordTextReader whole;
    whole.feed(text);
    whole.finish();
    RecordTextReader pieces;
    for (std::size_t at = 0; at < text.size(); at += piece)
        pieces.feed(std::string_view(text).substr(at, piece));
    pieces.finish();
    require(pieces.records == whole.records, "pieces read other records than the whole text");
    require(pieces.bad_line_count == whole.bad_line_count &&
                pieces.bad_lines.size() == whole.bad_lines.size(),
            "pieces found other bad lines than the whole text");

    Reading plain = plain_reading(text);
    require(whole.records == plain.records, "the reader kept other records than the rules say");
    require(whole.bad_line_count == plain.bad.size(), "the reader counted other bad lines");
    require(whole.bad_lines.size() == std::min(plain.bad.size(), MAX_NAMED_BAD_LINES),
            "the reader named another number of bad lines");
    for (std::size_t i = 0; i < whole.bad_lines.size(); ++i) {
        require(whole.bad_lines[i].line == plain.bad[i] && pieces.bad_lines[i].line == plain.bad[i],
                "a bad line was named by another number");
    }

    std::string exported;
    for (const AdRecord& r : whole.records)
        exported += record_text(r) + "\n";
    RecordTextReader again;
    again.feed(exported);
    again.finish();
    require(again.records == whole.records && again.bad_line_count == 0,
            "records did not come back from their own text");
    return 0;
}
