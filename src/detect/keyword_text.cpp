#include "detect/keyword_text.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The accented capitals of code page 437 that have a small letter, and that letter.
constexpr std::uint8_t CAPITALS[] = {0x80, 0x8E, 0x8F, 0x90, 0x92, 0x99, 0x9A, 0xA5};
constexpr std::uint8_t SMALL_LETTERS[] = {0x87, 0x84, 0x86, 0x82, 0x91, 0x94, 0x81, 0xA4};

constexpr std::uint8_t FIRST_DRAWING = 0xB0;
constexpr std::uint8_t LAST_DRAWING = 0xDF;
constexpr std::uint8_t BLANK = ' ';
constexpr std::uint8_t BEL = 0x07;

// The end of the escape sequence that begins with the ESC at `at`, and whether it
// leaves a blank.
struct Escape {
    std::size_t end;
    bool blank;
};

// What one pass over the bytes does: remove the escape sequences, make capitals small
// letters, make drawing characters blanks. The text form's reading does all that it
// asks for at once; the walk's reading removes the sequences alone, and the text of a
// file is then made from its walked bytes by the other two.
struct Writing {
    bool escapes = false;
    bool fold_case = false;
    bool drawing = false;
};

constexpr bool in(std::uint8_t c, std::uint8_t low, std::uint8_t high) {
    return c >= low && c <= high;
}

// What the byte after an ESC makes of the sequence: an ESC alone (the byte is text
// again), two bytes with a final byte (and whether they leave a blank: restore the
// cursor, index, next line, reverse index, reset), or the start of a longer one.
enum AfterEscape : std::uint8_t {
    ALONE = 1,
    FINAL = 2,
    FINAL_BLANK = 3,
    CSI,
    STRING,
    INTERMEDIATE
};

constexpr std::array<AfterEscape, 256> AFTER_ESCAPE = [] {
    std::array<AfterEscape, 256> after{};
    for (std::size_t c = 0; c < 256; ++c) {
        auto byte = static_cast<std::uint8_t>(c);
        after[c] = ALONE;
        if (in(byte, 0x30, 0x7E))
            after[c] =
                std::string_view("8DEMc").find(static_cast<char>(c)) != std::string_view::npos
                    ? FINAL_BLANK
                    : FINAL;
        if (in(byte, 0x20, 0x2F)) after[c] = INTERMEDIATE;
        if (std::string_view("]PX^_").find(static_cast<char>(c)) != std::string_view::npos)
            after[c] = STRING;
        if (c == '[') after[c] = CSI;
    }
    return after;
}();

Escape escape_at(const std::uint8_t* b, std::size_t n, std::size_t at) {
    std::size_t i = at + 1;
    if (i == n) return {n, false};
    switch (AFTER_ESCAPE[b[i]]) {
        case ALONE:
            return {i, false};
        case FINAL:
        case FINAL_BLANK:
            return {i + 1, AFTER_ESCAPE[b[i]] == FINAL_BLANK};
        case CSI:
            for (++i; i < n && in(b[i], 0x20, 0x3F);)
                ++i;
            if (i == n) return {n, false};
            if (!in(b[i], 0x40, 0x7E)) return {i, false};
            return {i + 1, CURSOR_FINALS.find(static_cast<char>(b[i])) != std::string_view::npos};
        case STRING:
            // A control string ends at BEL or at the string terminator ESC \; any other ESC
            // ends it too and begins a sequence of its own.
            for (++i; i < n; ++i) {
                if (b[i] == BEL) return {i + 1, false};
                if (b[i] == ESC) return {i + 1 < n && b[i + 1] == '\\' ? i + 2 : i, false};
            }
            return {n, false};
        case INTERMEDIATE:
            for (++i; i < n && in(b[i], 0x20, 0x2F);)
                ++i;
            if (i == n) return {n, false};
            return {in(b[i], 0x30, 0x7E) ? i + 1 : i, false};
    }
    return {i, false};
}

// The same, with the sequences of one or two bytes (nearly all of those in binary
// files, where the byte after an ESC is any byte) told without a branch on their kind.
Escape next_escape(const std::uint8_t* b, std::size_t n, std::size_t at) {
    if (at + 1 < n) {
        AfterEscape after = AFTER_ESCAPE[b[at + 1]];
        if (after <= FINAL_BLANK) [[likely]]
            return {at + std::min<std::size_t>(after, 2), after == FINAL_BLANK};
    }
    return escape_at(b, n, at);
}

