// Names become JSON strings in UTF-8 whatever their bytes: valid UTF-8 as it stands,
// anything else as code page 437, and every character that could end or bend a line
// escaped.
#include <gtest/gtest.h>

#include <string>

#include "session/json_text.h"

namespace {

std::string json(std::string_view bytes) {
    std::string out;
    append_json_string(out, bytes);
    return out;
}

}  // namespace

TEST(JsonText, EveryCharacterThatCouldBreakALineOrAStringIsEscaped) {
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"plain", "upload/README.TXT", "\"upload/README.TXT\""},
        {"quote and backslash", "say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"line ends", "a\nb\rc", "\"a\\u000ab\\u000dc\""},
        {"tab, NUL and escape", std::string("\t\0\x1B", 3), "\"\\u0009\\u0000\\u001b\""},
        {"delete", "\x7F", "\"\\u007f\""},
        {"C1 controls in UTF-8", "\xC2\x85\xC2\x9F\xC2\xA0", "\"\\u0085\\u009f\xC2\xA0\""},
        {"valid UTF-8 stays", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"code page 437 decoded", "CAF\x82", "\"CAF\xC3\xA9\""},
        {"code page 437 with a control", "\x01\x82", "\"\\u0001\xC3\xA9\""},
        {"slashes stay", "a/b", "\"a/b\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json(c.bytes), c.expected) << c.name;
}
