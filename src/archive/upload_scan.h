// The scan of one upload (-A): what the file is is told by its content, never by its
// name. An archive of a format that is read has its members examined and its ads
// removed in place; an archive of a format that is known but not read is refused, as
// it cannot be examined; any other file is examined alone, exactly that file and never
// its neighbours. Returns the run's exit code.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "archive/archive_format.h"
#include "detect/source.h"

// `upload_path` and `list_path` as typed (an empty list path: no list file); `buffer`
// is the run's disk buffer.
int scan_upload(const std::string& upload_path, const std::string& list_path,
                std::span<std::byte> buffer);

// What -A takes a file for, by its content alone: an archive (of a format that is read,
// or known and refused), a single file, or unknown when it cannot be read.
FileKind upload_kind(ArchiveInput& input);

// An archive of a sweep (nixbill-sweep) as a source, for scan_unit: by its exact host
// path as the sweep's walk listed it, and only while it is still the file `listed`
// (a link put in its place is never followed); examined and cleaned as -A does, except
// that a file that is no archive by now is refused as none (the sweep examines single
// files with their directory).
std::unique_ptr<Source> archive_unit_source(const HostPath& archive, const FileId& listed);
