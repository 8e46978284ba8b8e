// The command line: the options of one run and the rules that read them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

struct RunOptions {
    std::optional<std::string> config_path;   // NIXBILL_CFG, replaced by each -C
    std::optional<std::string> operand_path;  // each -F and -M replaces it
    bool add_mode = false;                    // -F sets it, -M clears it
    std::string list_path;                    // empty: no list file
    std::string scan_dir;                     // drive and directory; empty: current
    std::optional<std::string> archive_path;  // -A: a ZIP archive's members instead
};

// The directory that a -P value names: its drive and directory parts, the name being
// dropped; but a value whose last part is "." or "..", or names an existing directory,
// or names case twins of which one is a directory (a directory, but not which one), is
// that directory, given the closing separator it lacks.
std::string scan_directory_of(std::string_view value);

// Whether the usage text is wanted: no argument and no configuration from the
// environment, or a first argument whose second character is "?".
bool usage_requested(std::span<const std::string> args, const RunOptions& options);

// Reads every argument in order into `options`; EXIT_UNKNOWN_PARAMETER at the first
// argument whose switch letter is not known, else 0.
int read_options(std::span<const std::string> args, RunOptions& options);

extern const char* const USAGE_TEXT;
