/*
 * Decides the keyword-set test by direct search, trying keywords and patterns at successive
 * positions of the bytes with no automaton or table built beforehand. One entry point compares raw
 * bytes against plain sets. The configured one first turns the file into a single text, dropping
 * escape sequences and appending the texts of a trailing record, then folds each keyword as that
 * text was folded and searches for it. KEYWORDS sets are tried before at-least sets, and the first
 * complete one gives the result. No state outlives a call.
 */
#include "detect/keyword_match_reference.h"

#include <cstring>
#include <string>
#include <string_view>

#include "detect/keyword_match.h"

// Needs i <= n, since n - i would wrap otherwise. The length is tested first so that memcmp never
// reads past the last byte.
bool keyword_occurs(const char* keyword, const std::byte* bytes, std::size_t n, std::size_t i) {
    std::size_t length = std::strlen(keyword);
    return length <= n - i && std::memcmp(keyword, bytes + i, length) == 0;
}

int match_keyword_sets_plain(std::span<const KeywordSet> sets, std::span<const std::byte> bytes) {
    for (std::size_t set = 0; set < sets.size(); ++set) {
        const char* const* keywords = sets[set].keywords;
        bool found[MAX_SET_KEYWORDS] = {};
        int count = 0;
        // The list ends at a null pointer and may hold at most MAX_SET_KEYWORDS entries, the size
        // of `found`.
        while (keywords[count])
            ++count;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            for (int j = 0; j < count; ++j) {
                if (!found[j] && keyword_occurs(keywords[j], bytes.data(), bytes.size(), i))
                    found[j] = true;
            }
        }
        // A set without keywords starts as false, otherwise it would count as complete in any
        // file.
        bool all = count > 0;
        for (int j = 0; j < count; ++j)
            all = all && found[j];
        if (all) return static_cast<int>(set);
    }
    return NO_MATCHING_SET;
}

namespace {

using Text = std::vector<unsigned char>;

// Folds ASCII capitals and the accented capitals of the DOS code page to their small letters. Text
// and keywords must both pass through it, or a folded text would never equal a keyword written in
// capitals.
unsigned char plain_fold(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
    switch (c) {
        case 0x80:
            return 0x87;  // C cedilla
        case 0x8E:
            return 0x84;  // A diaeresis
        case 0x8F:
            return 0x86;  // A ring
        case 0x90:
            return 0x82;  // E acute
        case 0x92:
            return 0x91;  // AE
        case 0x99:
            return 0x94;  // O diaeresis
        case 0x9A:
            return 0x81;  // U diaeresis
        case 0xA5:
            return 0xA4;  // N tilde
        default:
            return c;
    }
}

enum class State { TEXT, ESCAPE, CSI, INTERMEDIATE, STRING, STRING_ESCAPE };

bool between(unsigned char c, int low, int high) {
    return c >= low && c <= high;
}

// One byte after another through the states of a terminal's parser; a byte that ends a
// sequence without belonging to it is read again in the text state.
void add_text(const KeywordConfiguration& config, std::span<const std::byte> bytes, Text& out) {
    bool text_form = config.form == KeywordForm::TEXT;
    bool fold = config.letter_case == KeywordCase::IGNORE;
    State state = State::TEXT;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        bool again = false;
        switch (state) {
            case State::TEXT:
                // Only the text form leaves this state. In the other form an escape byte is kept
                // like any other, so each input byte gives exactly one output byte.
                if (text_form && c == 0x1B) {
                    state = State::ESCAPE;
                } else {
                    unsigned char t = fold ? plain_fold(c) : c;
                    if (text_form && between(c, 0xB0, 0xDF)) t = ' ';
                    out.push_back(t);
                }
                break;
            case State::ESCAPE:
                if (c == '[') {
                    state = State::CSI;
                } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                    state = State::STRING;
                } else if (between(c, 0x20, 0x2F)) {
                    state = State::INTERMEDIATE;
                } else if (between(c, 0x30, 0x7E)) {
                    // These sequences move the cursor or reset the terminal, so a blank stands in
                    // for them and the letters on either side don't join into one word.
                    if (c == '8' || c == 'D' || c == 'E' || c == 'M' || c == 'c')
                        out.push_back(' ');
                    state = State::TEXT;
                } else {
                    state = State::TEXT;
                    again = true;
                }
                break;
            case State::CSI:
                if (between(c, 0x40, 0x7E)) {
                    // Sequences with these final bytes leave a blank; others vanish. Colour
                    // changes end in 'm', which is not listed, so "A", ESC [1m, "D" reads as "AD",
                    // while ESC [5C between the letters gives "A D".
                    if (std::string_view("@ABCDEFGHIJKLMPSTXZ`adefu").find(static_cast<char>(c)) !=
                        std::string_view::npos)
                        out.push_back(' ');
                    state = State::TEXT;
                } else if (!between(c, 0x20, 0x3F)) {
                    state = State::TEXT;
                    again = true;
                }
                break;
            case State::INTERMEDIATE:
                if (!between(c, 0x20, 0x2F)) {
                    again = !between(c, 0x30, 0x7E);
                    state = State::TEXT;
                }
                break;
            case State::STRING:
                // The string's content is dropped up to a BEL or ESC backslash; if neither comes,
                // the rest of the piece is dropped with it.
                if (c == 0x07) state = State::TEXT;
                if (c == 0x1B) state = State::STRING_ESCAPE;
                break;
            case State::STRING_ESCAPE:
                state = State::TEXT;
                // An ESC not followed by a backslash starts a new sequence, so this byte is judged
                // again as the one after ESC.
                if (c != '\\') {
                    state = State::ESCAPE;
                    again = true;
                }
                break;
        }
        // Never steps below zero: `again` is set only outside the text state, which takes at least
        // one earlier byte to leave.
        if (again) --i;
    }
}

