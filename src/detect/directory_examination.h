// The examination of one listed file of a directory: its open, and as far as the one
// examination asks, its sharing, one read and its close. It changes nothing but its
// examiner's buffer and keyword test, and prints and counts nothing, so that several
// examiners can make the examinations of one directory at once while one thread reports
// them in the listing's order.
#pragma once

#include <vector>

#include "detect/examination.h"
#include "platform/platform.h"

// What examining the files of one open directory needs besides an examiner: the
// directory, and the run's own files, which are never candidates.
struct DirectoryExaminer {
    Examiner examiner;
    Handle directory = NO_HANDLE;
    const std::vector<FileId>* own_files = nullptr;
    // A sweep's: the files that it tells are archives are left to units of their own
    // (`archive` in the examination), and one whose kind cannot be told is unreadable.
    ArchiveTest archive_test = nullptr;
};

// For an ad, the examination's `examined` is the file as its open found it, before the
// read: its identity, size and stamps.
Examination examine_listed_file(const DirectoryExaminer& x, const DirectoryEntry& entry);
