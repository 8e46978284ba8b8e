/*
 * Makes the names of temporaries and recognises them later. A full name is temporary_prefix
 * followed by temporary_suffix, and is_temporary_of takes that form apart again, so a change to
 * one of them must be made in the others.
 */
#include "platform/temporary_name.h"

#include <algorithm>
#include <random>

namespace {

constexpr std::size_t TEMPORARY_BASE_MAX = 200;
constexpr std::string_view TEMPORARY_MARK = ".nixbill-";
constexpr std::string_view TEMPORARY_END = ".tmp";

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string temporary_prefix(std::string_view target_name) {
    // The cut counts bytes. With it a name has at most 1 + 200 + 9 bytes of prefix and 20 + 1 + 9
    // + 4 of suffix, 244 in all.
    std::string base(target_name.substr(0, TEMPORARY_BASE_MAX));
    return "." + base + std::string(TEMPORARY_MARK);
}

bool is_temporary_of(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || !name.ends_with(TEMPORARY_END)) return false;
    // A program that updates a temporary in place (7-Zip) writes its new file beside
    // it, under the temporary's name with ".tmp" once more.
    std::string_view twice = name.substr(0, name.size() - TEMPORARY_END.size());
    if (twice.ends_with(TEMPORARY_END) && twice.size() > prefix.size()) name = twice;
    std::string_view rest = name.substr(prefix.size());
    // A prefix from temporary_prefix ends in "-", so ".tmp" cannot overlap it and rest has these
    // four bytes to lose.
    rest.remove_suffix(TEMPORARY_END.size());
    std::size_t dash = rest.find('-');
    // Only the first dash separates: "5-7" passes, while "5-7-9" fails because "7-9" is not all
    // digits.
    return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) &&
           all_digits(rest.substr(dash + 1));
}

std::string temporary_suffix(unsigned long process_id) {
    static std::random_device random;
    return std::to_string(process_id) + "-" + std::to_string(random() % 1000000000u) +
           std::string(TEMPORARY_END);
}
