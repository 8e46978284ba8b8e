// DOS path texts: splitting a path into its parts, upper-casing, and the wildcard rule
// of the directory search. Pure text work, the same on every host.
#pragma once

#include <string>
#include <string_view>

struct SplitPath {
    std::string drive;      // "C:" or empty
    std::string directory;  // up to and including the last separator; never cut
    std::string name;
    std::string extension;  // with its dot
};

// Splits at the last backslash or slash; a final "." or ".." counts as directory.
SplitPath split_path(std::string_view path);

// Whether the path ends in a backslash, a slash or a drive's colon: a directory prefix
// to which names are appended as they are.
bool ends_with_separator(std::string_view path);
// The path with a closing separator: the one it already uses, or "/" when it has none.
std::string with_separator(std::string_view path);
// Whether the last part of the path is "." or "..", which name directories.
bool ends_with_dot_directory(std::string_view path);

// Upper-cases the letters a to z and nothing else.
std::string upper_case(std::string_view text);
char upper_case(char c);

// Whether `name` matches a DOS wildcard pattern ("*", "?"), ignoring the case of a to z;
// "?" is one character, also one that takes several bytes in UTF-8. As on DOS, a
// pattern ending in ".*" also matches a name that has no dot at all.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The control characters (below 0x20, and 0x7F), which a name may hold on the host but
// must never carry onto a console, a list or a log.
bool is_control_character(char c);
// The name as it may be shown: control characters become "?".
std::string printable_name(std::string_view name);

// Whether two names are equal ignoring the case of a to z.
bool equal_ignoring_case(std::string_view a, std::string_view b);
