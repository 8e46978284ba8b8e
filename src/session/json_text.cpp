/*
 * Decodes the bytes with utf8_text first, so that the escaping loop can rely on valid UTF-8 and
 * copy longer characters byte by byte.
 */
#include "session/json_text.h"

#include "platform/text_encoding.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned code) {
    out += "\\u00";
    out += HEX_DIGITS[(code >> 4) & 0xF];
    out += HEX_DIGITS[code & 0xF];
}

// Valid UTF-8, escaped: the C1 controls (U+0080 to U+009F, C2 80 to C2 9F) as well.
void append_escaped_utf8(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            append_escape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            append_escape(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
    out += '"';
    append_escaped_utf8(out, utf8_text(bytes));
    out += '"';
}
