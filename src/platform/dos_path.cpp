/*
 * Splits DOS paths into parts, compares and matches names, and makes names fit to show, working on
 * text alone without touching the file system. Results are returned as new values and no state is
 * shared, so the functions may be called in any order. Matching and equality both fold case
 * through the single-character upper_case, so they agree on which letters are the same; bytes
 * outside a to z pass through unchanged.
 */
#include "platform/dos_path.h"

#include <algorithm>

#include "platform/text_encoding.h"

namespace {

bool glob_match(std::string_view pattern, std::string_view name) {
    // Iterative match with backtracking to the last star: linear in practice and
    // never recursive, whatever a hostile name looks like. A "?" stands for one
    // character, which in UTF-8 may take several bytes, and a star takes whole ones.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        // A star is a wildcard first, also against a name that holds a star itself.
        if (p < pattern.size() && pattern[p] == '*') {
            // The star takes nothing at first; star and resume record where to retry with it one
            // character longer.
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n += utf8_char_length(name, n);
        } else if (p < pattern.size() && upper_case(pattern[p]) == upper_case(name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // Widens only the latest star. With "*B" against "ABB", the B at index 1 matches but
            // leaves a byte over, so the star grows to "AB" and the last B matches.
            p = star + 1;
            resume += utf8_char_length(name, resume);
            n = resume;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which can stand for nothing, may remain.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

}  // namespace

char upper_case(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = upper_case(c);
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper_case(a[i]) != upper_case(b[i])) return false;
    }
    return true;
}

SplitPath split_path(std::string_view path) {
    SplitPath parts;
    if (path.size() >= 2 && path[1] == ':') {
        parts.drive = std::string(path.substr(0, 2));
        path.remove_prefix(2);
    }
    std::size_t last = path.find_last_of("\\/");
    std::size_t name_start = (last == std::string_view::npos) ? 0 : last + 1;
    std::string_view rest = path.substr(name_start);
    // Without this case, the dot search below would split ".." into name "." and extension ".".
    if (rest == "." || rest == "..") {
        parts.directory = std::string(path);
        return parts;
    }
    parts.directory = std::string(path.substr(0, name_start));
    std::size_t dot = rest.find_last_of('.');
    if (dot == std::string_view::npos) {
        parts.name = std::string(rest);
    } else {
        // "A.TAR.GZ" gives "A.TAR" and ".GZ"; ".profile" gives an empty name and the extension
        // ".profile".
        parts.name = std::string(rest.substr(0, dot));
        parts.extension = std::string(rest.substr(dot));
    }
    return parts;
}

bool ends_with_separator(std::string_view path) {
    return !path.empty() && (path.back() == '\\' || path.back() == '/' || path.back() == ':');
}

std::string with_separator(std::string_view path) {
    std::size_t last = path.find_last_of("\\/");
    char separator = last == std::string_view::npos ? '/' : path[last];
    return std::string(path) + separator;
}

bool ends_with_dot_directory(std::string_view path) {
    // The colon counts as a separator here, so "C:.." is recognised too.
    std::size_t last = path.find_last_of("\\/:");
    std::string_view rest = last == std::string_view::npos ? path : path.substr(last + 1);
    return rest == "." || rest == "..";
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    if (glob_match(pattern, name)) return true;
    if (pattern.size() >= 2 && pattern.ends_with(".*") &&
        name.find('.') == std::string_view::npos) {
        // "A.*" is retried as "A", so it matches the name "A".
        return glob_match(pattern.substr(0, pattern.size() - 2), name);
    }
    return false;
}

bool is_control_character(char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as below 0x20
    // without the cast.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

std::string printable_name(std::string_view name) {
    std::string shown(name);
    std::replace_if(shown.begin(), shown.end(), is_control_character, '?');
    return shown;
}
