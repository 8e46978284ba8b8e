#include "detect/keyword_pattern.h"

#include <cstring>
#include <string_view>

#include "detect/keyword_text.h"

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
        // From each place of the first such character: there, or where the run before
        // it begins (a run that matches ends where its kind ends, so its match begins
        // where its kind begins).
        std::string_view view(reinterpret_cast<const char*>(text), n);
        for (std::size_t at = view.find(pattern[literal], literal); at != std::string_view::npos;
             at = view.find(pattern[literal], at + 1)) {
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
