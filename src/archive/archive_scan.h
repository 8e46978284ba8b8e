// The scan of an upload archive (-A): its file members are examined by the rules of
// the directory scan, with the fingerprint taken from the central directory and
// confirmed from the data; ads are stored, listed, or removed in one rewrite of the
// archive at the end. A hostile or damaged archive is refused, left as it was, with an
// exit code of its own. Returns the run's exit code.
#pragma once

#include <cstddef>
#include <span>
#include <string>

// `archive_path` and `list_path` as typed (an empty list path: no list file); `buffer`
// is the run's disk buffer.
int scan_archive(const std::string& archive_path, const std::string& list_path,
                 std::span<std::byte> buffer);