ByteMap byte_map(const Writing& r) {
    ByteMap map;
    for (int b = 0; b < 256; ++b) {
        auto byte = static_cast<std::uint8_t>(b);
        if (r.fold_case) byte = fold_letter(byte);
        if (r.drawing && in(byte, FIRST_DRAWING, LAST_DRAWING)) byte = BLANK;
        map[static_cast<std::size_t>(b)] = byte;
    }
    return map;
}

#if defined(__x86_64__)

#define AVX2_TARGET __attribute__((target("avx2")))

const bool have_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// What each byte with the high nibble 8, 9 or A adds to become its small letter, by its
// low nibble.
std::array<std::int8_t, 16> nibble_deltas(std::uint8_t high) {
    std::array<std::int8_t, 16> d{};
    for (std::size_t k = 0; k < std::size(CAPITALS); ++k) {
        if (CAPITALS[k] >> 4 == high)
            d[CAPITALS[k] & 0x0F] = static_cast<std::int8_t>(SMALL_LETTERS[k] - CAPITALS[k]);
    }
    return d;
}

struct Deltas {
    std::array<std::int8_t, 16> of8 = nibble_deltas(8), of9 = nibble_deltas(9),
                                ofA = nibble_deltas(0xA);
};
const Deltas deltas;

AVX2_TARGET __m256i broadcast(const std::array<std::int8_t, 16>& table) {
    return _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

// Whether each byte lies from `low` to `low + span`, as a mask.
AVX2_TARGET __m256i within(__m256i v, std::uint8_t low, std::uint8_t span) {
    __m256i x = _mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(low)));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(static_cast<char>(span))), x);
}

// The deltas of the bytes whose high nibble is `h`, by their low nibble; 0 for the others.
AVX2_TARGET __m256i row_delta(__m256i table, __m256i high, __m256i low, char h) {
    return _mm256_and_si256(_mm256_shuffle_epi8(table, low),
                            _mm256_cmpeq_epi8(high, _mm256_set1_epi8(h)));
}

// 32 bytes mapped: the capitals get what makes them small letters, the drawing
// characters become blanks.
template <bool FOLD_CASE, bool DRAWING>
AVX2_TARGET __m256i map_block(__m256i v) {
    __m256i out = v;
    if constexpr (FOLD_CASE) {
        const __m256i nibble = _mm256_set1_epi8(0x0F);
        __m256i ascii = _mm256_and_si256(within(v, 'A', 25), _mm256_set1_epi8(0x20));
        __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        __m256i low = _mm256_and_si256(v, nibble);
        __m256i accented =
            _mm256_or_si256(_mm256_or_si256(row_delta(broadcast(deltas.of8), high, low, 8),
                                            row_delta(broadcast(deltas.of9), high, low, 9)),
                            row_delta(broadcast(deltas.ofA), high, low, 0xA));
        out = _mm256_add_epi8(out, _mm256_or_si256(ascii, accented));
    }
    if constexpr (DRAWING) {
        out = _mm256_blendv_epi8(out, _mm256_set1_epi8(BLANK),
                                 within(v, FIRST_DRAWING, LAST_DRAWING - FIRST_DRAWING));
    }
    return out;
}

// The bytes between escape sequences through the map, 32 at a time, and the sequences
// read one by one; all of it compiled for AVX2, so that nothing between two blocks
// leaves the wide registers, and for each pass on its own, so that a block is a few
// instructions (a copy and a comparison, for the walk's reading). Each block is mapped
// and stored whole, and the place written to moves on by the bytes before its first
// ESC only, so the next store overwrites the rest: the writing needs 32 bytes of room
// past its end, which read_text_capacity leaves.
template <bool ESCAPES, bool FOLD_CASE, bool DRAWING>
AVX2_TARGET std::size_t write_wide_as(const ByteMap& map, const std::uint8_t* b, std::size_t n,
                                      std::uint8_t* to) {
    const __m256i esc = _mm256_set1_epi8(static_cast<char>(ESC));
    std::size_t i = 0, written = 0;
    while (i < n) {
        bool at_escape = false;
        for (; i + 32 <= n; i += 32, written += 32) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + written),
                                map_block<FOLD_CASE, DRAWING>(v));
            if constexpr (ESCAPES) {
                auto escapes =
                    static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, esc)));
                if (escapes != 0) {
                    auto step = static_cast<std::size_t>(std::countr_zero(escapes));
                    i += step;
                    written += step;
                    at_escape = true;
                    break;
                }
            }
        }
        if (!at_escape) {
            for (; i < n && !(ESCAPES && b[i] == ESC); ++i)
                to[written++] = map[b[i]];
            if (i == n) break;
        }
        // The blank is written either way and kept only when the sequence leaves one.
        Escape e = next_escape(b, n, i);
        to[written] = BLANK;
        written += e.blank;
        i = e.end;
    }
    return written;
}

