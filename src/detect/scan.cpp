#include "detect/scan.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "adsdb/ads_table.h"
#include "config/configuration.h"
#include "detect/disposal.h"
#include "detect/exemptions.h"
#include "detect/keyword_match.h"
#include "fingerprint/crc32.h"
#include "platform/dos_path.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

constexpr std::string_view CHECKING_START = "\r   Checking file ";
constexpr std::string_view SKIPPING_START = "\r   Skipping file ";
constexpr std::size_t PROGRESS_NAME_COLUMNS = 12;  // a shorter name covers a longer one

struct ScanState {
    std::int32_t files_checked = 0;
    std::int32_t ads_found = 0;
    std::int32_t ads_in_place = 0;  // detected, but still there: the run must not pass
    std::span<std::byte> buffer;    // the run's disk buffer
    Storage storage;
    Stream* list_stream = nullptr;
    FingerprintIndex index;
    AllowList allowed;
    KeywordMatcher matcher;
    // The configuration, the master and allow databases, the list file and the session
    // log: the run's own files, never candidates, wherever they are and whatever their
    // names.
    std::vector<FileId> own_files;
    std::string progress_line;
};

void note_own_file(ScanState& scan, Stream* stream) {
    FileStatus status;
    if (stream && platform().file_status(stream_handle(stream), status) == 0)
        scan.own_files.push_back(status.id);
}

bool is_own_file(const ScanState& scan, const FileId& id) {
    return std::find(scan.own_files.begin(), scan.own_files.end(), id) != scan.own_files.end();
}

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

// "\r   Checking file %d:  %-12s", put together without the formatter, which would
// cost more than the rest of a small file's examination; the line is reused, so a
// file costs no allocation either.
void show_progress(ScanState& scan, std::string_view start, const std::string& name) {
    std::string& line = scan.progress_line;
    line.assign(start);
    char digits[16];
    char* end = std::to_chars(digits, digits + sizeof digits, scan.files_checked).ptr;
    line.append(digits, end);
    line.append(":  ");
    line.append(name);
    if (name.size() < PROGRESS_NAME_COLUMNS) line.append(PROGRESS_NAME_COLUMNS - name.size(), ' ');
    console_write(line);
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
    std::string match_text = f.kind == MATCH_FINGERPRINT
                                 ? std::string("      CRC match:")
                                 : format_text("      Keyword set #%d match:", f.set + 1);
    console_write("\n");
    report_line(match_text + d.action_text);
    // The log says what became of the ad as plainly as the console does.
    if (!d.error_line.empty()) report_line(d.error_line);
    if (d.in_place) ++scan.ads_in_place;
    return 0;
}

// The list file's start, refused when the path names one of the run's own files, which
// emptying it would destroy; 0 or EXIT_BAD_FILE after the message.
int open_list_file(ScanState& scan, const std::string& list_path) {
    FileId named;
    bool own = platform().path_identity(list_path, named) == 0 && is_own_file(scan, named);
    if (!own) scan.list_stream = open_stream(list_path, "wt", Sharing::DENY_READ_WRITE);
    if (!scan.list_stream) {
        console_print("ERROR: Unable to open BBS ads list file '%s'.",
                      upper_case(list_path).c_str());
        return EXIT_BAD_FILE;
    }
    return 0;
}

// A list that no finished scan stands behind is never left to be acted on.
void discard_list_file(ScanState& scan, const std::string& list_path) {
    if (!scan.list_stream) return;
    (void)close_stream(scan.list_stream);
    scan.list_stream = nullptr;
    (void)platform().delete_file(list_path);
}

void report_unreadable_directory(const std::string& scan_dir) {
    if (scan_dir.empty()) {
        console_write("ERROR: Unable to read the current directory.\n");
    } else {
        console_print("ERROR: Unable to read directory '%s'.\n", upper_case(scan_dir).c_str());
    }
}

int scan_directory(ScanState& scan, const std::string& scan_dir, const std::string& list_path) {
    if (!settings.storage_dir.empty()) {
        scan.storage.prefix = storage_prefix(settings.storage_dir);
        scan.storage.number = highest_storage_number(scan.storage.prefix);
    }
    FileId master;
    int code = load_ads_database(settings.ads_db, master);
    if (code != 0) return code;
    FileId allow_file;
    code = load_allow_list(settings.allow_db, scan.allowed, allow_file);
    if (code != 0) return code;
    scan.own_files = {settings.config_file, master};
    if (!settings.allow_db.empty()) scan.own_files.push_back(allow_file);
    build_fingerprint_index(ads_table, scan.index);
    scan.matcher = build_keyword_matcher(configured_keyword_sets());

    if (!list_path.empty() && open_list_file(scan, list_path) != 0) return EXIT_BAD_FILE;
    note_own_file(scan, scan.list_stream);
    note_own_file(scan, session_log);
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
    if (scan.files_checked != 0) console_write("\n\n");
    report_line(format_text("   Total files checked:  %d  BBS ads found:  %d", scan.files_checked,
                            scan.ads_found));

    code = EXIT_OK;
    if (scan.list_stream) {
        // The end of the run reports a list that could not be closed whole.
        if (close_stream(scan.list_stream) != 0) return EXIT_CLOSE_FAILED;
        if (scan.ads_found != 0) {
            code = EXIT_ADS_LISTED;
        } else {
            (void)platform().delete_file(list_path);
        }
    }
    return scan.ads_in_place != 0 ? EXIT_AD_IN_PLACE : code;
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
