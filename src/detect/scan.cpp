#include "detect/scan.h"

#include <new>

#include "detect/source.h"
#include "platform/dos_path.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

// A file that a record could name and that could not be read is no clean file: the
// line names it, and the run must not end as if it had been examined.
void report_unreadable(ScanState& scan, const std::string& shown) {
    console_write("\n");
    report_line(
        format_text("      ERROR: Unable to read %s to examine it; it is kept.", shown.c_str()));
    ++scan.files_unreadable;
}

// Stores, lists or disposes of one ad.
Disposal dispose_of(ScanState& scan, Source& source, std::size_t i, const Examination& x,
                    const std::string& shown) {
    Disposal d;
    auto copy = [&](const std::string& copy_path) {
        return source.store_copy(i, x, copy_path, scan.buffer);
    };
    if (!store_if_due(shown, x.finding.kind, scan.storage, copy, d)) return d;
    d.error_line = scan.list_stream ? list_ad(source.listed_name(i), shown, scan.list_stream)
                                    : source.dispose(i, x, shown);
    d.in_place = !d.error_line.empty();
    return d;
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
            return 0;
        case Verdict::SKIPPED:
            if (counted) show_progress(scan, SKIPPING_START, shown);
            return 0;
        case Verdict::UNREADABLE:
            report_unreadable(scan, shown);
            return 0;
        case Verdict::KEYWORD_OPEN_FAILED:
            return EXIT_FILE_OPEN_FAILED;
        case Verdict::CANNOT_EXAMINE:
        case Verdict::SOURCE_FAULT:
            console_write("\n");  // ends the progress line
            return source.refuse(scan, i, x);
        case Verdict::AD:
            break;
    }
    ++scan.ads_found;
    report_detection(scan, f, dispose_of(scan, source, i, x, shown));
    return 0;
}

int scan_candidates(ScanState& scan, Source& source, const std::string& list_path) {
    source.prepare();
    int code = start_scan(scan);
    if (code != 0) return code;
    code = source.hold(scan);
    if (code != 0) return code;
    if (open_list_file(scan, list_path) != 0) return EXIT_BAD_FILE;
    log_write(source.processing_line());
    code = source.list(scan);
    if (code != 0) {
        discard_list_file(scan, list_path);
        return code;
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
    code = finish_scan(scan, list_path);
    return source.finish(scan, code);
}

}  // namespace

int scan_source(Source& source, const std::string& list_path, std::span<std::byte> buffer) {
    ScanState scan;
    scan.buffer = buffer;
    int code;
    try {
        code = scan_candidates(scan, source, list_path);
    } catch (const std::bad_alloc&) {
        source.stop();
        if (scan.files_checked != 0) console_write("\n");  // ends the progress line
        code = source.no_memory(scan);
        discard_list_file(scan, list_path);
    }
    source.stop();
    return code;
}
