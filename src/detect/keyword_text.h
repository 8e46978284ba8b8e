// What the keyword test sees of a file's bytes when the configuration asks for more
// than the bytes as they are: the text form (KEYWORD_FORM TEXT) and the letters of one
// case (KEYWORD_CASE IGNORE). The keyword matcher reads every file through this, so that
// whoever gives it a file's raw bytes gets the same reading.
//
// The text form, of the bytes in order:
// - The SAUCE record that ANSI editors append (the last 128 bytes, when they begin with
//   "SAUCE00"), with the comment block before it ("COMNT" and as many 64-byte lines as
//   the record says) and the Ctrl-Z before those, is split off. Its title, author and
//   group, and each comment line, follow the rest as texts of their own: a NUL byte
//   stands between two texts, and since no keyword holds a NUL, no keyword is found
//   across it.
// - Escape sequences are removed: CSI (ESC [, parameter and intermediate bytes 0x20 to
//   0x3F, a final byte 0x40 to 0x7E), the control strings (ESC ] P X ^ _, up to BEL or
//   ESC \), and the other ESC sequences (ESC, intermediate bytes 0x20 to 0x2F, a final
//   byte 0x30 to 0x7E). A sequence that the buffer's end cuts off is removed up to the
//   end; one that another byte breaks ends before that byte, which is read as text. A
//   sequence that moves the cursor or changes what the screen shows (CSI ending in one
//   of CURSOR_FINALS, ESC 8 D E M c) becomes one blank, so that the words of two lines
//   or columns do not run together; colours and modes leave nothing.
// - Code page 437's shades, box-drawing and block characters (0xB0 to 0xDF) are blanks.
// With KEYWORD_CASE IGNORE, every capital letter is its small one: A to Z, and the
// accented capitals that code page 437 has with their small letters (see fold_letter).
// Every other byte stays as it is; NUL bytes of the file stay NULs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/configuration.h"

inline constexpr std::string_view SAUCE_ID = "SAUCE00";
inline constexpr std::size_t SAUCE_SIZE = 128;
inline constexpr std::string_view COMMENT_ID = "COMNT";
inline constexpr std::size_t COMMENT_LINE = 64;
inline constexpr std::uint8_t ESC = 0x1B;
inline constexpr std::uint8_t CTRL_Z = 0x1A;
inline constexpr std::string_view CURSOR_FINALS = "@ABCDEFGHIJKLMPSTXZ`adefu";

struct KeywordReading {
    bool text_form = false;
    bool fold_case = false;
};

KeywordReading reading_of(const KeywordConfiguration& c);

// Whether the reading changes anything; when it does not, the bytes are read as they are.
inline bool reads_bytes_unchanged(const KeywordReading& r) {
    return !r.text_form && !r.fold_case;
}

// The letter of one case that a byte stands for: the small letter of a capital, of A to
// Z and of code page 437's capitals with a pair (Ç Ü É Ä Å Æ Ö Ñ); any other byte itself.
std::uint8_t fold_letter(std::uint8_t byte);

// The SAUCE record's place: the bytes before it (without the comment block and the
// Ctrl-Z) and its texts, each a part of the bytes given.
struct SauceParts {
    std::span<const std::byte> body;
    std::vector<std::span<const std::byte>> texts;  // title, author, group, comment lines
};
SauceParts split_sauce(std::span<const std::byte> bytes);

// The most bytes that the reading of n bytes can give.
std::size_t read_text_capacity(std::size_t n);

// The bytes as the reading gives them, written into `into` (grown when it must be) or,
// when the reading changes nothing, the bytes themselves.
std::span<const std::byte> read_as_text(const KeywordReading& r, std::span<const std::byte> bytes,
                                        std::vector<std::byte>& into);

// What each byte is in the text, escape sequences aside: its small letter with either
// case, a blank for a drawing character in the text form, else itself.
using ByteMap = std::array<std::uint8_t, 256>;
const ByteMap& byte_map_of(const KeywordReading& r);

// A file as the keyword test reads it, in two steps. The automata walk `walked`: the
// bytes with the text form's escape sequences removed and its SAUCE record split off,
// but no byte mapped, since their tables take each byte as the byte map says (a capital
// where its small letter is, a drawing character where a blank is). So only a file that
// holds an ESC or a SAUCE record is copied for the walk, and with either case alone
// none. The text itself, the walked bytes through the map (what read_as_text gives),
// is made only when text_of asks for it: for the keywords and patterns looked up one by
// one, which few files need.
struct FileText {
    std::span<const std::byte> walked;
    std::span<const std::byte> text;  // made by text_of, unless the walked bytes are it
    bool text_made = false;
    KeywordReading reading;
    std::vector<std::byte>* text_buffer = nullptr;
};

// The file's walked bytes, in `walk_buffer` when they must be copied; its text goes to
// `text_buffer` when asked for. Both buffers are kept from file to file. Without the
// text form the walked bytes are the bytes themselves, which is told here, inline, so
// that the original reading costs the test no call.
FileText read_text_form_for_walk(const KeywordReading& r, std::span<const std::byte> bytes,
                                 std::vector<std::byte>& walk_buffer,
                                 std::vector<std::byte>& text_buffer);
inline FileText read_for_walk(const KeywordReading& r, std::span<const std::byte> bytes,
                              std::vector<std::byte>& walk_buffer,
                              std::vector<std::byte>& text_buffer) {
    if (!r.text_form) return {bytes, bytes, !r.fold_case, r, &text_buffer};
    return read_text_form_for_walk(r, bytes, walk_buffer, text_buffer);
}

// The text of the file, made at the first call.
std::span<const std::byte> text_of(FileText& file);
