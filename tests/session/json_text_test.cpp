// Names become JSON strings in UTF-8 whatever their bytes: valid UTF-8 as it stands,
// anything else as code page 437, and every character that could end or bend a line
// escaped.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "session/json_text.h"

namespace {

std::string json(std::string_view bytes) {
    std::string out;
    append_json_string(out, bytes);
    return out;
}

}  // namespace

TEST(JsonText, WellFormedUtf8IsToldFromEverythingElse) {
    const struct {
        const char* name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"ASCII", "README.TXT", true},
        {"empty", "", true},
        {"two bytes", "caf\xC3\xA9", true},
        {"three bytes", "\xE2\x94\x80", true},
        {"four bytes", "\xF0\x9F\x93\x9E", true},
        {"the last character", "\xF4\x8F\xBF\xBF", true},
        {"a code page 437 byte", "CAF\x82", false},
        {"a stray continuation byte", "\x80", false},
        {"a sequence cut short", "\xC3", false},
        {"a sequence cut short by ASCII", "\xE2\x94X", false},
        {"an overlong slash", "\xC0\xAF", false},
        {"an overlong three-byte form", "\xE0\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"no such lead byte", "\xF8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(JsonText, CodePage437IsDecodedCharacterByCharacter) {
    // Bytes from every block of the table: letters, currency, Greek, box drawing,
    // shades, mathematics and the last one, the no-break space.
    EXPECT_EQ(cp437_to_utf8("A\x80\x9B\x9E\xA8\xB0\xC4\xDB\xE1\xE3\xEC\xF8\xFB\xFF"),
              "A\u00C7\u00A2\u20A7\u00BF\u2591\u2500\u2588\u00DF\u03C0\u221E\u00B0\u221A\u00A0");
    // Each of the 128 bytes has a character of its own, none of them ASCII, so a reader
    // that knows a name was decoded can encode it back to its bytes.
    std::set<std::string> characters;
    for (int b = 0x80; b <= 0xFF; ++b) {
        std::string one = cp437_to_utf8(std::string(1, static_cast<char>(b)));
        EXPECT_GE(one.size(), 2u) << b;
        EXPECT_TRUE(is_valid_utf8(one)) << b;
        characters.insert(one);
    }
    EXPECT_EQ(characters.size(), 128u);
}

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