using WideWriter = std::size_t (*)(const ByteMap&, const std::uint8_t*, std::size_t, std::uint8_t*);
// By escapes * 4 + fold_case * 2 + drawing.
constexpr WideWriter WIDE_WRITERS[8] = {
    write_wide_as<false, false, false>, write_wide_as<false, false, true>,
    write_wide_as<false, true, false>,  write_wide_as<false, true, true>,
    write_wide_as<true, false, false>,  write_wide_as<true, false, true>,
    write_wide_as<true, true, false>,   write_wide_as<true, true, true>,
};

std::size_t write_wide(const Writing& r, const ByteMap& map, const std::uint8_t* b, std::size_t n,
                       std::uint8_t* to) {
    return WIDE_WRITERS[(r.escapes ? 4 : 0) + (r.fold_case ? 2 : 0) + (r.drawing ? 1 : 0)](map, b,
                                                                                           n, to);
}

#else

const bool have_avx2 = false;

std::size_t write_wide(const Writing&, const ByteMap&, const std::uint8_t*, std::size_t,
                       std::uint8_t*) {
    return 0;
}

#endif

// One pass's byte map and escape rule, applied to bytes without their SAUCE record.
struct TextWriter {
    Writing reading;
    ByteMap map;

    // Between escape sequences the bytes go through the map, one at a time where the
    // processor has no AVX2.
    std::size_t write(std::span<const std::byte> bytes, std::uint8_t* to) const {
        const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
        std::size_t n = bytes.size(), written = 0;
        if (have_avx2) return write_wide(reading, map, b, n, to);
        for (std::size_t i = 0; i < n;) {
            for (; i < n && !(reading.escapes && b[i] == ESC); ++i)
                to[written++] = map[b[i]];
            if (i == n) break;
            Escape e = next_escape(b, n, i);
            if (e.blank) to[written++] = BLANK;
            i = e.end;
        }
        return written;
    }
};

bool holds_at(std::span<const std::byte> bytes, std::size_t at, std::string_view id) {
    return at + id.size() <= bytes.size() &&
           std::memcmp(bytes.data() + at, id.data(), id.size()) == 0;
}

// The places of the SAUCE record's texts: title, author, group.
constexpr std::size_t TITLE_AT = 7, TITLE_SIZE = 35;
constexpr std::size_t AUTHOR_AT = 42, AUTHOR_SIZE = 20;
constexpr std::size_t GROUP_AT = 62, GROUP_SIZE = 20;
constexpr std::size_t COMMENTS_AT = 104;  // the number of comment lines

}  // namespace

KeywordReading reading_of(const KeywordConfiguration& c) {
    return {c.form == KeywordForm::TEXT, c.letter_case == KeywordCase::IGNORE};
}

std::uint8_t fold_letter(std::uint8_t byte) {
    if (in(byte, 'A', 'Z')) return static_cast<std::uint8_t>(byte + ('a' - 'A'));
    for (std::size_t k = 0; k < std::size(CAPITALS); ++k) {
        if (byte == CAPITALS[k]) return SMALL_LETTERS[k];
    }
    return byte;
}

SauceParts split_sauce(std::span<const std::byte> bytes) {
    SauceParts parts{bytes, {}};
    std::size_t n = bytes.size();
    if (n < SAUCE_SIZE || !holds_at(bytes, n - SAUCE_SIZE, SAUCE_ID)) return parts;
    std::size_t record = n - SAUCE_SIZE;
    parts.texts = {bytes.subspan(record + TITLE_AT, TITLE_SIZE),
                   bytes.subspan(record + AUTHOR_AT, AUTHOR_SIZE),
                   bytes.subspan(record + GROUP_AT, GROUP_SIZE)};
    std::size_t body_end = record;
    auto lines = static_cast<std::size_t>(bytes[record + COMMENTS_AT]);
    std::size_t block = COMMENT_ID.size() + lines * COMMENT_LINE;
    if (lines > 0 && block <= record && holds_at(bytes, record - block, COMMENT_ID)) {
        body_end = record - block;
        for (std::size_t k = 0; k < lines; ++k) {
            parts.texts.push_back(
                bytes.subspan(body_end + COMMENT_ID.size() + k * COMMENT_LINE, COMMENT_LINE));
        }
    }
    if (body_end > 0 && static_cast<std::uint8_t>(bytes[body_end - 1]) == CTRL_Z) --body_end;
    parts.body = bytes.first(body_end);
    return parts;
}

