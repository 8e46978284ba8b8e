#include "detect/scan.h"

#include <cstddef>
#include <memory>
#include <new>
#include <optional>

#include "detect/disposal.h"
#include "detect/examination.h"
#include "detect/examination_pipeline.h"
#include "detect/keyword_prefilter.h"
#include "detect/scan_state.h"
#include "platform/dos_path.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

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

// Each listed file examined and reported in the listing's order: examined on the run's
// thread, or taken from the workers that examined it ahead.
int examine_and_report(ScanState& scan, const DirectoryListing& listing, const WorkerPlan& plan) {
    KeywordTest keywords = start_keyword_test(scan.matcher);
    Examiner examiner{listing.handle, scan.buffer, &scan, &keywords};
    // On the heap, where its cache-line alignment holds in every build (the stack frames
    // of a sanitized build need not keep it); without its memory, no workers.
    std::unique_ptr<ExaminationPipeline> pipeline;
    std::size_t workers = scan_workers_for(plan, listing.entries.size());
    if (workers != 0) pipeline.reset(new (std::nothrow) ExaminationPipeline);
    if (pipeline && !pipeline->start(listing, scan, workers, scan.buffer.size())) pipeline.reset();
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        const DirectoryEntry& entry = listing.entries[i];
        std::optional<Examination> x;
        if (pipeline) x = pipeline->take(i);
        if (!x) x = examine_entry(examiner, entry);
        if (report_examination(scan, listing, entry, *x) != 0) return EXIT_FILE_OPEN_FAILED;
    }
    return 0;
}

// What killed runs left half removed in the directory is finished, or put back into
// the listing to be examined with the rest; a line says which.
void finish_interrupted_removals(ScanState& scan, DirectoryListing& listing) {
    for (const InterruptedRemoval& r : platform().finish_interrupted_removals(listing)) {
        std::string shown = printable_name(upper_case(r.name));
        std::string hidden = printable_name(r.hidden_name);
        switch (r.outcome) {
            case RecoveryOutcome::COMPLETED:
                report_line(
                    format_text("   Completed the removal of %s, interrupted by an earlier run.",
                                shown.c_str()));
                break;
            case RecoveryOutcome::PUT_BACK:
                report_line(format_text(
                    "   %s, whose removal an earlier run did not finish, is back in place.",
                    shown.c_str()));
                break;
            case RecoveryOutcome::NOT_COMPLETED:
                ++scan.ads_in_place;
                report_line(
                    format_text("   ERROR: Unable to complete the removal of %s, "
                                "interrupted by an earlier run; it is kept as %s.",
                                shown.c_str(), hidden.c_str()));
                break;
            case RecoveryOutcome::NOT_PUT_BACK:
                report_line(
                    format_text("   ERROR: %s, whose removal an earlier run did not "
                                "finish, cannot be put back; it is kept as %s.",
                                shown.c_str(), hidden.c_str()));
                break;
        }
    }
}

int scan_directory(ScanState& scan, const std::string& scan_dir, const std::string& list_path) {
    // With workers, the directory is listed while the databases are loaded and the
    // matcher is built; what the listing found is looked at where it is made otherwise.
    WorkerPlan plan = plan_scan_workers();
    EarlyListing early;
    bool listing_early = plan.workers >= 2 && early.start(scan_dir);
    int code = start_scan(scan);
    if (code != 0) return code;
    if (open_list_file(scan, list_path) != 0) return EXIT_BAD_FILE;
    if (scan_dir.empty()) {
        log_write("   Processing current directory for BBS ads...\n");
    } else {
        log_write(format_text("   Processing '%s' for BBS ads...\n", upper_case(scan_dir).c_str()));
    }

    DirectoryListing listing;
    int listed = listing_early ? early.take(listing) : platform().open_directory(scan_dir, listing);
    // A directory that cannot be read is no empty upload: what it holds passes unseen.
    if (listed != 0) {
        report_unreadable_directory(scan_dir);
        discard_list_file(scan, list_path);
        return EXIT_DIRECTORY_UNREADABLE;
    }
    FileHandle directory(listing.handle);
    finish_interrupted_removals(scan, listing);
    code = examine_and_report(scan, listing, plan);
    if (code != 0) return code;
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
