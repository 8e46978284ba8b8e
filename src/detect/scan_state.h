// What one scan holds, whatever its source: its counts, the storage numbering, the
// list file, the examination's rules (the master database's index, the allow database,
// the keyword matcher, the exclusions) and the run's own files, which are never
// candidates. Also the scan's start, its list file and its lines on the console and in
// the session log, which every source's scan prints alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detect/disposal.h"
#include "detect/examination.h"
#include "detect/scan_report.h"
#include "platform/platform.h"
#include "session/console.h"

inline constexpr std::string_view CHECKING_START = "\r   Checking file ";
inline constexpr std::string_view SKIPPING_START = "\r   Skipping file ";

// What every unit of a sweep shares (nixbill-sweep: a directory's own files, or one
// archive, each scanned as one run scans its source): the rules, built once and only read
// after; the sweep's own files; whether it is a dry run, which changes and stores
// nothing; and the storage, one numbering for all units, which its lock guards.
struct SweepShare {
    const ExaminationRules* rules = nullptr;
    std::vector<FileId> own_files;
    bool dry_run = false;
    std::mutex storage_lock;
    Storage storage;
    StoredFingerprints prints;
};

// What the scan of one unit of a sweep leaves: the report's records, in the scan's order;
// its counts and its code, as its totals line and its exit code would have been; and its
// lines for the session log, which the sweep writes when it holds the log.
struct UnitOutcome {
    std::vector<ReportRecord> records;
    std::int32_t files_checked = 0;
    std::int32_t ads_found = 0;
    int code = 0;
    ConsoleCapture capture;
};

struct ScanState {
    explicit ScanState(const ExaminationRules& scan_rules) : rules(scan_rules) {}
    ScanState(const ScanState&) = delete;
    ScanState& operator=(const ScanState&) = delete;

    std::int32_t files_checked = 0;
    std::int32_t ads_found = 0;
    std::int32_t ads_in_place = 0;      // detected, but still there: the run must not pass
    std::int32_t files_unreadable = 0;  // a record could name them, and they went unread
    std::span<std::byte> buffer;        // the run's disk buffer
    Storage storage;
    Stream* list_stream = nullptr;
    // The run's rules (start_scan builds them), or those its sweep shares.
    const ExaminationRules& rules;
    // For a unit of a sweep: what it shares, and where its outcome goes; null for a run.
    SweepShare* sweep = nullptr;
    UnitOutcome* unit = nullptr;
    // The configuration, the master and allow databases, the list file, the session log,
    // the files the console writes to and what the source holds: the run's own files,
    // never candidates, wherever they are and whatever their names.
    std::vector<FileId> own_files;
    std::string progress_line;
    bool progress_shown = true;    // the progress lines, and the line ends that close them
    bool reporting = false;        // a report file is open
    bool reports_checked = false;  // against the own files, and counted among them
    // The report's records of a source that disposes of its ads only at its end, kept
    // until it has (its candidates' in order, then the run's error): `pending` for an ad
    // whose removal its end decides, `candidate` the ad's number.
    struct HeldRecord {
        ReportRecord record;
        std::size_t candidate = 0;
        bool pending = false;
        std::string copy_name;
    };
    std::vector<HeldRecord> held_records;
};

// The environment variable that keeps the progress lines off a standard output that is
// no terminal, with the value "terminal".
inline constexpr const char* PROGRESS_ENVIRONMENT = "NIXBILL_PROGRESS";
// The environment variable naming a report file for one run, besides REPORT_FILE.
inline constexpr const char* REPORT_ENVIRONMENT = "NIXBILL_REPORT";

// Whether a scan shows progress lines: always, unless NIXBILL_PROGRESS says "terminal"
// and standard output is no terminal.
bool progress_wanted();

// The report files that REPORT_FILE and NIXBILL_REPORT name, opened before the
// databases so that their errors are reported too; 0, or EXIT_BAD_FILE after the message.
int open_report(ScanState& scan);

// The storage numbering, then the rules (load_rules) into `rules`, which the scan reads;
// 0, or a database's code after its message. The configuration and the session log count
// as own files from here on.
int start_scan(ScanState& scan, ExaminationRules& rules);
// The master database with its index, the allow database, the keyword matcher and the
// exclusions, with the databases added to `own_files`; 0, or a database's code after
// its message. A sweep loads them once for all its units.
int load_rules(ExaminationRules& rules, std::vector<FileId>& own_files);

// Drops every report file that is one of the run's own files known so far (the
// configuration, a database, the log, what the source holds), which the report's lines
// would damage, and counts those left among them; 0, or EXIT_BAD_FILE after the message.
// Only the first call checks.
int refuse_own_report_files(ScanState& scan);

void note_own_file(ScanState& scan, Stream* stream);
bool is_own_file(const ScanState& scan, const FileId& id);

// The list file's start, refused when the path names one of the run's own files or a
// stored copy, which emptying it would destroy; 0 or EXIT_BAD_FILE after the message.
// The list, the session log and the console's files then count as own files too.
int open_list_file(ScanState& scan, const std::string& list_path);
// A list that no finished scan stands behind is never left to be acted on.
void discard_list_file(ScanState& scan, const std::string& list_path);

// "\r   Checking file %d:  %-12s" (or its "Skipping" form) for the current count;
// nothing when the progress lines are off.
void show_progress(ScanState& scan, std::string_view start, const std::string& name);
// The line end that closes a progress line before a line of its own; nothing when the
// progress lines are off, where every line stands on its own.
void end_progress_line(const ScanState& scan);

// Ends the progress line and reports the detection with what became of the ad.
void report_detection(ScanState& scan, const Finding& finding, const Disposal& d);

// The totals (after a blank line, with the progress lines), then the list file's end;
// the scan's exit code: 0, 1 with ads listed, 117 with an ad still in place, 119 with a
// file left unread, or EXIT_CLOSE_FAILED for a list not closed whole.
int finish_scan(ScanState& scan, const std::string& list_path);
