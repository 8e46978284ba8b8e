// The keyword-set test: a file is an ad when every keyword of one configured set occurs
// in the bytes read from it, compared byte for byte. The first such set in configuration
// order is the one reported. The sets are compiled once into one automaton, so that the
// bytes are read in a single pass whatever the number of sets.
#pragma once

#include <cstddef>

inline constexpr int NO_MATCHING_SET = -1;

// Whether the keyword's bytes stand at position i of the n bytes.
bool keyword_occurs(const char* keyword, const std::byte* bytes, std::size_t n, std::size_t i);

// The 0-based index of the first set all of whose keywords occur in the n bytes, or
// NO_MATCHING_SET. Compiles the configured sets on first use.
int match_keyword_sets(const std::byte* bytes, std::size_t n);

// The straightforward test of every position against every keyword: the reference
// that the automaton must always agree with.
int match_keyword_sets_plain(const std::byte* bytes, std::size_t n);

// Compiles the configured keyword sets; called again after they change.
void prepare_keyword_matcher();
