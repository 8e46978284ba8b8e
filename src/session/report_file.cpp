#include "session/report_file.h"

#include <algorithm>
#include <chrono>

#include "session/console.h"
#include "session/exit_codes.h"
#include "session/finish.h"
#include "session/json_text.h"

namespace {

struct ReportFile {
    Handle handle = NO_HANDLE;
    FileId id;
    // cppcheck-suppress unusedStructMember ; read through an iterator, which it misses
    std::string path;  // as named
    // A write that failed may have left part of its line: nothing more is appended, so
    // that the file ends in that part and every line before it is whole.
    bool cut = false;
};

std::vector<ReportFile> report_files;
std::string run_id;
std::string run_field;  // `{"run":"ID"`, escaped once
std::int32_t files_checked = 0;
std::int32_t ads_found = 0;
bool line_lost = false;  // a line that did not reach a file whole
std::string summary_fields;

constexpr std::int64_t SECONDS_PER_DAY = 24 * 60 * 60;

// "YYYYMMDDTHHMMSSZ": sorts as the time does, and holds nothing that a file name or a
// shell would take for something else.
std::string utc_stamp(std::int64_t seconds) {
    std::int64_t days = seconds / SECONDS_PER_DAY;
    std::int64_t rest = seconds % SECONDS_PER_DAY;
    if (rest < 0) {
        rest += SECONDS_PER_DAY;
        --days;
    }
    std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    return format_text("%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                       static_cast<int>(rest % 60));
}

void make_run_id() {
    Platform& os = platform();
    run_id = utc_stamp(run_start_time) + "-" + os.host_name() + "-" +
             format_text("%llu", static_cast<unsigned long long>(os.process_id()));
    run_field = "{\"run\":";
    append_json_string(run_field, run_id);
}

bool holds(const FileId& id) {
    return std::any_of(report_files.begin(), report_files.end(),
                       [&](const ReportFile& f) { return f.id == id; });
}

// A file opened already (the same file under two names) is not opened twice, or each
// line would appear in it twice.
int open_report_file(const std::string& path) {
    Platform& os = platform();
    FileHandle h(os.open_file(path, OpenMode::APPEND, Sharing::DENY_NONE));
    FileStatus status;
    if (!h || os.file_status(h.get(), status) != 0) return -1;
    if (!holds(status.id)) report_files.push_back({h.release(), status.id, path, false});
    return 0;
}

}  // namespace

// Every file that can be opened is, so that it reports why the run ended.
int open_report_files(std::span<const std::string> paths, std::string& failed) {
    make_run_id();
    int result = 0;
    for (const std::string& path : paths) {
        if (path.empty() || open_report_file(path) == 0) continue;
        if (result == 0) failed = path;
        result = -1;
    }
    return result;
}

bool report_is_open() {
    return !report_files.empty();
}

const std::string& report_run_id() {
    return run_id;
}

std::string report_object_start() {
    return run_field;
}

void report_write(std::string_view object) {
    if (report_files.empty()) return;
    std::string line(object);
    line += '\n';
    auto bytes = std::as_bytes(std::span(line.data(), line.size()));
    for (ReportFile& f : report_files) {
        if (f.cut) continue;
        if (platform().write(f.handle, bytes) != static_cast<long>(bytes.size())) {
            f.cut = true;
            line_lost = true;
        }
    }
}

void report_note_totals(std::int32_t files, std::int32_t ads) {
    files_checked = files;
    ads_found = ads;
}

void report_note_summary(std::string_view fields) {
    summary_fields = fields;
}

std::vector<FileId> report_file_ids() {
    std::vector<FileId> ids;
    for (const ReportFile& f : report_files)
        ids.push_back(f.id);
    return ids;
}

std::string drop_report_file(const FileId& id) {
    auto f = std::find_if(report_files.begin(), report_files.end(),
                          [&](const ReportFile& r) { return r.id == id; });
    if (f == report_files.end()) return {};
    std::string path = f->path;
    (void)platform().close(f->handle);
    report_files.erase(f);
    return path;
}

int close_report_files(int code) {
    if (report_files.empty()) return code;
    if (line_lost) code = EXIT_CLOSE_FAILED;
    report_write(report_object_start() +
                 format_text(",\"files_checked\":%d,\"ads_found\":%d", files_checked, ads_found) +
                 summary_fields + format_text(",\"exit_code\":%d}", code));
    for (const ReportFile& f : report_files) {
        if (platform().close(f.handle) != 0) line_lost = true;
    }
    report_files.clear();
    return line_lost ? EXIT_CLOSE_FAILED : code;
}
