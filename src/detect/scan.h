// The scan: every ordinary file of one directory is examined for ads, by fingerprint
// and then, for small files, by keyword set; each ad is disposed of and reported.
// Returns the run's exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline constexpr std::int64_t MAX_CHECKED_SIZE = 32768;
inline constexpr std::int64_t MAX_KEYWORD_SCAN_SIZE = 3072;

// `scan_dir` and `list_path` as typed (empty: the current directory, no list file);
// `buffer` is the run's disk buffer.
int scan_for_ads(const std::string& scan_dir, const std::string& list_path,
                 std::span<std::byte> buffer);
