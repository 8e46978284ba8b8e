#include "detect/scan.h"

#include <cstdint>
#include <new>
#include <string_view>

#include "adsdb/ads_table.h"
#include "config/configuration.h"
#include "detect/disposal.h"
#include "detect/exemptions.h"
#include "detect/keyword_match.h"
#include "detect/scan_state.h"
#include "fingerprint/crc32.h"
#include "platform/dos_path.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

// What examining one file found. For an ad, `examined` is the file as it was read, before
// the read: its identity, size and stamps.
struct Finding {
    MatchKind kind = MATCH_NONE;
    int set = NO_MATCHING_SET;
    FileStatus examined;
};

// The keyword test of a file that did not come whole with its fingerprint's read: it
// is opened and read on its own.
int read_for_keywords(const ScanState& scan, const FindEntry& entry, Finding& f) {
    Platform& os = platform();
    FileHandle h(os.open_file(entry.host, OpenMode::READ, Sharing::DENY_READ_WRITE));
    if (!h) return EXIT_FILE_OPEN_FAILED;
    long n = os.file_status(h.get(), f.examined) == 0 ? os.read(h.get(), scan.buffer) : -1;
    h.reset();
    if (n < 0) n = 0;  // a failed read counts as no bytes
    std::span<const std::byte> bytes = scan.buffer.first(static_cast<std::size_t>(n));
    if (f.examined.size == n && is_allowed_file(scan.allowed, bytes)) return 0;
    f.set = match_keyword_sets(scan.matcher, bytes);
    return 0;
}

// One open and one read serve both tests: the fingerprint's hold lasts until the kind
// is known, so a small file's keyword test uses the bytes already in the buffer. A file
// that could not be read whole has no fingerprint: it never matches a record, whatever
// records an older database holds. 0, or EXIT_FILE_OPEN_FAILED.
int classify_file(const ScanState& scan, const FindEntry& entry, Finding& f) {
    Platform& os = platform();
    std::uint32_t size = static_cast<std::uint32_t>(entry.size);
    FileHandle h(os.open_file(entry.host, OpenMode::READ, Sharing::DENY_READ_WRITE));
    FileFingerprint print;
    if (h && os.file_status(h.get(), f.examined) == 0)
        print = read_fingerprint(h.get(), scan.buffer, entry.size);
    if (print.complete && is_allowed(scan.allowed, print.crc, size)) return 0;
    int code = 0;
    if (print.complete && index_holds_size(scan.index, size) &&
        index_holds(scan.index, print.crc, size)) {
        f.kind = MATCH_FINGERPRINT;
    } else if (entry.size <= MAX_KEYWORD_SCAN_SIZE && print.whole) {
        f.set = match_keyword_sets(scan.matcher, *print.whole);
    } else if (entry.size <= MAX_KEYWORD_SCAN_SIZE) {
        // The second open would conflict with the first one's hold, which ends here.
        h.reset();
        code = read_for_keywords(scan, entry, f);
    }
    if (f.set != NO_MATCHING_SET) f.kind = MATCH_KEYWORD_SET;
    return code;
}

// Examines one entry; 0, or EXIT_FILE_OPEN_FAILED, which ends the scan at once.
int examine_file(ScanState& scan, const FindEntry& entry) {
    ++scan.files_checked;
    std::string shown = printable_name(entry.name);
    show_progress(scan, CHECKING_START, shown);
    if (entry.size > MAX_CHECKED_SIZE || is_excluded(settings.exclude, entry)) {
        show_progress(scan, SKIPPING_START, shown);
        return 0;
    }
    // A file whose size no record has cannot match by fingerprint; unless the keyword
    // test wants its bytes, it needs no read at all.
    if (!index_holds_size(scan.index, static_cast<std::uint32_t>(entry.size)) &&
        entry.size > MAX_KEYWORD_SCAN_SIZE)
        return 0;

    Finding f;
    if (classify_file(scan, entry, f) != 0) return EXIT_FILE_OPEN_FAILED;
    if (f.kind == MATCH_NONE) return 0;

    ++scan.ads_found;
    Disposal d = dispose_ad(entry, f.examined, f.kind, scan.storage, scan.list_stream, scan.buffer);
    report_detection(scan, f.kind, f.set, d);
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

    FindSearch search;
    const FindEntry* e = find_first(scan_dir + "*.*", search);
    // A directory that cannot be read is no empty upload: what it holds passes unseen.
    if (search.failed) {
        report_unreadable_directory(scan_dir);
        discard_list_file(scan, list_path);
        return EXIT_DIRECTORY_UNREADABLE;
    }
    for (; e; e = find_next(search)) {
        if (is_own_file(scan, e->id)) continue;
        if (examine_file(scan, *e) != 0) return EXIT_FILE_OPEN_FAILED;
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
