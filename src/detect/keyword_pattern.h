// Patterns, the structural signs that a KEYWORDS_AT_LEAST set may hold beside its
// keywords: a keyword written in braces, such as {*.*:#} for a host and port or
// {#:#/#} for a FidoNet-style network address. Inside the braces "#" stands for a run of
// digits, "*" for a run of name characters (ASCII letters, digits, "-" and "_") and "~"
// for a run of other characters (blanks, punctuation, line ends, any byte but those and
// NUL), each run as long as such characters stand there, at least one; every other
// character stands for itself, compared under the configured case rule. A pattern occurs where,
// from some place of the text on, its parts follow one another. Nothing else: no
// choice, no repetition of a group, no backtracking into a run.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

inline constexpr char DIGIT_RUN = '#';
inline constexpr char NAME_RUN = '*';
inline constexpr char GAP_RUN = '~';

// Whether a set's keyword is a pattern: written in braces, with or without blanks and
// tabs around them (a keyword of a KEYWORDS_AT_LEAST set otherwise keeps its blanks).
bool is_pattern(std::string_view keyword);

// What a pattern's braces hold, its characters folded when case is ignored.
std::string pattern_of(std::string_view keyword, bool fold_case);

bool is_digit(unsigned char c);
bool is_name_character(unsigned char c);
// Neither a name character nor NUL, which ends every text the test reads.
bool is_gap_character(unsigned char c);

// Whether the pattern (as pattern_of gave it) occurs in the text (as the keyword test
// reads it). A run that matches ends where its kind of characters ends, so a match
// need only be tried where a run begins: the places are found from the pattern's first
// piece of characters that stand for themselves (a match holds the whole piece there;
// a piece of two or more found 32 places at a time by its first and last byte), and at
// the beginning of the one run before it, if any; a pattern that begins with two runs
// is tried where the first kind begins.
bool pattern_occurs(const std::string& pattern, std::span<const std::byte> text);
