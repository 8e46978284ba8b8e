#include "detect/scan_state.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "config/configuration.h"
#include "platform/dos_path.h"
#include "platform/stream.h"
#include "platform/text_encoding.h"
#include "session/console.h"
#include "session/exit_codes.h"
#include "session/report_file.h"

namespace {

constexpr std::size_t PROGRESS_NAME_COLUMNS = 12;  // a shorter name covers a longer one

// The files that a report must never be, known before the scan starts: the
// configuration, the session log and the databases that the settings name. A report
// named as one of them is not even opened, since an open for writing could keep a
// database from being read (Windows' sharing) and leave the report unchecked.
std::vector<FileId> files_before_the_scan() {
    std::vector<FileId> files = {settings.config_file};
    FileStatus log;
    if (session_log && platform().file_status(stream_handle(session_log), log) == 0)
        files.push_back(log.id);
    for (const std::string* database : {&settings.ads_db, &settings.allow_db}) {
        FileId id;
        if (!database->empty() && platform().path_identity(*database, id) == 0) files.push_back(id);
    }
    return files;
}

bool names_one_of(const std::string& path, const std::vector<FileId>& files) {
    FileId id;
    return !path.empty() && platform().path_identity(path, id) == 0 &&
           std::find(files.begin(), files.end(), id) != files.end();
}

}  // namespace

bool progress_wanted() {
    std::optional<std::string> wanted = platform().environment(PROGRESS_ENVIRONMENT);
    return !(wanted && *wanted == "terminal") || platform().console_is_terminal();
}

int open_report(ScanState& scan) {
    std::vector<std::string> paths = {settings.report_file};
    if (std::optional<std::string> path = platform().environment(REPORT_ENVIRONMENT))
        paths.push_back(*path);
    if (std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return p.empty(); }))
        return 0;
    std::vector<FileId> others = files_before_the_scan();
    std::string failed;
    for (std::string& path : paths) {
        if (!names_one_of(path, others)) continue;
        if (failed.empty()) failed = path;
        path.clear();
    }
    std::string unopened;
    if (open_report_files(paths, unopened) != 0 && failed.empty()) failed = unopened;
    scan.reporting = report_is_open();
    if (failed.empty()) return 0;
    console_print("ERROR: Unable to open report file '%s'.\n", upper_case(failed).c_str());
    return EXIT_BAD_FILE;
}

int refuse_own_report_files(ScanState& scan) {
    // Once counted among the own files, the report files would refuse themselves.
    if (scan.reports_checked) return 0;
    scan.reports_checked = true;
    std::string refused;
    for (const FileId& id : report_file_ids()) {
        if (!is_own_file(scan, id)) continue;
        std::string path = drop_report_file(id);
        if (refused.empty()) refused = path;
    }
    scan.reporting = report_is_open();
    for (const FileId& id : report_file_ids()) {
        if (!is_own_file(scan, id)) scan.own_files.push_back(id);
    }
    if (refused.empty()) return 0;
    console_print("ERROR: Unable to open report file '%s'.\n", upper_case(refused).c_str());
    return EXIT_BAD_FILE;
}

int start_scan(ScanState& scan, ExaminationRules& rules) {
    scan.progress_shown = progress_wanted();
    scan.own_files.push_back(settings.config_file);
    note_own_file(scan, session_log);
    if (!settings.storage_dir.empty()) {
        scan.storage.prefix = storage_prefix(settings.storage_dir);
        scan.storage.number = highest_storage_number(scan.storage.prefix);
    }
    return load_rules(rules, scan.own_files);
}

int load_rules(ExaminationRules& rules, std::vector<FileId>& own_files) {
    FileId master;
    int code = load_ads_database(settings.ads_db, master);
    if (code != 0) return code;
    FileId allow_file;
    code = load_allow_list(settings.allow_db, rules.allowed, allow_file);
    if (code != 0) return code;
    own_files.push_back(master);
    if (!settings.allow_db.empty()) own_files.push_back(allow_file);
    build_fingerprint_index(ads_table, rules.records);
    rules.matcher = build_keyword_matcher(configured_keywords());
    rules.excluded = settings.exclude;
    rules.keyword_limit = settings.keyword_size;
    return 0;
}

