#include "detect/keyword_pattern.h"

#include <cstring>

#include "detect/keyword_text.h"

namespace {

bool in_run(char run, unsigned char c) {
    return run == DIGIT_RUN ? is_digit(c) : is_name_character(c);
}

bool is_run(char part) {
    return part == DIGIT_RUN || part == NAME_RUN;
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

bool pattern_occurs(const std::string& pattern, std::span<const std::byte> bytes) {
    const auto* text = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    if (pattern.empty()) return false;
    char first = pattern.front();
    if (!is_run(first)) {
        // From each place of its first character.
        for (std::size_t at = 0; at < n;) {
            const void* hit = std::memchr(text + at, static_cast<unsigned char>(first), n - at);
            if (!hit) return false;
            at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - text);
            if (matches_at(pattern, text, n, at)) return true;
            ++at;
        }
        return false;
    }
    for (std::size_t at = 0; at < n; ++at) {
        bool starts_run = in_run(first, text[at]) && (at == 0 || !in_run(first, text[at - 1]));
        if (starts_run && matches_at(pattern, text, n, at)) return true;
    }
    return false;
}