// The record's texts by their offsets in it: title, author, group.
struct Field {
    std::size_t at, size;
};
constexpr Field SAUCE_TEXTS[] = {{7, 35}, {42, 20}, {62, 20}};

bool holds(std::span<const std::byte> bytes, std::size_t at, std::string_view what) {
    if (at + what.size() > bytes.size()) return false;
    for (std::size_t k = 0; k < what.size(); ++k) {
        if (static_cast<char>(bytes[at + k]) != what[k]) return false;
    }
    return true;
}

Text plain_text(const KeywordConfiguration& c, std::span<const std::byte> bytes) {
    Text out;
    std::size_t n = bytes.size();
    // The size test comes first because n - 128 would wrap for a shorter file.
    if (c.form != KeywordForm::TEXT || n < 128 || !holds(bytes, n - 128, "SAUCE00")) {
        add_text(c, bytes, out);
        return out;
    }
    std::size_t record = n - 128;
    std::size_t lines = static_cast<unsigned char>(bytes[record + 104]);
    std::size_t end = record;
    // The comment block is 5 bytes of mark plus 64 per line, so 2 lines begin 133 bytes before the
    // record. Comparing with `record` first keeps that subtraction from wrapping when the count is
    // larger than the file allows.
    bool comments =
        lines > 0 && 5 + 64 * lines <= record && holds(bytes, record - 5 - 64 * lines, "COMNT");
    if (comments) end = record - 5 - 64 * lines;
    std::size_t body = end;
    // One end-of-file byte before the record or comments is left out of the text.
    if (body > 0 && static_cast<unsigned char>(bytes[body - 1]) == 0x1A) --body;
    add_text(c, bytes.first(body), out);
    for (const Field& f : SAUCE_TEXTS) {
        // The zero keeps a keyword from matching across two pieces, and a '~' run stops at it too.
        // Each add_text call also starts afresh in the text state, so an unfinished sequence in
        // the body can't swallow the title.
        out.push_back(0);
        add_text(c, bytes.subspan(record + f.at, f.size), out);
    }
    for (std::size_t k = 0; comments && k < lines; ++k) {
        out.push_back(0);
        add_text(c, bytes.subspan(end + 5 + 64 * k, 64), out);
    }
    return out;
}

