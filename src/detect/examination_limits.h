// The examination's size limits. A candidate is examined only when it holds at most
// MAX_CHECKED_SIZE bytes; one that no record knows gets the keyword test only up to the
// keyword limit, MAX_KEYWORD_SCAN_SIZE unless the configuration names another. One read
// of a candidate's bytes asks for one byte more than it may hold, so that the read that
// gives it whole also shows that it ends there.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::int64_t MAX_CHECKED_SIZE = 32768;
inline constexpr std::int64_t MAX_KEYWORD_SCAN_SIZE = 3072;
inline constexpr std::size_t EXAMINATION_BUFFER_SIZE = MAX_CHECKED_SIZE + 1;
