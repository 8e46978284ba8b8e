// The scan of a directory: every ordinary file of it is examined for ads, by
// fingerprint and then, for small files, by keyword set; each ad is disposed of and
// reported. Returns the run's exit code.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "detect/examination.h"
#include "platform/platform.h"

class Source;

// `scan_dir` and `list_path` as typed (empty: the current directory, no list file);
// `buffer` is the run's disk buffer.
int scan_for_ads(const std::string& scan_dir, const std::string& list_path,
                 std::span<std::byte> buffer);

// A directory of a sweep (nixbill-sweep) as a source, for scan_unit (detect/source.h):
// listed already by the sweep's walk, by its exact host path, and examined as a scan
// examines a directory, except that the files `archive_test` tells are archives are no
// candidates of it: they are named in `archives`, in the listing's order, for units of
// their own. A directory that the walk could not list (`listed` false) is reported
// unreadable, as a scan reports it. In a dry run no removal that a killed run left is
// finished.
struct DirectoryUnit {
    DirectoryListing listing;  // taken by the source, which closes its directory
    bool listed = false;
    std::string path;  // the directory's host path as the walk formed it, with a separator
    ArchiveTest archive_test = nullptr;
    std::vector<DirectoryEntry> archives;
};
std::unique_ptr<Source> directory_unit_source(DirectoryUnit& unit);
