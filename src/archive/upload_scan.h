// The scan of one upload (-A): what the file is is told by its content, never by its
// name. An archive of a format that is read has its members examined and its ads
// removed in place; an archive of a format that is known but not read is refused, as
// it cannot be examined; any other file is examined alone, exactly that file and never
// its neighbours. Returns the run's exit code.
#pragma once

#include <cstddef>
#include <span>
#include <string>

// `upload_path` and `list_path` as typed (an empty list path: no list file); `buffer`
// is the run's disk buffer.
int scan_upload(const std::string& upload_path, const std::string& list_path,
                std::span<std::byte> buffer);
