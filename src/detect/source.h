// Where a scan's candidates come from, and the one scan that drives any of them. A
// source lists candidates, reads one within the examination's limits (asking the one
// examination, detect/examination.h, what it is), stores a copy of an ad and disposes
// of it; the scan prints the progress and detection lines, writes the list file, the
// session log and the totals, and ends with the exit code. A directory, an upload
// archive and a single file are sources; a new kind of upload is a new source, never a
// copy of the rule or of the scan.
//
// The scan calls, in this order: prepare(); hold() (before the list file and the report
// are checked against the run's own files, so that what the source holds counts among
// them); processing_line() for the log; list(); then for i = 0, 1, ... candidates() - 1
// in turn examine(i), and for an ad store_copy() as the configuration asks and then,
// without a list file, dispose(); at the end finish(), and stop() however the scan
// ended. A code other than 0 from hold(), list() or refuse() ends the scan at once (the
// list file removed); finish() may replace the scan's code.
//
// The report (REPORT_FILE, NIXBILL_REPORT) has an object for every candidate counted,
// which the scan makes from the finding, shown_name() and report_place(); an error that
// ends the scan outside a candidate gets one naming report_path(), with the error
// message that the source (or the scan) printed on the console, so every source prints
// its messages beginning with "ERROR:". A source that removes its ads only at its end
// says so by defers_disposal(): the scan then keeps the report's objects until finish()
// has run and asks disposed(i) what became of each ad that dispose() left to the end; a
// scan that ends before finish() reports those ads as kept.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "detect/disposal.h"
#include "detect/examination.h"
#include "detect/scan_state.h"

class Source {
public:
    virtual ~Source() = default;

    // Work that may go on while the databases are loaded (a directory's listing).
    virtual void prepare() {}
    // Takes what is scanned (an archive, exclusively); 0 or a code after its message.
    virtual int hold(ScanState&) { return 0; }
    // The session log's line before the candidates: "   Processing ... for BBS ads...\n".
    virtual std::string processing_line() const = 0;
    // Lists the candidates; 0 or a code after its message.
    virtual int list(ScanState& scan) = 0;
    virtual std::size_t candidates() const = 0;

    // Candidate i, examined: called for 0, 1, 2, ... each once.
    virtual Examination examine(ScanState& scan, std::size_t i) = 0;
    // Whether the candidate is a file (or member) that the totals count and a progress
    // line shows; an archive's comment, say, is examined without.
    virtual bool counted(std::size_t) const { return true; }
    // The name the console and the log show, and the one written to the list file.
    virtual std::string shown_name(std::size_t i) const = 0;
    virtual std::string listed_name(std::size_t i) const = 0;

    // Makes the stored copy of ad i under `copy_path`: COPY_DONE, COPY_FAILED, or
    // COPY_NAME_TAKEN when the name exists already.
    virtual int store_copy(std::size_t i, const Examination& x, const std::string& copy_path,
                           std::span<std::byte> buffer) = 0;
    // Removes ad i, now or with the source's end; empty, or the line saying why it stays.
    virtual std::string dispose(std::size_t i, const Examination& x, const std::string& shown) = 0;
    // The message of a candidate that ends the scan (CANNOT_EXAMINE, SOURCE_FAULT), and
    // the code it ends with.
    virtual int refuse(ScanState& scan, std::size_t i, const Examination& x) = 0;
    // After the totals, with the scan's code: the code the run ends with.
    virtual int finish(ScanState&, int code) { return code; }

    // For the report: where candidate i is (its host path; for a member, the archive's
    // host path and the member's name as stored), and what the source scans, as given
    // ("." for the current directory), for an error outside any candidate.
    virtual ReportPlace report_place(std::size_t i) const = 0;
    virtual std::string report_path() const = 0;
    // Whether dispose() only marks an ad for removal in finish() (an archive rewritten
    // without its ads), and after finish() whether marked ad i is gone.
    virtual bool defers_disposal() const { return false; }
    virtual bool disposed(std::size_t) const { return true; }
    // The message for memory that ran out, and the code: EXIT_NO_MEMORY.
    virtual int no_memory(ScanState& scan) = 0;
    // Ends whatever the source does beside the scan (workers that read the scan's rules):
    // called once the scan is over, however it ended, before the scan's state goes.
    virtual void stop() {}
};

// The scan of one source, with the run's disk buffer; the run's exit code.
int scan_source(Source& source, const std::string& list_path, std::span<std::byte> buffer);

// The scan of one unit of a sweep, on any thread, with that thread's own disk buffer:
// the same loop as a run's, over the rules, the own files and the storage that the sweep
// shares, with no list file and no report or session log of its own. What it would
// have printed is held back in the outcome (session/console.h's capture): the console
// gets none of it, the sweep writes its log lines and puts its records in its report.
// The unit's code, as a run's exit code, also in the outcome.
int scan_unit(Source& source, SweepShare& sweep, std::span<std::byte> buffer, UnitOutcome& outcome);