std::size_t read_text_capacity(std::size_t n) {
    // The SAUCE record's texts and the NULs between them may take up to 255 bytes more
    // than the record and its comment block.
    return n + 256;
}

namespace {

// The passes, each with its map made once (at the first use, so that a matcher built
// while the program starts finds them): the text form's reading of each of the four
// readings, by reading_index; the removal of escape sequences alone, for the walk; and
// the maps alone, that make the text of walked bytes.
TextWriter writer(Writing w) {
    return {w, byte_map(w)};
}
struct Writers {
    TextWriter text_form[4] = {
        writer({false, false, false}),
        writer({false, true, false}),
        writer({true, false, true}),
        writer({true, true, true}),
    };
    TextWriter escapes = writer({true, false, false});
    TextWriter maps[4] = {
        writer({false, false, false}),
        writer({false, true, false}),
        writer({false, false, true}),
        writer({false, true, true}),
    };
};
const Writers& writers() {
    static const Writers w;
    return w;
}

std::size_t reading_index(const KeywordReading& r) {
    return (r.text_form ? 2 : 0) + (r.fold_case ? 1 : 0);
}

// The text form of the bytes through one pass: the body, then each SAUCE text after a NUL.
std::span<const std::byte> write_text_form(const TextWriter& w, std::span<const std::byte> bytes,
                                           std::vector<std::byte>& into) {
    std::size_t capacity = read_text_capacity(bytes.size());
    if (into.size() < capacity) into.resize(capacity);
    auto* to = reinterpret_cast<std::uint8_t*>(into.data());
    SauceParts parts = split_sauce(bytes);
    std::size_t written = w.write(parts.body, to);
    for (std::span<const std::byte> text : parts.texts) {
        to[written++] = 0;
        written += w.write(text, to + written);
    }
    return {into.data(), written};
}

}  // namespace

std::span<const std::byte> read_as_text(const KeywordReading& r, std::span<const std::byte> bytes,
                                        std::vector<std::byte>& into) {
    if (reads_bytes_unchanged(r)) return bytes;
    const TextWriter& w = writers().text_form[reading_index(r)];
    if (r.text_form) return write_text_form(w, bytes, into);
    std::size_t capacity = read_text_capacity(bytes.size());
    if (into.size() < capacity) into.resize(capacity);
    return {into.data(), w.write(bytes, reinterpret_cast<std::uint8_t*>(into.data()))};
}

const ByteMap& byte_map_of(const KeywordReading& r) {
    return writers().text_form[reading_index(r)].map;
}

FileText read_text_form_for_walk(const KeywordReading& r, std::span<const std::byte> bytes,
                                 std::vector<std::byte>& walk_buffer,
                                 std::vector<std::byte>& text_buffer) {
    FileText f{bytes, bytes, false, r, &text_buffer};
    std::size_t n = bytes.size();
    if (n == 0) return f;
    // Most files hold neither an ESC nor a SAUCE record: their walked bytes are the
    // bytes themselves.
    bool sauce = n >= SAUCE_SIZE && holds_at(bytes, n - SAUCE_SIZE, SAUCE_ID);
    if (!sauce && std::memchr(bytes.data(), ESC, n) == nullptr) return f;
    f.walked = write_text_form(writers().escapes, bytes, walk_buffer);
    f.text = f.walked;
    return f;
}

std::span<const std::byte> text_of(FileText& f) {
    if (f.text_made) return f.text;
    std::vector<std::byte>& into = *f.text_buffer;
    std::size_t capacity = read_text_capacity(f.walked.size());
    if (into.size() < capacity) into.resize(capacity);
    const TextWriter& w = writers().maps[reading_index(f.reading)];
    f.text = {into.data(), w.write(f.walked, reinterpret_cast<std::uint8_t*>(into.data()))};
    f.text_made = true;
    return f.text;
}
