/*
 * Turns the sweep's command line into a SweepOptions and holds the help text. The arguments are
 * read once, left to right: operands go to the trees, then plain switches are tried, then a table
 * of options that take a value, whose functions check and store it. Errors travel up as message
 * strings, an empty one meaning success. What must be present is checked only after the last
 * argument.
 */
#include "sweep/sweep_options.h"

#include <charconv>
#include <string_view>

const char* const SWEEP_HELP_TEXT =
    "Usage: nixbill-sweep -c CONFIG [OPTION...] TREE...\n"
    "Examines every file of every directory under each TREE for BBS ads, as nixbill -P\n"
    "examines a directory, and every archive (told by its content) member by member, as\n"
    "nixbill -A examines an upload; each ad is disposed of as the configuration says.\n"
    "\n"
    "  -c, --config CONFIG    the configuration file, as nixbill -C reads it\n"
    "      --list             a dry run: nothing is changed or stored, the ads are\n"
    "                         only reported (exit status 1 when there are any)\n"
    "      --report FILE      the report, JSON Lines in nixbill's schema: an object\n"
    "                         for each ad and each error, in the order of their paths\n"
    "      --report-all       an object for every examined file and member too\n"
    "      --shard K/N        only part K of N of the trees, split by the paths of\n"
    "                         directories and archives; the N parts make one sweep\n"
    "  -j, --jobs N           directories and archives examined at once (default:\n"
    "                         the processors)\n"
    "  -q, --quiet            no progress on standard error\n"
    "      --cross-file-systems\n"
    "                         go into directories of other file systems too\n"
    "      --help             this text\n"
    "      --version          the version\n"
    "\n"
    "Symbolic links are never followed below a TREE. Each ad is printed on standard\n"
    "output, each error on standard error, then a line of totals.\n"
    "\n"
    "Exit status: 0 nothing found, or every ad disposed of; 1 --list found ads;\n"
    "2 a usage error, or something that could not be examined or cleaned.\n";

namespace {

// The whole text has to be digits: from_chars stops at the first other character, so "12x" leaves
// `at` short of the end, and no sign or space is taken before an unsigned number. A value too
// large for 32 bits fails too.
bool read_number(std::string_view text, std::uint32_t& value) {
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end && !text.empty();
}

// Cuts at the first slash, so "2/4" gives part 2 of 4, while "1/2/3" fails because "2/3" is no
// number. The fields are written before the range is checked, so after an error the options are
// not to be used.
std::string read_shard(std::string_view text, SweepOptions& options) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || !read_number(text.substr(0, slash), options.shard) ||
        !read_number(text.substr(slash + 1), options.shards) || options.shards == 0 ||
        options.shard == 0 || options.shard > options.shards)
        return "--shard takes K/N, with 1 <= K <= N";
    return {};
}

std::string read_jobs(std::string_view text, SweepOptions& options) {
    std::uint32_t jobs = 0;
    constexpr std::uint32_t MAX_JOBS = 1024;
    // Zero is refused because in the options it stands for the default, the processors. The limit
    // is also spelled out in the message, which has to change with it.
    if (!read_number(text, jobs) || jobs == 0 || jobs > MAX_JOBS)
        return "--jobs takes a number from 1 to 1024";
    options.jobs = jobs;
    return {};
}

// An option that takes a value: its name, and whether `arg` is it, as "--name VALUE",
// "--name=VALUE" or, for a short one, "-x VALUE".
struct ValueOption {
    const char* name;
    const char* short_name;
    std::string (*take)(std::string_view value, SweepOptions& options);
};

constexpr ValueOption VALUE_OPTIONS[] = {
    {"--config", "-c",
     [](std::string_view v, SweepOptions& o) {
         o.config = v;
         return std::string();
     }},
    {"--report", nullptr,
     [](std::string_view v, SweepOptions& o) {
         o.report = v;
         return std::string();
     }},
    {"--shard", nullptr, read_shard},
    {"--jobs", "-j", read_jobs},
};

// Names are compared whole, so "--list=yes" is no flag here and ends as an unknown option.
bool set_flag(std::string_view arg, SweepOptions& options) {
    if (arg == "--list") {
        options.list = true;
    } else if (arg == "--report-all") {
        options.report_all = true;
    } else if (arg == "--quiet" || arg == "-q") {
        options.quiet = true;
    } else if (arg == "--cross-file-systems") {
        options.cross_file_systems = true;
    } else if (arg == "--help") {
        options.help = true;
    } else if (arg == "--version") {
        options.version = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string read_sweep_options(std::span<const std::string> args, SweepOptions& options) {
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as trees, and so does everything after "--", even
        // with a dash in front.
        if (options_end || arg == "-" || !arg.starts_with("-")) {
            options.trees.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (set_flag(arg, options)) continue;
        const ValueOption* option = nullptr;
        std::string_view value;
        bool has_value = false;
        for (const ValueOption& o : VALUE_OPTIONS) {
            std::string_view name = o.name;
            if (arg == name || (o.short_name && arg == o.short_name)) {
                option = &o;
            } else if (arg.starts_with(name) && arg.size() > name.size() &&
                       arg[name.size()] == '=') {
                option = &o;
                // For "--jobs=4" the name has 6 characters, position 6 holds the '=' and the value
                // is "4". "-j4" matches neither form and is unknown.
                value = std::string_view(arg).substr(name.size() + 1);
                has_value = true;
            }
            if (option) break;
        }
        if (!option) return "unknown option '" + arg + "'";
        // The next argument is taken whatever it looks like: "--report --list" names a report
        // called "--list". "--report=" has a value already, an empty one, and takes nothing more.
        if (!has_value) {
            if (i + 1 >= args.size()) return std::string(option->name) + " needs a value";
            value = args[++i];
        }
        std::string error = option->take(value, options);
        if (!error.empty()) return error;
    }
    // Help and version need neither a configuration nor a tree, but a bad option anywhere among
    // the arguments has already returned its error.
    if (options.help || options.version) return {};
    if (options.config.empty()) return "no configuration given (-c CONFIG)";
    if (options.trees.empty()) return "no tree given";
    return {};
}
