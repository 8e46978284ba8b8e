#include "detect/scan.h"

#include <cstdint>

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

struct ScanState {
    std::int32_t files_checked = 0;
    std::int32_t ads_found = 0;
    int storage_number = 0;
    Stream* list_stream = nullptr;
    FingerprintIndex index;
    FileId own_files[2];  // the list file and the session log, never candidates
    int own_file_count = 0;
};

void note_own_file(ScanState& scan, Stream* stream) {
    if (stream && platform().file_identity(stream_handle(stream), scan.own_files[scan.own_file_count]) == 0)
        ++scan.own_file_count;
}

bool is_own_file(const ScanState& scan, const FindEntry& entry) {
    for (int i = 0; i < scan.own_file_count; ++i) {
        if (scan.own_files[i] == entry.id) return true;
    }
    return false;
}

// The keyword test reads the file once more only when the fingerprint's read did not
// leave it whole in disk_buffer.
int keyword_test(const FindEntry& entry, const FileFingerprint& print, int& set) {
    long n = print.whole_in_buffer;
    if (n < 0) {
        Handle h = platform().open_file(entry.host, OpenMode::READ, Sharing::DENY_READ_WRITE);
        if (h == NO_HANDLE) return EXIT_FILE_OPEN_FAILED;
        n = platform().read(h, disk_buffer);
        platform().close(h);
        if (n < 0) n = 0;
    }
    set = match_keyword_sets(disk_buffer.data(), static_cast<std::size_t>(n));
    return 0;
}

// Examines one entry; 0, or EXIT_FILE_OPEN_FAILED, which ends the scan at once.
int examine_file(ScanState& scan, const FindEntry& entry) {
    ++scan.files_checked;
    std::string shown = printable_name(entry.name);
    console_print("\r   Checking file %d:  %-12s", scan.files_checked, shown.c_str());
    if (entry.size > MAX_CHECKED_SIZE) {
        console_print("\r   Skipping file %d:  %-12s", scan.files_checked, shown.c_str());
        return 0;
    }
    std::uint32_t size = static_cast<std::uint32_t>(entry.size);
    bool keyword_candidate = entry.size <= MAX_KEYWORD_SCAN_SIZE;
    bool size_recorded = index_holds_size(scan.index, size);
    // A file whose size no record has cannot match by fingerprint; unless the keyword
    // test wants its bytes, it needs no read at all.
    if (!size_recorded && !keyword_candidate) return 0;

    FileFingerprint print = file_fingerprint(entry.host);
    MatchKind kind = MATCH_NONE;
    int set = NO_MATCHING_SET;
    if (size_recorded && index_holds(scan.index, print.crc, size)) {
        kind = MATCH_FINGERPRINT;
    } else if (keyword_candidate) {
        if (keyword_test(entry, print, set) != 0) return EXIT_FILE_OPEN_FAILED;
        if (set != NO_MATCHING_SET) kind = MATCH_KEYWORD_SET;
    }
    if (kind == MATCH_NONE) return 0;

    ++scan.ads_found;
    FindEntry examined = entry;
    if (print.opened) examined.id = print.id;
    Disposal d = dispose_ad(examined, kind, scan.storage_number, scan.list_stream);
    std::string match_text = kind == MATCH_FINGERPRINT
                                 ? std::string("      CRC match:")
                                 : format_text("      Keyword set #%d match:", set + 1);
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
