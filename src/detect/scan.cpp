#include "detect/scan.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "adsdb/ads_table.h"
#include "config/configuration.h"
#include "detect/crc32.h"
#include "detect/disposal.h"
#include "detect/keyword_match.h"
#include "platform/stream.h"
#include "run/console.h"
#include "run/disk_buffer.h"
#include "run/exit_codes.h"

namespace {

constexpr std::string_view CHECKING_START = "\r   Checking file ";
constexpr std::string_view SKIPPING_START = "\r   Skipping file ";
constexpr std::size_t PROGRESS_NAME_COLUMNS = 12;  // a shorter name covers a longer one

struct ScanState {
    std::int32_t files_checked = 0;
    std::int32_t ads_found = 0;
    int storage_number = 0;
    Stream* list_stream = nullptr;
    FingerprintIndex index;
    FileId own_files[2];  // the list file and the session log, never candidates
    int own_file_count = 0;
    std::string progress_line;
};

void note_own_file(ScanState& scan, Stream* stream) {
    if (stream &&
        platform().file_identity(stream_handle(stream), scan.own_files[scan.own_file_count]) == 0)
        ++scan.own_file_count;
}

bool is_own_file(const ScanState& scan, const FindEntry& entry) {
    for (int i = 0; i < scan.own_file_count; ++i) {
        if (scan.own_files[i] == entry.id) return true;
    }
    return false;
}

// What examining one file found. `read` tells that the fingerprint's open succeeded;
// for an ad, `id` is then the identity of the file that was read.
struct Finding {
    MatchKind kind = MATCH_NONE;
    int set = NO_MATCHING_SET;
    bool read = false;
    FileId id;
};

// The keyword test of a file that did not come whole with its fingerprint's read: it
// is opened and read on its own.
int read_for_keywords(const FindEntry& entry, int& set) {
    Handle h = platform().open_file(entry.host, OpenMode::READ, Sharing::DENY_READ_WRITE);
    if (h == NO_HANDLE) return EXIT_FILE_OPEN_FAILED;
    long n = platform().read(h, disk_buffer);
    platform().close(h);
    if (n < 0) n = 0;
    set = match_keyword_sets(disk_buffer.data(), static_cast<std::size_t>(n));
    return 0;
}

// One open and one read serve both tests: the fingerprint's hold lasts until the kind
// is known, so a small file's keyword test uses the bytes already in disk_buffer, and
// the identity of an ad is taken, only for an ad, from the very file that was read.
// 0, or EXIT_FILE_OPEN_FAILED.
int classify_file(const ScanState& scan, const FindEntry& entry, Finding& f) {
    Platform& os = platform();
    std::uint32_t size = static_cast<std::uint32_t>(entry.size);
    Handle h = os.open_file(entry.host, OpenMode::READ, Sharing::DENY_READ_WRITE);
    FileFingerprint print;
    if (h != NO_HANDLE) print = read_fingerprint(h, entry.size);
    f.read = h != NO_HANDLE;
    int code = 0;
    if (index_holds_size(scan.index, size) && index_holds(scan.index, print.crc, size)) {
        f.kind = MATCH_FINGERPRINT;
    } else if (entry.size <= MAX_KEYWORD_SCAN_SIZE && print.whole_in_buffer >= 0) {
        f.set =
            match_keyword_sets(disk_buffer.data(), static_cast<std::size_t>(print.whole_in_buffer));
    } else if (entry.size <= MAX_KEYWORD_SCAN_SIZE) {
        // The second open would conflict with the first one's hold, which ends here.
        if (h != NO_HANDLE) {
            os.file_identity(h, f.id);
            os.close(h);
            h = NO_HANDLE;
        }
        code = read_for_keywords(entry, f.set);
    }
    if (f.set != NO_MATCHING_SET) f.kind = MATCH_KEYWORD_SET;
    if (h != NO_HANDLE) {
        if (f.kind != MATCH_NONE) os.file_identity(h, f.id);
        os.close(h);
    }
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
    if (entry.size > MAX_CHECKED_SIZE) {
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
    FindEntry examined = entry;
    if (f.read) examined.id = f.id;
    Disposal d = dispose_ad(examined, f.kind, scan.storage_number, scan.list_stream);
    std::string match_text = f.kind == MATCH_FINGERPRINT
                                 ? std::string("      CRC match:")
                                 : format_text("      Keyword set #%d match:", f.set + 1);
    console_write("\n");
    report_line(match_text + d.action_text);
    if (!d.error_line.empty()) {
        console_write(d.error_line);
        console_write("\n");
    }
    return 0;
}

}  // namespace

int scan_for_ads(const std::string& scan_dir, const std::string& list_path) {
    ScanState scan;
    if (settings.storage_dir[0] != '\0') {
        scan.storage_number = highest_storage_number(settings.storage_dir);
    }
    int code = load_ads_database();
    if (code != 0) return code;
    build_fingerprint_index(ads_table, scan.index);
    prepare_keyword_matcher();

    if (!list_path.empty()) {
        scan.list_stream = open_stream(list_path, "wt", Sharing::DENY_READ_WRITE);
        if (!scan.list_stream) {
            console_print("ERROR: Unable to open BBS ads list file '%s'.", list_path.c_str());
            return EXIT_BAD_FILE;
        }
    }
    note_own_file(scan, scan.list_stream);
    note_own_file(scan, session_log);
    if (scan_dir.empty()) {
        log_write("   Processing current directory for BBS ads...\n");
    } else {
        log_write(format_text("   Processing '%s' for BBS ads...\n", scan_dir.c_str()));
    }

    FindSearch search;
    for (const FindEntry* e = find_first(scan_dir + "*.*", search); e; e = find_next(search)) {
        if (is_own_file(scan, *e)) continue;
        if (examine_file(scan, *e) != 0) return EXIT_FILE_OPEN_FAILED;
    }
    if (scan.files_checked != 0) console_write("\n\n");
    report_line(format_text("   Total files checked:  %d  BBS ads found:  %d", scan.files_checked,
                            scan.ads_found));

    if (!scan.list_stream) return EXIT_OK;
    if (close_stream(scan.list_stream) != 0) {
        console_write("\nERROR: Could not close all open files; potential data loss.\n");
        return EXIT_CLOSE_FAILED;
    }
    if (scan.ads_found != 0) return EXIT_ADS_LISTED;
    platform().delete_file(list_path);
    return EXIT_OK;
}
