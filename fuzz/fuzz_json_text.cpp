// The report's JSON strings on any bytes. Whatever the bytes: the string is quoted,
// valid UTF-8, holds no control character and no quote that is not escaped, and read
// back by a plain JSON string reader written here it gives the bytes themselves when
// they were valid UTF-8, or their code page 437 characters when they were not.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/text_encoding.h"
#include "session/json_text.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The text between the quotes with its escapes undone; false for anything that no JSON
// string of the report may hold.
bool read_back(std::string_view json, std::string& text) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x20 || c == 0x7F || c == '"') return false;
        if (c == 0xC2 && static_cast<unsigned char>(json[i + 1]) < 0xA0) return false;
        if (c != '\\') {
            text += static_cast<char>(c);
            continue;
        }
        char e = json[++i];
        if (e == '"' || e == '\\') {
            text += e;
        } else if (e == 'u' && i + 4 < json.size() - 1 && json.substr(i + 1, 2) == "00") {
            int high = hex_value(json[i + 3]);
            int low = hex_value(json[i + 4]);
            if (high < 0 || low < 0) return false;
            int code = high * 16 + low;
            // Only what must be escaped is: C0, DEL and C1, as UTF-8 again.
            if (code < 0x20 || code == 0x7F) {
                text += static_cast<char>(code);
            } else if (code >= 0x80 && code < 0xA0) {
                text += '\xC2';
                text += static_cast<char>(code);
            } else {
                return false;
            }
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string json;
    append_json_string(json, bytes);
    require(is_utf8(json), "the JSON string is no valid UTF-8");
    std::string text;
    require(read_back(json, text), "the JSON string holds what it must not");
    std::string expected = is_utf8(bytes) ? std::string(bytes) : utf8_from_cp437(bytes);
    require(text == expected, "the JSON string does not read back as the name");
    require(is_utf8(bytes) || is_utf8(utf8_from_cp437(bytes)), "code page 437 gave no valid UTF-8");
    return 0;
}
