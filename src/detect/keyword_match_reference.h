// The keyword-set test as plainly as it can be written: every position against every
// keyword of every set. The reference that the matcher must always agree with; linked by
// the tests, fuzz targets and benchmarks only.
//
// Beside the original test, the same for everything the configuration may add: the
// text form and the case rule written out byte by byte as a state machine, and the
// KEYWORDS_AT_LEAST sets with their patterns tried at every position, and the
// KEYWORDS_UNLESS keywords that keep a file from them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "config/configuration.h"

// Whether the keyword's bytes stand at position i of the n bytes.
bool keyword_occurs(const char* keyword, const std::byte* bytes, std::size_t n, std::size_t i);

// The 0-based index of the first set all of whose keywords occur, or NO_MATCHING_SET.
int match_keyword_sets_plain(std::span<const KeywordSet> sets, std::span<const std::byte> bytes);

// The bytes as the configuration's form and case rule read them.
std::vector<std::byte> read_as_text_plain(const KeywordConfiguration& c,
                                          std::span<const std::byte> bytes);

// The reported index of the first set, of the KEYWORDS sets and then the at-least sets, that
// the bytes complete, or NO_MATCHING_SET.
int match_configured_plain(const KeywordConfiguration& c, std::span<const std::byte> bytes);
