// The examination of one listed file, apart from what is printed: open, status, and as
// far as its size asks, its sharing, one read, the fingerprint's lookup, the keyword
// test and the close. It changes nothing but its examiner's buffer and keyword test,
// and prints and counts nothing, so that several examiners can make the examinations of
// one directory at once while one thread reports them in the listing's order.
#pragma once

#include <cstddef>
#include <span>

#include "detect/disposal.h"
#include "detect/keyword_match.h"
#include "detect/keyword_prefilter.h"
#include "detect/scan_state.h"
#include "platform/platform.h"

// What the examination of one file needs: the open directory, a disk buffer and a
// keyword test of its own, and the scan's index, allow list and own files, which it
// only reads.
struct Examiner {
    Handle directory = NO_HANDLE;
    std::span<std::byte> buffer;
    const ScanState* scan = nullptr;
    KeywordTest* keywords = nullptr;
};

// What examining one listed file found.
enum class Outcome {
    NOT_A_CANDIDATE,      // one of the run's own files, or no longer an ordinary file
    SKIPPED,              // too large, or excluded by name: counted and shown as skipped
    EXAMINED,             // `kind` tells whether it is an ad
    KEYWORD_OPEN_FAILED,  // due for the keyword test, and it cannot be opened: 200
};

// For an ad, `examined` is the file as its open found it, before the read: its
// identity, size and stamps.
struct Examination {
    Outcome outcome = Outcome::NOT_A_CANDIDATE;
    MatchKind kind = MATCH_NONE;
    int set = NO_MATCHING_SET;
    FileStatus examined;
};

// A file that the configuration excludes by name is never opened.
Examination examine_entry(const Examiner& x, const DirectoryEntry& entry);