std::string plain_compared(const KeywordConfiguration& c, std::string_view keyword) {
    std::string k(keyword);
    if (c.letter_case == KeywordCase::IGNORE) {
        for (char& ch : k)
            ch = static_cast<char>(plain_fold(static_cast<unsigned char>(ch)));
    }
    return k;
}

bool literal_occurs(const std::string& k, const Text& text) {
    for (std::size_t i = 0; i + k.size() <= text.size(); ++i) {
        if (std::memcmp(text.data() + i, k.data(), k.size()) == 0) return true;
    }
    return false;
}

// '#' takes digits, '*' ASCII letters, digits, '-' and '_', and '~' every other byte but zero,
// accented letters included.
bool run_byte(char run, unsigned char c) {
    bool digit = c >= '0' && c <= '9';
    if (run == '#') return digit;
    bool name = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    return run == '*' ? name : !name && c != 0;
}

// Every position, each part in turn; a run takes all the bytes of its kind that stand
// there.
bool pattern_found(const std::string& pattern, const Text& text) {
    // A run never gives bytes back: "#*" matches "12ab" as "12" then "ab", but "*1" can't match
    // "ab1", because '*' has already taken the 1.
    for (std::size_t start = 0; start < text.size(); ++start) {
        std::size_t at = start;
        bool ok = true;
        for (std::size_t p = 0; ok && p < pattern.size(); ++p) {
            char part = pattern[p];
            if (part == '#' || part == '*' || part == '~') {
                std::size_t from = at;
                while (at < text.size() && run_byte(part, text[at]))
                    ++at;
                ok = at > from;
            } else {
                ok = at < text.size() && text[at] == static_cast<unsigned char>(part);
                ++at;
            }
        }
        if (ok) return true;
    }
    return false;
}

// A pattern is a keyword in braces, blanks around them aside.
bool braces(std::string_view k, std::string& inside) {
    std::size_t from = k.find_first_not_of(" \t");
    std::size_t to = k.find_last_not_of(" \t");
    // "{}" has to - from = 1 and stays a literal keyword; "{a}" has 2 and is a pattern.
    if (from == std::string_view::npos || to - from < 2 || k[from] != '{' || k[to] != '}')
        return false;
    inside = std::string(k.substr(from + 1, to - from - 1));
    return true;
}

}  // namespace

std::vector<std::byte> read_as_text_plain(const KeywordConfiguration& c,
                                          std::span<const std::byte> bytes) {
    Text t = plain_text(c, bytes);
    std::vector<std::byte> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i)
        out[i] = static_cast<std::byte>(t[i]);
    return out;
}

int match_configured_plain(const KeywordConfiguration& c, std::span<const std::byte> bytes) {
    if (bytes.empty()) return NO_MATCHING_SET;
    Text text = plain_text(c, bytes);
    for (std::size_t set = 0; set < c.sets.size(); ++set) {
        bool all = c.sets[set].keywords[0] != nullptr;
        for (const char* const* k = c.sets[set].keywords; all && *k; ++k)
            all = literal_occurs(plain_compared(c, *k), text);
        if (all) return static_cast<int>(set);
    }
    for (std::size_t set = 0; set < c.at_least_sets.size(); ++set) {
        int count = 0;
        // Each entry adds at most one however often it occurs, but an entry listed twice counts
        // twice.
        for (const std::string& k : c.at_least_sets[set].keywords) {
            std::string inside;
            bool pattern = braces(k, inside);
            count += pattern ? pattern_found(plain_compared(c, inside), text)
                             : literal_occurs(plain_compared(c, k), text);
        }
        // An unless keyword blocks only the at-least sets; the KEYWORDS sets above have already
        // been decided without it.
        bool unless = false;
        for (const std::string& k : c.unless)
            unless = unless || literal_occurs(plain_compared(c, k), text);
        if (count >= c.at_least_sets[set].needed && !unless)
            return AT_LEAST_SET_BASE + static_cast<int>(set);
    }
    return NO_MATCHING_SET;
}
