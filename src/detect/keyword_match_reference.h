// The keyword-set test as plainly as it can be written: every position against every
// keyword of every set. The reference that the matcher must always agree with; linked by
// the tests, fuzz targets and benchmarks only.
#pragma once

#include <cstddef>
#include <span>

#include "config/configuration.h"

// Whether the keyword's bytes stand at position i of the n bytes.
bool keyword_occurs(const char* keyword, const std::byte* bytes, std::size_t n, std::size_t i);

// The 0-based index of the first set all of whose keywords occur, or NO_MATCHING_SET.
int match_keyword_sets_plain(std::span<const KeywordSet> sets, std::span<const std::byte> bytes);
