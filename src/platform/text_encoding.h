// The character sets of the program's texts. Inside the program every text is UTF-8.
// Code page 437, the character set of DOS, is that of the program's own texts and of the
// files that DOS programs read and write: the session log, the list file, and a
// configuration written by a DOS editor. Bytes from outside are read by one rule: as
// UTF-8 where they are valid UTF-8, else as code page 437, in which every byte is a
// character. Pure text work, the same on every host.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// What a character that code page 437 lacks is written as.
inline constexpr char CP437_MISSING = '?';

// Whether the bytes are valid UTF-8: no overlong form, no surrogate, nothing past
// U+10FFFF, no sequence cut short.
bool is_utf8(std::string_view bytes);

// The character at `at` (which must lie within the text) and its length in bytes; a
// length of 0 where the bytes there are no valid UTF-8 character.
struct Utf8Character {
    char32_t code = 0;
    std::size_t length = 0;
};
Utf8Character utf8_character_at(std::string_view text, std::size_t at);

// The length of the UTF-8 character at `at`: 1 for an ASCII byte and for a byte that
// begins no valid UTF-8 character.
std::size_t utf8_char_length(std::string_view text, std::size_t at);

// The number of characters of a text, each taking one column of a console: a byte that
// begins no UTF-8 character counts as one, code page 437's.
std::size_t text_length(std::string_view text);

// The character in UTF-8, appended; a surrogate too, in the three bytes that its code
// point would take (only the Windows platform writes those, for a name that holds one).
void append_utf8(std::string& out, char32_t code);

// Code page 437 bytes in UTF-8; bytes below 0x80 are ASCII and stay as they are.
std::string utf8_from_cp437(std::string_view bytes);

// A value from outside (a configuration's path) as a text of the program: unchanged
// when it is valid UTF-8, else read as code page 437 as a whole, since a DOS editor's
// bytes may happen to form a UTF-8 character here and there.
std::string utf8_text(std::string_view bytes);

// A text for an output in UTF-8: its valid UTF-8 characters as they are, and every
// other byte (of a host name that is no UTF-8, say) read as code page 437.
std::string text_in_utf8(std::string_view text);
void append_text_in_utf8(std::string& out, std::string_view text);

// A text for an output in code page 437: each valid UTF-8 character that code page 437
// has becomes its byte, any other CP437_MISSING, which clears `complete`; every other
// byte is code page 437 already and stays as it is.
std::string text_in_cp437(std::string_view text, bool* complete = nullptr);
void append_text_in_cp437(std::string& out, std::string_view text, bool* complete = nullptr);
// The same into a room of the caller's, without allocating: the text from `at` on, as
// far as `out` holds, `at` moved past what was converted; the count of bytes written.
std::size_t cp437_piece(std::string_view text, std::size_t& at, std::span<char> out,
                        bool* complete = nullptr);
