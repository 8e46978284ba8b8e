// What nixbill-sweep puts out while it sweeps, in the report's order: each ad on standard
// output and each error on standard error (lines for a person), the report's objects
// (JSON Lines, session/report_file.h), each unit's lines in the session log as a section
// of its own (a header line, then its lines as a run's; the log is held only while such
// sections are written, a few times a second at most), the counts, and the progress on
// standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "sweep/sweep_engine.h"

struct SweepCounts {
    std::uint64_t directories = 0;  // directories whose own files this shard examined
    std::uint64_t archives = 0;
    std::uint64_t members = 0;
    std::uint64_t files_checked = 0;  // files and members, as totals lines count them
    std::uint64_t ads_found = 0;
    std::uint64_t errors = 0;  // error objects, and ads that are still in place
    std::uint64_t walked = 0;  // directories the walk reached, of any shard
    bool failed = false;       // a unit ended with a failure, or the log lost its lines
};

// How a sweep shows its progress: a bar redrawn on a terminal, a line every few
// seconds otherwise, or nothing.
enum class ProgressForm { NONE, BAR, LINES };

class SweepOutput final : public SweepSink {
public:
    SweepOutput(bool dry_run, bool report_all, ProgressForm progress);

    void directory_walked() override;
    void unit_examined(bool archive, const UnitOutcome& outcome) override;
    void record(const ReportRecord& record) override;
    void waiting() override;

    // The number of directories the walk will reach, once counted (another thread's).
    std::atomic<std::uint64_t> total_directories{0};

    // Writes a section of the session log now, with what waits: its header line, then
    // `lines` (in the log's code page); false when the log could not be had within its
    // attempts, or not written whole (which fails the sweep).
    bool write_log_section(std::string_view lines);
    // A line of its own on standard output, or (an error) on standard error.
    void result_line(std::string_view line);
    void error_line(std::string_view line);
    // The progress line taken away, standard output written out; false when any of it
    // could not be written.
    bool finish();

    const SweepCounts& counts() const { return counts_; }
    // 0, 1 (a dry run found ads) or 2 (something could not be examined or cleaned).
    int exit_status() const;
    double elapsed_seconds() const;

private:
    bool flush_log();
    void show_progress(bool now);
    void clear_progress();
    std::string progress_text() const;

    bool dry_run_;
    bool report_all_;
    ProgressForm progress_;
    SweepCounts counts_;
    std::int64_t start_ms_ = 0;
    std::int64_t shown_ms_ = 0;
    bool progress_on_screen_ = false;
    std::string output_;
    bool output_failed_ = false;
    std::string pending_log_;  // the units' sections not yet in the log
    std::int64_t log_written_ms_ = 0;
};
