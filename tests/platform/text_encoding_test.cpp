// The program's two character sets: UTF-8 inside, code page 437 for DOS's files and
// consoles, and the one rule that reads bytes from outside.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <iconv.h>
#endif

#include <string>

#include "platform/dos_path.h"
#include "platform/text_encoding.h"

namespace {

std::string all_bytes_from(int first) {
    std::string bytes;
    for (int b = first; b < 256; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

}  // namespace

TEST(TextEncoding, Utf8IsValidOnlyInItsShortestFormAndWithinUnicode) {
    const struct {
        const char* what;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"ASCII and nothing", "", true},
        {"two, three and four bytes", "\u00E4\u20AC\U0001F600", true},
        {"the last character", "\U0010FFFF", true},
        {"a lone continuation byte", "\x80", false},
        {"a sequence cut short", "\xE2\x82", false},
        {"a sequence cut short by ASCII", "\xE2\x82x", false},
        {"an overlong slash", "\xC0\xAF", false},
        {"an overlong three-byte form", "\xE0\x80\xAF", false},
        {"an overlong four-byte form", "\xF0\x80\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"a byte that begins nothing", "\xFF", false},
        {"code page 437 text",
         "gr\x81\xE1"
         "e",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_utf8(c.bytes), c.valid);
        EXPECT_EQ(utf8_text(c.bytes) == c.bytes, c.valid) << "kept only when valid";
    }
}

// Every byte of code page 437 has one character, and each comes back to its byte; the
// characters of a text that is not UTF-8 as a whole are all code page 437's.
TEST(TextEncoding, CodePage437RoundTripsThroughUtf8) {
    std::string bytes = all_bytes_from(0);
    std::string text = utf8_from_cp437(bytes);
    EXPECT_TRUE(is_utf8(text));
    EXPECT_EQ(text_length(text), 256u);
    bool complete = false;
    EXPECT_EQ(text_in_cp437(text, &complete), bytes);
    EXPECT_TRUE(complete);
    EXPECT_EQ(utf8_text(bytes), text);
    EXPECT_EQ(utf8_from_cp437("\x81"
                              "ber \xE1 \xC3\xC4 \x9E"),
              "\u00FCber \u00DF \u251C\u2500 \u20A7");
}

TEST(TextEncoding, OutputsTakeWhatTheyCanAndSayWhatTheyCouldNot) {
    const struct {
        const char* what;
        std::string text;
        std::string cp437;
        bool complete;
        std::string utf8;
    } cases[] = {
        {"ASCII", "NEONCITY.AD", "NEONCITY.AD", true, "NEONCITY.AD"},
        {"characters of code page 437", "DR\u00E4CON \u00DF\u2500",
         "DR\x84"
         "CON \xE1\xC4",
         true, "DR\u00E4CON \u00DF\u2500"},
        {"characters it lacks", "AD\u20AC \u0142\U0001F600", "AD? ??", false,
         "AD\u20AC \u0142\U0001F600"},
        // No best fit: beta has no byte of its own, though DOS fonts draw 0xE1 like it.
        {"Greek beta", "\u03B2", "?", false, "\u03B2"},
        {"bytes that are no UTF-8 are code page 437 already",
         "DR\x84"
         "CON",
         "DR\x84"
         "CON",
         true, "DR\u00E4CON"},
        {"beside UTF-8 in one text", "\u00FC \x81", "\x81 \x81", true, "\u00FC \u00FC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool complete = !c.complete;
        EXPECT_EQ(text_in_cp437(c.text, &complete), c.cp437);
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(text_in_utf8(c.text), c.utf8);
        EXPECT_TRUE(is_utf8(text_in_utf8(c.text)));
    }
}

TEST(TextEncoding, LengthsCountCharacters) {
    EXPECT_EQ(text_length(""), 0u);
    EXPECT_EQ(text_length("DR\u00E4CON.NFO"), 10u);
    EXPECT_EQ(text_length("\U0001F600\u20AC"), 2u);
    EXPECT_EQ(text_length("DR\x84"
                          "CON.NFO"),
              10u)
        << "a code page 437 byte is one character";
    EXPECT_EQ(utf8_char_length("\u20AC!", 0), 3u);
    EXPECT_EQ(utf8_char_length("\xE2\x82!", 0), 1u);
}

// "?" is one character however many bytes it takes, and a star takes whole ones.
TEST(TextEncoding, WildcardsMatchCharacters) {
    EXPECT_TRUE(wildcard_match("DR?CON.NFO", "DR\u00E4CON.NFO"));
    EXPECT_TRUE(wildcard_match("AD?.*", "AD\u20AC.NFO"));
    EXPECT_TRUE(wildcard_match("??.TXT", "\U0001F600\u00E4.TXT"));
    EXPECT_FALSE(wildcard_match("???.TXT", "\U0001F600\u00E4.TXT"));
    EXPECT_TRUE(wildcard_match("*?.TXT", "\u00E4.TXT"));
    EXPECT_FALSE(wildcard_match("*??.TXT", "\u00E4.TXT"));
    EXPECT_TRUE(wildcard_match("\u00FC*", "\u00FCber"));
    EXPECT_FALSE(wildcard_match("\u00DC*", "\u00FCber")) << "only a to z ignore their case";
    EXPECT_TRUE(wildcard_match("DR?CON",
                               "DR\x84"
                               "CON"))
        << "a code page 437 byte is one character";
}

#ifndef _WIN32
// Linux only: glibc's iconv, an implementation of code page 437 that is not ours.
TEST(TextEncoding, CodePage437IsTheOneIconvKnows) {
    iconv_t to_utf8 = iconv_open("UTF-8", "CP437");
    ASSERT_NE(to_utf8, reinterpret_cast<iconv_t>(-1));
    for (int b = 0; b < 256; ++b) {
        char in[1] = {static_cast<char>(b)};
        char out[8] = {};
        char* in_at = in;
        char* out_at = out;
        std::size_t in_left = 1;
        std::size_t out_left = sizeof out;
        ASSERT_NE(iconv(to_utf8, &in_at, &in_left, &out_at, &out_left),
                  static_cast<std::size_t>(-1));
        EXPECT_EQ(utf8_from_cp437(std::string(1, in[0])), std::string(out, out_at)) << "byte " << b;
    }
    iconv_close(to_utf8);
}
#endif
