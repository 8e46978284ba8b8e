// nixbill-sweep, the first clean of a whole file base: every directory of the trees it is
// given examined as nixbill -P examines one, every archive among their files as nixbill
// -A examines an upload, many at once, with one report for the whole sweep and the
// conventions of a Unix tool (long options, --help, --version, results on standard
// output, messages and progress on standard error, exit status 0, 1 or 2). Its work is
// sweep_engine.h's; this is its run, from the command line to the exit status.
#pragma once

#include <string>
#include <vector>

enum SweepStatus : int {
    SWEEP_OK = 0,      // nothing found, or every ad disposed of
    SWEEP_ADS = 1,     // --list found ads
    SWEEP_FAILED = 2,  // a usage error, or something that could not be examined or cleaned
};

// The whole run, the process ended with its status. Never returns.
[[noreturn]] void run_sweep(const std::vector<std::string>& args);

// The run of a process that has not even the memory to take its arguments.
[[noreturn]] void run_sweep_without_memory();
