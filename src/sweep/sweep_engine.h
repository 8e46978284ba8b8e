// The sweep's engine: one walk of the trees, units examined side by side, and their
// results put out in the order of their paths.
//
// The walk (a thread of its own) lists every directory of each tree, depth first, its
// subdirectories in the order of their names' bytes, never through a symbolic link, on
// the tree's file system only unless asked, each directory once (a bind mount that leads
// back is not walked again), and never the storage directory. Each directory of this
// shard becomes a unit, its own files examined as a scan examines a directory
// (detect/scan.h); each archive among them found by their content, of this shard, a
// unit of its own (archive/upload_scan.h). Directories of other shards are only asked
// which of their files are this shard's archives. Units wait in a queue in the walk's
// order and are taken by `jobs` workers, each with its own disk buffer, over the rules
// and the storage that the sweep shares.
//
// The caller's thread puts the results out: the walk leaves a trail of marks (a
// directory begins, a subdirectory's place among its files, a directory ends) that it
// follows, waiting for each unit in turn, so that the objects come out in the order of
// their paths, byte for byte, whatever the number of workers. The walk stays at most a
// window of directories ahead of it; what is held is the window's units and, for each
// directory on the way down, its results not yet put out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "detect/scan_report.h"
#include "detect/scan_state.h"

// What the engine hands its output, on the caller's thread, in the report's order.
class SweepSink {
public:
    virtual ~SweepSink() = default;
    // A directory reached by the walk; a unit of this shard examined (a directory's own
    // files, or an archive), before its records.
    virtual void directory_walked() = 0;
    virtual void unit_examined(bool archive, const UnitOutcome& outcome) = 0;
    virtual void record(const ReportRecord& record) = 0;
    // Called while the output waits, at least every PROGRESS_TICK_MS.
    virtual void waiting() = 0;
};

inline constexpr int PROGRESS_TICK_MS = 200;

struct SweepPlan {
    std::vector<std::string> trees;
    std::uint32_t shard = 1;  // part K (from 1) of N
    std::uint32_t shards = 1;
    unsigned jobs = 1;
    bool cross_file_systems = false;
    // The directory of the stored copies, never walked (its copies are ads); none: 0/0.
    FileId storage_directory;
    bool storage_known = false;
};

// Whether the unit at `path` (a directory's, with its separator, or an archive's) is
// part K of N: a hash of the path's bytes, the same on every machine.
bool in_shard(const std::string& path, std::uint32_t shard, std::uint32_t shards);

// Runs the whole sweep; returns once every unit is put out.
void run_sweep_engine(const SweepPlan& plan, SweepShare& share, SweepSink& sink);

// The directories of the trees, counted as the walk would reach them (for the estimate
// of the progress); stops early, with what it has, when `stop` turns true.
std::uint64_t count_directories(const SweepPlan& plan, const std::atomic<bool>& stop);
