#include "detect/scan.h"

#include <mutex>
#include <new>
#include <utility>

#include "detect/source.h"
#include "platform/dos_path.h"
#include "session/console.h"
#include "session/exit_codes.h"
#include "session/report_file.h"

namespace {

// The report's message for a file due for the keyword test that could not be opened,
// where the console shows no line (the run ends with 200 and its report).
constexpr const char* KEYWORD_OPEN_MESSAGE =
    "ERROR: Unable to open %s for the keyword test; the scan stopped there.";

// A record to the report, or for a unit of a sweep to its outcome, which the sweep puts
// in the order of its report.
void emit_record(const ScanState& scan, ReportRecord record) {
    if (scan.unit) {
        scan.unit->records.push_back(std::move(record));
    } else {
        report_write(report_object(record));
    }
}

// The report's object goes out now, or, for a source that disposes of its ads only at
// its end, once that end has told what became of them.
void put_record(ScanState& scan, const Source& source, ReportRecord record, std::size_t i = 0,
                bool pending = false, std::string copy_name = {}) {
    if (source.defers_disposal()) {
        scan.held_records.push_back({std::move(record), i, pending, std::move(copy_name)});
    } else {
        emit_record(scan, std::move(record));
    }
}

ReportRecord candidate_record(const Source& source, std::size_t i, const Finding& f,
                              const std::string& shown, ReportVerdict verdict) {
    ReportRecord r;
    r.place = source.report_place(i);
    r.name = shown;
    r.size = f.size;
    r.crc = f.crc;
    r.verdict = verdict;
    return r;
}

void note_candidate(ScanState& scan, const Source& source, std::size_t i, const Finding& f,
                    const std::string& shown, ReportVerdict verdict,
                    std::string_view message = {}) {
    if (!scan.reporting) return;
    ReportRecord r = candidate_record(source, i, f, shown, verdict);
    if (!message.empty()) r.message = report_message(message);
    put_record(scan, source, std::move(r));
}

// An error that ends the scan outside any candidate: the object names what the run
// scanned and says the message that the console showed. The report files are checked
// against the run's own files first, which the error may have come before.
int note_run_error(ScanState& scan, const Source& source, int code) {
    std::string message = take_error_message();
    (void)refuse_own_report_files(scan);
    std::string refused = take_error_message();
    if (!scan.reporting) return code;
    ReportRecord r;
    r.place.path = source.report_path();
    r.verdict = ReportVerdict::ERROR;
    if (!message.empty()) r.message = message;
    put_record(scan, source, r);
    if (!refused.empty()) {
        r.message = refused;
        put_record(scan, source, r);
    }
    return code;
}

// What became of one ad, for the console's detection line and the report.
struct AdDisposal {
    Disposal d;
    AdOutcome outcome = AdOutcome::DELETED;
    bool pending = false;  // left to the source's end
};

// A file that a record could name and that could not be read is no clean file: the
// line names it, and the run must not end as if it had been examined.
std::string report_unreadable(ScanState& scan, const std::string& shown) {
    end_progress_line(scan);
    std::string line =
        format_text("      ERROR: Unable to read %s to examine it; it is kept.", shown.c_str());
    report_line(line);
    ++scan.files_unreadable;
    return line;
}

// The copy of an ad, when one is due: for a unit of a sweep in the one numbering of the
// sweep, and only for the first ad of its fingerprint.
bool store_ad(ScanState& scan, const Finding& f, const std::string& shown, const CopyMaker& copy,
              Disposal& d) {
    if (!scan.sweep) return store_if_due(shown, f.kind, scan.storage, copy, d);
    SweepShare& sweep = *scan.sweep;
    std::lock_guard lock(sweep.storage_lock);
    if (!f.crc) return store_if_due(shown, f.kind, sweep.storage, copy, d);
    return store_first_copy(shown, f.kind, *f.crc, f.size, sweep.storage, sweep.prints, copy, d);
}

// Stores, lists or disposes of one ad; a dry run of a sweep only reports it.
AdDisposal dispose_of(ScanState& scan, Source& source, std::size_t i, const Examination& x,
                      const std::string& shown) {
    AdDisposal a;
    Disposal& d = a.d;
    if (scan.sweep && scan.sweep->dry_run) {
        d.action_text = "  " + shown + " listed";
        a.outcome = AdOutcome::LISTED;
        return a;
    }
    auto copy = [&](const std::string& copy_path) {
        return source.store_copy(i, x, copy_path, scan.buffer);
    };
    if (!store_ad(scan, x.finding, shown, copy, d)) {
        a.outcome = AdOutcome::NOT_STORED;
        return a;
    }
    if (scan.list_stream) {
        d.error_line = list_ad(source.listed_name(i), shown, scan.list_stream);
        a.outcome = d.error_line.empty() ? AdOutcome::LISTED : AdOutcome::KEPT;
    } else {
        d.error_line = source.dispose(i, x, shown);
        a.outcome = d.error_line.empty() ? AdOutcome::DELETED : AdOutcome::KEPT;
        a.pending = d.error_line.empty() && source.defers_disposal();
    }
    d.in_place = !d.error_line.empty();
    return a;
}

void note_ad(ScanState& scan, const Source& source, std::size_t i, const Finding& f,
             const std::string& shown, const AdDisposal& a) {
    if (!scan.reporting) return;
    ReportRecord r = candidate_record(source, i, f, shown, ReportVerdict::AD);
    r.kind = f.kind;
    r.set = f.set;
    r.action = ad_action(a.d.copy_name, a.outcome);
    if (!a.d.error_line.empty()) r.message = report_message(a.d.error_line);
    put_record(scan, source, std::move(r), i, a.pending, a.d.copy_name);
}

// A candidate that ends the scan: the source's message, which the report repeats.
int refuse_candidate(ScanState& scan, Source& source, std::size_t i, const Examination& x,
                     const std::string& shown) {
    end_progress_line(scan);
    (void)take_error_message();
    int code = source.refuse(scan, i, x);
    note_candidate(scan, source, i, x.finding, shown, ReportVerdict::ERROR, take_error_message());
    return code;
}

// Counts and shows one examined candidate and disposes of it when it is an ad; 0, or the
// code that ends the scan.
int report_candidate(ScanState& scan, Source& source, std::size_t i, const Examination& x) {
    const Finding& f = x.finding;
    if (f.verdict == Verdict::NOT_A_CANDIDATE) return 0;
    std::string shown = source.shown_name(i);
    bool counted = source.counted(i);
    if (counted) {
        ++scan.files_checked;
        show_progress(scan, CHECKING_START, shown);
    }
    switch (f.verdict) {
        case Verdict::NOT_A_CANDIDATE:
        case Verdict::CLEAN:
            note_candidate(scan, source, i, f, shown, ReportVerdict::CLEAN);
            return 0;
        case Verdict::SKIPPED:
            if (counted) show_progress(scan, SKIPPING_START, shown);
            note_candidate(scan, source, i, f, shown, ReportVerdict::SKIPPED);
            return 0;
        case Verdict::UNREADABLE:
            note_candidate(scan, source, i, f, shown, ReportVerdict::ERROR,
                           report_unreadable(scan, shown));
            return 0;
        case Verdict::KEYWORD_OPEN_FAILED:
            note_candidate(scan, source, i, f, shown, ReportVerdict::ERROR,
                           format_text(KEYWORD_OPEN_MESSAGE, shown.c_str()));
            return EXIT_FILE_OPEN_FAILED;
        case Verdict::CANNOT_EXAMINE:
        case Verdict::SOURCE_FAULT:
            return refuse_candidate(scan, source, i, x, shown);
        case Verdict::AD:
            break;
    }
    ++scan.ads_found;
    AdDisposal a = dispose_of(scan, source, i, x, shown);
    report_detection(scan, f, a.d);
    note_ad(scan, source, i, f, shown, a);
    return 0;
}

// The start of the scan, up to its list file; 0, or the code that ends it. A unit of a
// sweep starts with its hold: the sweep has its rules, its report and no list file.
int start_source(ScanState& scan, Source& source, ExaminationRules& rules,
                 const std::string& list_path) {
    (void)take_error_message();
    if (scan.unit) return source.hold(scan);
    int code = open_report(scan);
    if (code == 0) code = start_scan(scan, rules);
    if (code == 0) code = source.hold(scan);
    if (code == 0) code = refuse_own_report_files(scan);
    if (code == 0 && open_list_file(scan, list_path) != 0) code = EXIT_BAD_FILE;
    return code;
}

int scan_candidates(ScanState& scan, Source& source, ExaminationRules& rules,
                    const std::string& list_path) {
    source.prepare();
    int code = start_source(scan, source, rules, list_path);
    if (code != 0) return note_run_error(scan, source, code);
    log_write(source.processing_line());
    code = source.list(scan);
    if (code != 0) {
        discard_list_file(scan, list_path);
        return note_run_error(scan, source, code);
    }
    for (std::size_t i = 0; i < source.candidates(); ++i) {
        code = report_candidate(scan, source, i, source.examine(scan, i));
        // The scan stops at a file due for the keyword test that cannot be opened, and
        // leaves the list to the end of the run; any other end removes it.
        if (code == EXIT_FILE_OPEN_FAILED) return code;
        if (code != 0) {
            discard_list_file(scan, list_path);
            return code;
        }
    }
    (void)take_error_message();
    code = finish_scan(scan, list_path);
    if (code == EXIT_CLOSE_FAILED) note_run_error(scan, source, code);
    (void)take_error_message();
    int finished = source.finish(scan, code);
    for (ScanState::HeldRecord& held : scan.held_records) {
        if (held.pending && !source.disposed(held.candidate))
            held.record.action = ad_action(held.copy_name, AdOutcome::KEPT);
        held.pending = false;
    }
    if (finished != code && finished >= FIRST_FAILURE_CODE) note_run_error(scan, source, finished);
    return finished;
}

// The records that waited for the source's end; an ad whose removal was left to an end
// that never came is where it was.
void write_held_records(ScanState& scan) {
    for (ScanState::HeldRecord& held : scan.held_records) {
        if (held.pending) held.record.action = ad_action(held.copy_name, AdOutcome::KEPT);
        emit_record(scan, std::move(held.record));
    }
    scan.held_records.clear();
}

// The scan, however it ends: memory that runs out ends it with the source's message.
int run_scan(ScanState& scan, Source& source, ExaminationRules& rules,
             const std::string& list_path) {
    int code;
    try {
        code = scan_candidates(scan, source, rules, list_path);
    } catch (const std::bad_alloc&) {
        source.stop();
        if (scan.files_checked != 0) end_progress_line(scan);
        (void)take_error_message();
        code = source.no_memory(scan);
        discard_list_file(scan, list_path);
        try {
            note_run_error(scan, source, code);
        } catch (const std::bad_alloc&) {
            // The report's last object still says the code.
        }
    }
    try {
        write_held_records(scan);
    } catch (const std::bad_alloc&) {
        // As above: the records are lost, the last object is not.
    }
    source.stop();
    return code;
}

}  // namespace

int scan_source(Source& source, const std::string& list_path, std::span<std::byte> buffer) {
    ExaminationRules rules;
    ScanState scan(rules);
    scan.buffer = buffer;
    int code = run_scan(scan, source, rules, list_path);
    report_note_totals(scan.files_checked, scan.ads_found);
    return code;
}

int scan_unit(Source& source, SweepShare& sweep, std::span<std::byte> buffer,
              UnitOutcome& outcome) {
    ScanState scan(*sweep.rules);
    scan.buffer = buffer;
    scan.sweep = &sweep;
    scan.unit = &outcome;
    scan.own_files = sweep.own_files;
    scan.progress_shown = false;
    scan.reporting = true;
    scan.reports_checked = true;
    capture_console(&outcome.capture);
    ExaminationRules unused;
    outcome.code = run_scan(scan, source, unused, {});
    capture_console(nullptr);
    outcome.files_checked = scan.files_checked;
    outcome.ads_found = scan.ads_found;
    return outcome.code;
}
