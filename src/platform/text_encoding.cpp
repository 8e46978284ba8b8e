/*
 * Converts texts between UTF-8 and code page 437 and measures them in characters. decode_at is the
 * one judge of what a valid UTF-8 character is: the checks, lengths and conversions here all rest
 * on it, and its length of 0 sends a byte down the code page 437 path. One constant table serves
 * the way to UTF-8, and a copy sorted by character the way back. The append functions do the work,
 * and the functions that return a string wrap them.
 */
#include "platform/text_encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace {

// The Unicode characters of code page 437's bytes 0x80 to 0xFF (below them it is ASCII).
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The same pairs ordered by character, for the way back.
constexpr std::array<std::pair<char16_t, unsigned char>, 128> cp437_by_character() {
    std::array<std::pair<char16_t, unsigned char>, 128> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = {CP437_HIGH[i], static_cast<unsigned char>(0x80 + i)};
    // Pairs compare by character first, which is the order that the binary search in cp437_byte
    // relies on.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}
constexpr auto CP437_BY_CHARACTER = cp437_by_character();

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Reads the first byte before any bounds check, so `at` must lie within the text. Every failure
// returns a length of 0, and callers must then step on by themselves or they would loop forever.
Utf8Character decode_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    // 0xC0 and 0xC1 could only begin overlong forms and 0xF5 upwards only characters past
    // U+10FFFF, so they get 0, as does a continuation byte in the lead's place.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || at + length > text.size()) return {0, 0};
    // Keeps the payload bits of the lead: the mask is 0x1F, 0x0F or 0x07 for a length of 2, 3 or
    // 4. For C3 87 that leaves 3, and the loop makes it 3 << 6 | 7 = 0xC7.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(byte(i))) return {0, 0};
        code = code << 6 | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and what lies past the last character are no UTF-8.
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return {0, 0};
    return {code, length};
}

void append_cp437_character(std::string& out, unsigned char byte) {
    if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else {
        append_utf8(out, CP437_HIGH[byte - 0x80]);
    }
}

// The byte of a character in code page 437, or -1 when it has none.
int cp437_byte(char32_t code) {
    if (code < 0x80) return static_cast<int>(code);
    if (code > 0xFFFF) return -1;
    // Byte 0 sorts before every real entry of the same character, as those are 0x80 or more, so
    // lower_bound lands on the entry itself and not behind it.
    std::pair<char16_t, unsigned char> key{static_cast<char16_t>(code), 0};
    auto found = std::lower_bound(CP437_BY_CHARACTER.begin(), CP437_BY_CHARACTER.end(), key);
    return found != CP437_BY_CHARACTER.end() && found->first == code ? found->second : -1;
}

// Without a branch per byte, so that the compiler can take whole words at a time.
bool is_ascii(std::string_view text) {
    // Gathers the bits of all bytes: the top bit ends up set if a single byte has it. An empty
    // text counts as ASCII.
    unsigned char bits = 0;
    for (char c : text)
        bits |= static_cast<unsigned char>(c);
    return bits < 0x80;
}

}  // namespace

Utf8Character utf8_character_at(std::string_view text, std::size_t at) {
    return decode_at(text, at);
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // The shift binds tighter than the "|": U+00C7 gives 0xC0 | 3 = C3, then 0x80 | 7 = 87.
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool is_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t length = decode_at(bytes, at).length;
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::size_t utf8_char_length(std::string_view text, std::size_t at) {
    // The minimum of 1 keeps a loop that steps by this length, such as text_length's, moving past
    // an invalid byte.
    return std::max<std::size_t>(decode_at(text, at).length, 1);
}

std::size_t text_length(std::string_view text) {
    if (is_ascii(text)) return text.size();
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); at += utf8_char_length(text, at))
        ++characters;
    return characters;
}

std::string utf8_from_cp437(std::string_view bytes) {
    std::string out;
    // Only a lower bound: a byte from 0x80 up becomes two or three bytes, and the string then
    // grows as needed.
    out.reserve(bytes.size());
    for (char c : bytes)
        append_cp437_character(out, static_cast<unsigned char>(c));
    return out;
}

std::string utf8_text(std::string_view bytes) {
    return is_utf8(bytes) ? std::string(bytes) : utf8_from_cp437(bytes);
}

std::string text_in_utf8(std::string_view text) {
    std::string out;
    append_text_in_utf8(out, text);
    return out;
}

void append_text_in_utf8(std::string& out, std::string_view text) {
    if (is_ascii(text)) {
        out.append(text);
        return;
    }
    // Decides character by character, unlike utf8_text, which judges the whole: in a text that
    // mixes both, C3 87 is kept and a lone 80 becomes C3 87 too.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = decode_at(text, at).length;
        if (length == 0) {
            append_cp437_character(out, static_cast<unsigned char>(text[at]));
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
}

// Each step writes exactly one byte, so a full `out` never splits a character, and the next call
// can go on from `at`. `complete` is only ever cleared here, never set: the caller sets it to true
// first and can then collect the answer over several pieces.
std::size_t cp437_piece(std::string_view text, std::size_t& at, std::span<char> out,
                        bool* complete) {
    std::size_t n = 0;
    while (at < text.size() && n < out.size()) {
        auto [code, length] = decode_at(text, at);
        if (length == 0) {
            out[n++] = text[at];
            ++at;
            continue;
        }
        int byte = cp437_byte(code);
        if (byte < 0 && complete) *complete = false;
        out[n++] = byte < 0 ? CP437_MISSING : static_cast<char>(byte);
        at += length;
    }
    return n;
}

std::string text_in_cp437(std::string_view text, bool* complete) {
    std::string out;
    append_text_in_cp437(out, text, complete);
    return out;
}

void append_text_in_cp437(std::string& out, std::string_view text, bool* complete) {
    // Set before the ASCII shortcut, so that the caller gets an answer on that path as well.
    if (complete) *complete = true;
    if (is_ascii(text)) {
        out.append(text);
        return;
    }
    // No character takes fewer bytes in code page 437 than in UTF-8.
    std::size_t start = out.size();
    // Growing may move the string's memory, so `text` must not be a view into `out`.
    out.resize(start + text.size());
    std::size_t at = 0;
    // The argument is evaluated before the resize, so the piece is written into the enlarged
    // string and the surplus cut off afterwards: for the three bytes C3 87 41 the string grows by
    // 3, receives 80 41 and ends at start + 2. The room is as large as the text, so one call
    // converts all of it.
    out.resize(start + cp437_piece(text, at, std::span(out).subspan(start), complete));
}
