#include "detect/keyword_pattern.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "detect/keyword_text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

bool in_run(char run, unsigned char c) {
    if (run == DIGIT_RUN) return is_digit(c);
    return run == NAME_RUN ? is_name_character(c) : is_gap_character(c);
}

bool is_run(char part) {
    return part == DIGIT_RUN || part == NAME_RUN || part == GAP_RUN;
}

// Whether the pattern's parts follow one another from place `at` of the text.
bool matches_at(const std::string& pattern, const unsigned char* text, std::size_t n,
                std::size_t at) {
    for (char part : pattern) {
        if (is_run(part)) {
            if (at == n || !in_run(part, text[at])) return false;
            while (at < n && in_run(part, text[at]))
                ++at;
        } else {
            if (at == n || text[at] != static_cast<unsigned char>(part)) return false;
            ++at;
        }
    }
    return true;
}

// The next place from `at` on where the piece (characters that stand for themselves)
// stands in the text, or npos: the places of its first character, each compared.
std::size_t find_piece_plain(std::string_view text, std::string_view piece, std::size_t at) {
    return text.find(piece, at);
}

#if defined(__x86_64__)

#define AVX2_TARGET __attribute__((target("avx2")))

const bool have_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// The same, for a piece of two or more characters: 32 places at a time, those whose byte
// is the piece's first and whose byte the piece's length on is its last, each compared.
// A word such as "telnet" or "ssh" is found without stopping at each of its first
// letter's places, which in text are everywhere.
AVX2_TARGET std::size_t find_piece_wide(std::string_view text, std::string_view piece,
                                        std::size_t at) {
    const std::size_t last = piece.size() - 1;
    const __m256i first_byte = _mm256_set1_epi8(piece.front());
    const __m256i last_byte = _mm256_set1_epi8(piece.back());
    const char* b = text.data();
    for (; at + last + 32 <= text.size(); at += 32) {
        __m256i firsts = _mm256_cmpeq_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at)), first_byte);
        __m256i lasts = _mm256_cmpeq_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at + last)), last_byte);
        auto places =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(firsts, lasts)));
        for (; places != 0; places &= places - 1) {
            std::size_t place = at + static_cast<std::size_t>(std::countr_zero(places));
            if (std::memcmp(b + place + 1, piece.data() + 1, last - 1) == 0) return place;
        }
    }
    return find_piece_plain(text, piece, at);
}

#else

const bool have_avx2 = false;

std::size_t find_piece_wide(std::string_view text, std::string_view piece, std::size_t at) {
    return find_piece_plain(text, piece, at);
}

#endif

std::size_t find_piece(std::string_view text, std::string_view piece, std::size_t at) {
    if (piece.size() >= 2 && have_avx2) return find_piece_wide(text, piece, at);
    return find_piece_plain(text, piece, at);
}

// Blanks and tabs around the braces are no part of a pattern.
std::string_view trimmed(std::string_view k) {
    std::size_t from = k.find_first_not_of(" \t");
    if (from == std::string_view::npos) return {};
    return k.substr(from, k.find_last_not_of(" \t") + 1 - from);
}

}  // namespace

bool is_pattern(std::string_view keyword) {
    std::string_view k = trimmed(keyword);
    return k.size() > 2 && k.front() == '{' && k.back() == '}';
}

std::string pattern_of(std::string_view keyword, bool fold_case) {
    std::string_view k = trimmed(keyword);
    std::string p(k.substr(1, k.size() - 2));
    if (fold_case) {
        for (char& c : p)
            c = static_cast<char>(fold_letter(static_cast<std::uint8_t>(c)));
    }
    return p;
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool is_name_character(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool is_gap_character(unsigned char c) {
    return c != 0 && !is_name_character(c);
}

bool pattern_occurs(const std::string& pattern, std::span<const std::byte> bytes) {
    const auto* text = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    if (pattern.empty()) return false;
    std::size_t literal = 0;  // the place of the first character that stands for itself
    while (literal < pattern.size() && is_run(pattern[literal]))
        ++literal;
    if (literal == 0 || (literal == 1 && literal < pattern.size())) {
        // From each place of the first such characters, all those that follow one another
        // (a match holds them all there): there, or where the run before them begins (a
        // run that matches ends where its kind ends, so its match begins where its kind
        // begins).
        std::size_t piece_end = literal;
        while (piece_end < pattern.size() && !is_run(pattern[piece_end]))
            ++piece_end;
        std::string_view piece = std::string_view(pattern).substr(literal, piece_end - literal);
        std::string_view view(reinterpret_cast<const char*>(text), n);
        for (std::size_t at = find_piece(view, piece, literal); at != std::string_view::npos;
             at = find_piece(view, piece, at + 1)) {
            std::size_t start = at;
            if (literal == 1) {
                while (start > 0 && in_run(pattern[0], text[start - 1]))
                    --start;
                if (start == at) continue;
            }
            if (matches_at(pattern, text, n, start)) return true;
        }
        return false;
    }
    // Several runs first: from the beginning of each run of the first one's kind.
    char first = pattern.front();
    for (std::size_t at = 0; at < n; ++at) {
        bool starts_run = in_run(first, text[at]) && (at == 0 || !in_run(first, text[at - 1]));
        if (starts_run && matches_at(pattern, text, n, at)) return true;
    }
    return false;
}
