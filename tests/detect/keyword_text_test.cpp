// What the keyword test sees of a file: a table of byte strings and the text that the
// fast reading and the plain reference both make of them, for every form of escape
// sequence, sequences cut by the end of the bytes, SAUCE records with and without
// their comment block, drawing characters and code page 437's letters in both cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/configuration.h"
#include "detect/keyword_match_reference.h"
#include "detect/keyword_text.h"

namespace {

std::span<const std::byte> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string text_of(std::span<const std::byte> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string fast_reading(KeywordForm form, KeywordCase letter_case, const std::string& in) {
    KeywordConfiguration c;
    c.form = form;
    c.letter_case = letter_case;
    std::vector<std::byte> into;
    std::string whole = text_of(read_as_text(reading_of(c), bytes_of(in), into));
    // The keyword test's own reading, the bytes it walks and then their text, is the same.
    std::vector<std::byte> walked, text;
    FileText file = read_for_walk(reading_of(c), bytes_of(in), walked, text);
    EXPECT_EQ(text_of(::text_of(file)), whole) << "through the walked bytes";
    return whole;
}

std::string plain_reading(KeywordForm form, KeywordCase letter_case, const std::string& in) {
    KeywordConfiguration c;
    c.form = form;
    c.letter_case = letter_case;
    std::vector<std::byte> out = read_as_text_plain(c, bytes_of(in));
    return text_of(out);
}

// A SAUCE record: title, author and group padded with blanks, `comments` in its field.
std::string sauce(const std::string& title, const std::string& author, const std::string& group,
                  unsigned char comments = 0) {
    std::string r = "SAUCE00";
    r += title + std::string(35 - title.size(), ' ');
    r += author + std::string(20 - author.size(), ' ');
    r += group + std::string(20 - group.size(), ' ');
    r += "20261224";
    r += std::string(4, '\0') + "\x01\x01" + std::string(8, '\0');
    r += static_cast<char>(comments);
    r += std::string(23, '\0');
    return r;
}

std::string comment_line(const std::string& text) {
    return text + std::string(64 - text.size(), ' ');
}

const std::string ESC = "\x1b";
const std::string NUL(1, '\0');
const std::string BLANKS_35(35, ' '), BLANKS_20(20, ' ');

struct TextCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(KeywordText, TheTextFormRemovesEscapesAndSplitsOffTheSauceRecord) {
    const std::string title = "Dragon's Lair", author = "Sysop Zed", group = "DLBBS";
    const std::string record_texts = NUL + title + std::string(35 - title.size(), ' ') + NUL +
                                     author + std::string(20 - author.size(), ' ') + NUL + group +
                                     std::string(20 - group.size(), ' ');
    const TextCase cases[] = {
        {"plain text stays", "Call the Dragon BBS\r\n", "Call the Dragon BBS\r\n"},
        {"colour codes between the letters leave nothing",
         "S" + ESC + "[1;31my" + ESC + "[0;33ms" + ESC + "[mO" + ESC + "[1mp", "SysOp"},
        {"a cursor move is one blank", "tel" + ESC + "[5Cnet", "tel net"},
        {"every cursor move and erase is one blank",
         "a" + ESC + "[Ab" + ESC + "[2Bc" + ESC + "[10;20Hd" + ESC + "[2Je" + ESC + "[Kf" + ESC +
             "[3dg" + ESC + "[uh" + ESC + "[40`i",
         "a b c d e f g h i"},
        {"modes, private parameters and other finals leave nothing",
         "a" + ESC + "[?25lb" + ESC + "[=7hc" + ESC + "[5nd" + ESC + "[sx", "abcdx"},
        {"intermediate bytes before the final", "a" + ESC + "[1 qb", "ab"},
        {"a CSI that another byte breaks ends before it", "a" + ESC + "[12\r\nb", "a\r\nb"},
        {"a CSI broken by ESC: the ESC begins the next", "a" + ESC + "[1" + ESC + "[Cb", "a b"},
        {"a CSI cut by the end", "word" + ESC + "[1;3", "word"},
        {"a lone ESC at the end", "word" + ESC, "word"},
        {"ESC [ at the end", "word" + ESC + "[", "word"},
        {"two-byte sequences: moves are blanks, others nothing",
         "a" + ESC + "8b" + ESC + "Dc" + ESC + "Ed" + ESC + "Me" + ESC + "cf" + ESC + "7g" + ESC +
             "=h",
         "a b c d e fgh"},
        {"a character set choice", "a" + ESC + "(Bb" + ESC + "#8c", "abc"},
        {"an intermediate cut by the end", "a" + ESC + "(", "a"},
        {"an intermediate broken by a line end", "a" + ESC + "(\nb", "a\nb"},
        {"an ESC before a control byte or a high byte goes alone",
         "a" + ESC + "\x01" + "b" + ESC + "\xDB" + "c",
         "a\x01"
         "b c"},
        {"a title string up to BEL", "a" + ESC + "]0;Dragon BBS\x07" + "b", "ab"},
        {"a title string up to ESC \\", "a" + ESC + "]2;x" + ESC + "\\b", "ab"},
        {"device control, SOS, PM and APC strings",
         "a" + ESC + "Pq#0" + ESC + "\\b" + ESC + "Xs" + ESC + "\\c" + ESC + "^p\x07" + "d" + ESC +
             "_x" + ESC + "\\e",
         "abcde"},
        {"a string ended by another ESC sequence", "a" + ESC + "]0;t" + ESC + "[Cb", "a b"},
        {"a string cut by the end", "a" + ESC + "]0;no end", "a"},
        {"a string whose ESC is the last byte", "a" + ESC + "]x" + ESC, "a"},
        {"drawing and block characters are blanks",
         "\xC9\xCD\xCD"
         "BBS\xBA\xB0\xB1\xB2\xDB\xDC\xDD\xDE\xDF",
         "   BBS         "},
        {"other high bytes stay", "\xAF\xE0\xFE\xFA\x80\x81", "\xAF\xE0\xFE\xFA\x80\x81"},
        {"NUL bytes stay", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"8-bit CSI is a code page 437 character",
         "a\x9B"
         "1mb",
         "a\x9B"
         "1mb"},
        {"SAUCE without a comment block", "Hello\x1a" + sauce(title, author, group),
         "Hello" + record_texts},
        {"SAUCE without the Ctrl-Z", "Hello" + sauce(title, author, group), "Hello" + record_texts},
        {"SAUCE with a comment block",
         "Hi\x1a"
         "COMNT" +
             comment_line("telnet bbs.example.org") + comment_line("line two") +
             sauce(title, author, group, 2),
         "Hi" + record_texts + NUL + comment_line("telnet bbs.example.org") + NUL +
             comment_line("line two")},
        {"a comment count without its block: the bytes before stay text",
         "Hi\x1a" + sauce(title, author, group, 1), "Hi" + record_texts},
        {"the record's texts lose their escapes too",
         "x" + sauce("A" + ESC + "[1mB", author, group),
         "x" + NUL + "AB" + std::string(29, ' ') + record_texts.substr(1 + 35)},
        {"SAUCE only in the last 128 bytes", "SAUCE00 stands here", "SAUCE00 stands here"},
        {"an escape sequence does not run into the record",
         "a" + ESC + "[1;3" + sauce(title, author, group), "a" + record_texts},
        {"nothing", "", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(fast_reading(KeywordForm::TEXT, KeywordCase::EXACT, c.in), c.out) << c.name;
        EXPECT_EQ(plain_reading(KeywordForm::TEXT, KeywordCase::EXACT, c.in), c.out)
            << c.name << " (reference)";
    }
}

TEST(KeywordText, IgnoringCaseMakesEveryCapitalItsSmallLetter) {
    // Code page 437: Ç ü é Ä Å É æ Æ Ö Ü ñ Ñ, and accented small letters without a capital.
    const TextCase cases[] = {
        {"ASCII letters", "SysOp BBS bbs sYsOp @[`{", "sysop bbs bbs sysop @[`{"},
        {"code page 437's capitals with a pair", "\x80\x8E\x8F\x90\x92\x99\x9A\xA5",
         "\x87\x84\x86\x82\x91\x94\x81\xA4"},
        {"their small letters stay", "\x87\x84\x86\x82\x91\x94\x81\xA4",
         "\x87\x84\x86\x82\x91\x94\x81\xA4"},
        {"letters without a capital stay", "\x83\x85\x88\x93\x98\xA0\xA1",
         "\x83\x85\x88\x93\x98\xA0\xA1"},
        {"in a long run", std::string(100, 'Q') + "\x9A", std::string(100, 'q') + "\x81"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(fast_reading(KeywordForm::BYTES, KeywordCase::IGNORE, c.in), c.out) << c.name;
        EXPECT_EQ(plain_reading(KeywordForm::BYTES, KeywordCase::IGNORE, c.in), c.out)
            << c.name << " (reference)";
    }
    // With the text form too, the escapes go and the letters fold.
    std::string ansi = "\x1b[1;33mD\x1b[31mRAGON \x1b[5C\xDB\x9A";
    EXPECT_EQ(fast_reading(KeywordForm::TEXT, KeywordCase::IGNORE, ansi), "dragon   \x81");
    EXPECT_EQ(plain_reading(KeywordForm::TEXT, KeywordCase::IGNORE, ansi), "dragon   \x81");
}

TEST(KeywordText, BytesAsTheyAreWithoutTheNewKeys) {
    std::string in = "\x1b[1mSysOp\xDB" + sauce("t", "a", "g");
    std::vector<std::byte> into;
    std::span<const std::byte> seen = read_as_text(KeywordReading{}, bytes_of(in), into);
    EXPECT_EQ(seen.data(), bytes_of(in).data()) << "the bytes themselves, not a copy";
    EXPECT_EQ(plain_reading(KeywordForm::BYTES, KeywordCase::EXACT, in), in);
}

// What the automata walk: the text form's bytes with the escape sequences removed and
// the SAUCE record split off, but capitals and drawing characters as they are (the
// automata's byte classes read them as the map says); a copy only where an ESC or a
// SAUCE record stands, and the text made from the walked bytes when asked for.
TEST(KeywordText, TheWalkCopiesOnlyAFileWithAnEscapeOrASauceRecord) {
    struct WalkCase {
        const char* name;
        KeywordReading reading;
        std::string in;
        bool copied;
        std::string walked;
        std::string text;
    };
    const KeywordReading text_form{true, false}, either_case{false, true}, both{true, true};
    const std::string record = sauce("Title", "Zed", "DLBBS");
    const std::string record_texts = NUL + "Title" + std::string(30, ' ') + NUL + "Zed" +
                                     std::string(17, ' ') + NUL + "DLBBS" + std::string(15, ' ');
    const WalkCase cases[] = {
        {"plain text", text_form, "Dragon BBS\r\n", false, "Dragon BBS\r\n", "Dragon BBS\r\n"},
        {"drawing characters without an ESC", both,
         "\xC9\xCD"
         "BBS\x9A",
         false,
         "\xC9\xCD"
         "BBS\x9A",
         "  bbs\x81"},
        {"either case alone copies nothing, ESC or not", either_case, "Sys" + ESC + "[1mOp", false,
         "Sys" + ESC + "[1mOp", "sys" + ESC + "[1mop"},
        {"an escape sequence", both,
         "S" + ESC + "[1;31mYS" + ESC +
             "[2C\xDB"
             "Op",
         true,
         "SYS \xDB"
         "Op",
         "sys  op"},
        {"an ESC in a binary file", text_form, "\x01\x02" + ESC + "\x03", true, "\x01\x02\x03",
         "\x01\x02\x03"},
        {"a SAUCE record", both, "BBS\x1a" + record, true, "BBS" + record_texts,
         "bbs" + NUL + "title" + std::string(30, ' ') + NUL + "zed" + std::string(17, ' ') + NUL +
             "dlbbs" + std::string(15, ' ')},
        {"nothing", both, "", false, "", ""},
    };
    for (const WalkCase& c : cases) {
        std::vector<std::byte> walk_buffer, text_buffer;
        std::span<const std::byte> in = bytes_of(c.in);
        FileText file = read_for_walk(c.reading, in, walk_buffer, text_buffer);
        EXPECT_EQ(file.walked.data() != in.data(), c.copied) << c.name;
        EXPECT_EQ(text_of(file.walked), c.walked) << c.name;
        EXPECT_EQ(text_of(::text_of(file)), c.text) << c.name;
        KeywordConfiguration config;
        config.form = c.reading.text_form ? KeywordForm::TEXT : KeywordForm::BYTES;
        config.letter_case = c.reading.fold_case ? KeywordCase::IGNORE : KeywordCase::EXACT;
        EXPECT_EQ(text_of(::text_of(file)), text_of(read_as_text_plain(config, in))) << c.name;
    }
}

// Every 32-byte block and tail of the wide path against the byte map, over all bytes.
TEST(KeywordText, TheWidePathMapsEveryByteAsTheTableDoes) {
    // Every byte but ESC, in three orders, so that each stands at many places of a block.
    std::string all;
    for (int step : {1, 7, 31}) {
        for (int b = 0; b < 256; ++b) {
            auto byte = static_cast<char>(b * step % 256);
            if (byte != '\x1b') all += byte;
        }
    }
    for (KeywordForm form : {KeywordForm::BYTES, KeywordForm::TEXT}) {
        for (KeywordCase letter_case : {KeywordCase::EXACT, KeywordCase::IGNORE}) {
            for (std::size_t n : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                                  std::size_t{200}, all.size()}) {
                std::string in = all.substr(0, n);
                // No SAUCE record can stand here: the form differs only by its byte map.
                EXPECT_EQ(fast_reading(form, letter_case, in), plain_reading(form, letter_case, in))
                    << "form " << static_cast<int>(form) << ", case "
                    << static_cast<int>(letter_case) << ", " << n << " bytes";
            }
        }
    }
}

}  // namespace
