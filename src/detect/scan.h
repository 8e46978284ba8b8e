// The scan of a directory: every ordinary file of it is examined for ads, by
// fingerprint and then, for small files, by keyword set; each ad is disposed of and
// reported. Returns the run's exit code.
#pragma once

#include <cstddef>
#include <span>
#include <string>

// `scan_dir` and `list_path` as typed (empty: the current directory, no list file);
// `buffer` is the run's disk buffer.
int scan_for_ads(const std::string& scan_dir, const std::string& list_path,
                 std::span<std::byte> buffer);
