// libzip's view of an archive file, as a custom zip source over the platform: libzip
// reads the archive through the handle that the lock-and-replace module holds, and
// writes a new archive through the same module (beside the old one, flushed, renamed
// over it), so that the DOS path lookup, the sharing locks and injected faults apply to
// the archive as to any other file. libzip itself opens, creates and removes no file.
#pragma once

#include <zip.h>

#include <cstdint>

#include "platform/file_replacement.h"
#include "platform/platform.h"

struct ArchiveSource {
    FileReplacement* file = nullptr;  // held for the whole run
    std::int64_t size = 0;            // of the held archive, which nobody else may change
    std::int64_t position = 0;        // where libzip reads next
    std::int64_t write_position = 0;  // where libzip writes next in the new archive
    std::int64_t write_length = 0;
    zip_error_t error{};
    // Whether a read or seek of the archive failed: libzip reports some of them as
    // damage (an inflater whose input stopped), which a failed read is not.
    bool read_failed = false;
};

// A source over the held file; `source` must outlive the zip_t opened on it. nullptr
// when libzip has no memory for it.
zip_source_t* create_archive_source(ArchiveSource& source, zip_error_t* error);
