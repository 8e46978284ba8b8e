#include "detect/scan.h"

#include <cstdint>
#include <new>
#include <string_view>

#include "adsdb/ads_table.h"
#include "config/configuration.h"
#include "detect/disposal.h"
#include "detect/exemptions.h"
#include "detect/keyword_match.h"
#include "detect/keyword_test.h"
#include "detect/scan_state.h"
#include "fingerprint/crc32.h"
#include "platform/dos_path.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

// What the examination of one file needs. It changes nothing but its buffer and its
// keyword test's own state, and it prints nothing and counts nothing, so that it can
// be made apart from the reporting of its result.
struct Examiner {
    Handle directory = NO_HANDLE;     // the open directory that the files are opened in
    std::span<std::byte> buffer;      // the examination's disk buffer
    const ScanState* scan = nullptr;  // its index, allow list and own files
    KeywordTest* keywords = nullptr;  // over the scan's matcher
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

// The examination's own open stands for the DOS opens of the fingerprint and of the
// keyword test: its sharing is asked for once the size says the file is to be read, so
// a file that another process holds is not read, and stops the scan when it is due for
// the keyword test. One read serves both tests. A file that could not be read whole
// has no fingerprint: it never matches a record, whatever records an older database
// holds; for the keyword test a failed read counts as no bytes.
void examine_bytes(const Examiner& x, FileHandle& h, Examination& result) {
    const FileStatus& status = result.examined;
    auto size = static_cast<std::uint32_t>(status.size);
    bool keyword_due = status.size <= MAX_KEYWORD_SCAN_SIZE;
    bool size_recorded = index_holds_size(x.scan->index, size);
    // A file whose size no record has cannot match by fingerprint; unless the keyword
    // test wants its bytes, it needs no read at all.
    if (!size_recorded && !keyword_due) return;
    if (!h || platform().take_sharing(h.get(), Sharing::DENY_READ_WRITE) != 0) {
        if (keyword_due) result.outcome = Outcome::KEYWORD_OPEN_FAILED;
        return;
    }
    FileFingerprint print = read_fingerprint(h.get(), x.buffer, status.size);
    h.reset();
    if (print.complete && size_recorded) prefetch_pair(x.scan->index, print.crc, size);
    // The keyword test goes first, while the lookup's part of the index is fetched; its
    // answer counts only for a file that no record knows. A file that grew past the
    // buffer while it was read is beyond the test's limit.
    int set = NO_MATCHING_SET;
    if (keyword_due)
        set = test_keyword_sets(*x.keywords, print.whole.value_or(std::span<const std::byte>()));
    if (print.complete && is_allowed(x.scan->allowed, print.crc, size)) return;
    if (print.complete && size_recorded && index_holds(x.scan->index, print.crc, size)) {
        result.kind = MATCH_FINGERPRINT;
    } else if (set != NO_MATCHING_SET) {
        result.kind = MATCH_KEYWORD_SET;
        result.set = set;
    }
}

// Examines one listed file: open, status, and, as far as its size asks, its sharing,
// one read, the fingerprint's lookup, the keyword test and the close. A file that the
// configuration excludes by name is never opened.
Examination examine_entry(const Examiner& x, const DirectoryEntry& entry) {
    Examination result;
    if (is_own_file(*x.scan, entry.id)) return result;
    if (is_excluded(settings.exclude, entry)) {
        result.outcome = Outcome::SKIPPED;
        return result;
    }
    OpenedEntry opened = platform().open_listed_file(x.directory, entry);
    FileHandle h(opened.handle);
    // The open's identity is checked too, for a host whose listing tells another number.
    if (opened.state == EntryState::NOT_A_FILE || is_own_file(*x.scan, opened.status.id))
        return result;
    result.examined = opened.status;
    if (opened.status.size > MAX_CHECKED_SIZE) {
        result.outcome = Outcome::SKIPPED;
        return result;
    }
    result.outcome = Outcome::EXAMINED;
    examine_bytes(x, h, result);
    return result;
}

// Counts and shows one examined file and disposes of it when it is an ad; 0, or
// EXIT_FILE_OPEN_FAILED, which ends the scan at once.
int report_examination(ScanState& scan, const DirectoryListing& listing,
                       const DirectoryEntry& entry, const Examination& x) {
    if (x.outcome == Outcome::NOT_A_CANDIDATE) return 0;
    ++scan.files_checked;
    std::string shown = printable_name(entry.name);
    show_progress(scan, CHECKING_START, shown);
    if (x.outcome == Outcome::SKIPPED) {
        show_progress(scan, SKIPPING_START, shown);
        return 0;
    }
    if (x.outcome == Outcome::KEYWORD_OPEN_FAILED) return EXIT_FILE_OPEN_FAILED;
    if (x.kind == MATCH_NONE) return 0;

    ++scan.ads_found;
    Disposal d = dispose_ad({entry.name, entry_path(listing, entry), x.examined}, x.kind,
                            scan.storage, scan.list_stream, scan.buffer);
    report_detection(scan, x.kind, x.set, d);
    return 0;
}

void report_unreadable_directory(const std::string& scan_dir) {
    if (scan_dir.empty()) {
        console_write("ERROR: Unable to read the current directory.\n");
    } else {
        console_print("ERROR: Unable to read directory '%s'.\n", upper_case(scan_dir).c_str());
    }
}

int scan_directory(ScanState& scan, const std::string& scan_dir, const std::string& list_path) {
    int code = start_scan(scan);
    if (code != 0) return code;
    if (open_list_file(scan, list_path) != 0) return EXIT_BAD_FILE;
    if (scan_dir.empty()) {
        log_write("   Processing current directory for BBS ads...\n");
    } else {
        log_write(format_text("   Processing '%s' for BBS ads...\n", upper_case(scan_dir).c_str()));
    }

    DirectoryListing listing;
    // A directory that cannot be read is no empty upload: what it holds passes unseen.
    if (platform().open_directory(scan_dir, listing) != 0) {
        report_unreadable_directory(scan_dir);
        discard_list_file(scan, list_path);
        return EXIT_DIRECTORY_UNREADABLE;
    }
    FileHandle directory(listing.handle);
    KeywordTest keywords = start_keyword_test(scan.matcher);
    Examiner examiner{directory.get(), scan.buffer, &scan, &keywords};
    for (const DirectoryEntry& entry : listing.entries) {
        Examination x = examine_entry(examiner, entry);
        if (report_examination(scan, listing, entry, x) != 0) return EXIT_FILE_OPEN_FAILED;
    }
    return finish_scan(scan, list_path);
}

}  // namespace

int scan_for_ads(const std::string& scan_dir, const std::string& list_path,
                 std::span<std::byte> buffer) {
    ScanState scan;
    scan.buffer = buffer;
    try {
        return scan_directory(scan, scan_dir, list_path);
    } catch (const std::bad_alloc&) {
        if (scan.files_checked != 0) console_write("\n");  // ends the progress line
        console_write("ERROR: Unable to allocate heap memory for the directory scan.\n");
        discard_list_file(scan, list_path);
        return EXIT_NO_MEMORY;
    }
}