void note_own_file(ScanState& scan, Stream* stream) {
    FileStatus status;
    // A null stream or a failed status query adds nothing and is not reported.
    if (stream && platform().file_status(stream_handle(stream), status) == 0)
        scan.own_files.push_back(status.id);
}

bool is_own_file(const ScanState& scan, const FileId& id) {
    return std::find(scan.own_files.begin(), scan.own_files.end(), id) != scan.own_files.end();
}

int open_list_file(ScanState& scan, const std::string& list_path) {
    // What the console writes to is the run's own too: the list would overwrite it.
    for (const FileId& console : platform().console_files())
        scan.own_files.push_back(console);
    if (!list_path.empty()) {
        FileId named;
        bool own = platform().path_identity(list_path, named) == 0 &&
                   (is_own_file(scan, named) || is_stored_copy(scan.storage.prefix, named));
        if (!own) scan.list_stream = open_stream(list_path, "wt", Sharing::DENY_READ_WRITE);
        if (!scan.list_stream) {
            console_print("ERROR: Unable to open BBS ads list file '%s'.",
                          upper_case(list_path).c_str());
            return EXIT_BAD_FILE;
        }
    }
    note_own_file(scan, scan.list_stream);
    return 0;
}

void discard_list_file(ScanState& scan, const std::string& list_path) {
    if (!scan.list_stream) return;
    (void)close_stream(scan.list_stream);
    scan.list_stream = nullptr;
    (void)platform().delete_file(list_path);
}

// Put together without the formatter, which would cost more than the rest of a small
// file's examination; the line is reused, so a file costs no allocation either.
void show_progress(ScanState& scan, std::string_view start, const std::string& name) {
    if (!scan.progress_shown) return;
    std::string& line = scan.progress_line;
    line.assign(start);
    char digits[16];
    char* end = std::to_chars(digits, digits + sizeof digits, scan.files_checked).ptr;
    line.append(digits, end);
    line.append(":  ");
    line.append(name);
    // Padded by characters, which is what the console shows, not by UTF-8's bytes.
    std::size_t columns = text_length(name);
    if (columns < PROGRESS_NAME_COLUMNS) line.append(PROGRESS_NAME_COLUMNS - columns, ' ');
    console_write(line);
}

void end_progress_line(const ScanState& scan) {
    if (scan.progress_shown) console_write("\n");
}

void report_detection(ScanState& scan, const Finding& finding, const Disposal& d) {
    std::string match_text = finding.kind == MATCH_FINGERPRINT
                                 ? std::string("      CRC match:")
                                 : format_text("      Keyword set #%d match:", finding.set + 1);
    end_progress_line(scan);
    // An ad that its archive's directory record alone recognised: its data were in a
    // method that cannot be read, and a sysop may want to know.
    std::string_view how = finding.from_directory ? " (by its directory record)" : "";
    report_line(match_text + d.action_text + std::string(how));
    // The log says what became of the ad as plainly as the console does.
    if (!d.error_line.empty()) report_line(d.error_line);
    if (d.in_place) ++scan.ads_in_place;
}

int finish_scan(ScanState& scan, const std::string& list_path) {
    if (scan.files_checked != 0 && scan.progress_shown) console_write("\n\n");
    report_line(format_text("   Total files checked:  %d  BBS ads found:  %d", scan.files_checked,
                            scan.ads_found));

    int code = EXIT_OK;
    if (scan.list_stream) {
        // The end of the run reports a list that could not be closed whole.
        int closed = close_stream(scan.list_stream);
        scan.list_stream = nullptr;
        if (closed != 0) return EXIT_CLOSE_FAILED;
        if (scan.ads_found != 0) {
            code = EXIT_ADS_LISTED;
        } else {
            (void)platform().delete_file(list_path);
        }
    }
    if (scan.ads_in_place != 0) return EXIT_AD_IN_PLACE;
    return scan.files_unreadable != 0 ? EXIT_FILE_UNREADABLE : code;
}
