// Text for the report's JSON: bytes of any name made a JSON string in UTF-8. A text that
// is valid UTF-8 is taken as it stands; any other is taken as code page 437, the PC's
// own, in which DOS names were written, one character per byte. The escaping is
// complete: the quote and the backslash, and every control character (C0, DEL and C1)
// as \u00XX, so that one object stays one line whatever a name holds.
#pragma once

#include <string>
#include <string_view>

// The bytes in UTF-8 as above, escaped and quoted, appended to `out`.
void append_json_string(std::string& out, std::string_view bytes);
