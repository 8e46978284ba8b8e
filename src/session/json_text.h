// Text for the report's JSON: bytes of any name made a JSON string in UTF-8. A text that
// is valid UTF-8 is taken as it stands; any other is taken as code page 437, the PC's
// own, in which DOS names were written, one character per byte. The escaping is
// complete: the quote and the backslash, and every control character (C0, DEL and C1)
// as \u00XX, so that one object stays one line whatever a name holds.
#pragma once

#include <string>
#include <string_view>

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing
// above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Code page 437 in UTF-8: bytes below 0x80 as they are, each one above as its character.
std::string cp437_to_utf8(std::string_view bytes);

// The text in UTF-8 as above, escaped and quoted, appended to `out`.
void append_json_string(std::string& out, std::string_view bytes);
