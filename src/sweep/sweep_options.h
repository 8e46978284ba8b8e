// The command line of nixbill-sweep, after the conventions of a Unix tool: long options
// (and -c, -j, -q), "--" to end them, the trees as operands. Reading it touches no file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct SweepOptions {
    std::string config;       // -c, --config: the configuration file, as for nixbill -C
    bool list = false;        // --list: a dry run, which changes and stores nothing
    std::string report;       // --report: the report's path; empty: none
    bool report_all = false;  // --report-all: an object for every file and member
    std::uint32_t shard = 1;  // --shard K/N: part K (from 1) of N
    std::uint32_t shards = 1;
    unsigned jobs = 0;   // --jobs, -j: units examined at once; 0: the processors
    bool quiet = false;  // --quiet, -q: no progress
    bool cross_file_systems = false;
    std::vector<std::string> trees;
    bool help = false;
    bool version = false;
};

// The help text of --help.
extern const char* const SWEEP_HELP_TEXT;

// Reads the arguments (without the program's name); empty, or the usage error's message.
std::string read_sweep_options(std::span<const std::string> args, SweepOptions& options);
