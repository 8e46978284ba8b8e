// The option loop and the path splitting on any arguments: the arguments are the
// input's parts between NUL bytes, the first byte says whether NIXBILL_CFG is set. The
// loop must stop exactly at the first unknown switch letter and keep each option's
// last value; split_path must give back parts that make up the path again.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/dos_path.h"
#include "run/options.h"
#include "session/exit_codes.h"

namespace {

constexpr std::size_t MAX_ARGUMENTS = 32;

void check_split(const std::string& path) {
    SplitPath parts = split_path(path);
    require(parts.drive + parts.directory + parts.name + parts.extension == path,
            "split_path lost or added characters");
    require(parts.name.find_first_of("\\/") == std::string::npos &&
                parts.extension.find_first_of("\\/") == std::string::npos,
            "a separator after the directory part");
    require(parts.extension.empty() || parts.extension[0] == '.', "an extension without its dot");
    require(wildcard_match("*.*", parts.name + parts.extension), "*.* does not match every name");
}

// The options as the rules give them, worked out without the loop.
int expected_options(const std::vector<std::string>& args, RunOptions& expected) {
    for (const std::string& arg : args) {
        char letter = arg.size() >= 2 ? upper_case(arg[1]) : '\0';
        std::string value = arg.size() > 2 ? arg.substr(2) : std::string();
        if (letter == 'C') {
            expected.config_path = value;
        } else if (letter == 'P') {
            // What a value names is a question of the file system, answered in the
            // options' own tests; here only the loop's rules are checked.
            expected.scan_dir = scan_directory_of(value);
        } else if (letter == 'L') {
            expected.list_path = value;
        } else if (letter == 'F' || letter == 'M') {
            expected.operand_path = value;
            expected.add_mode = letter == 'F';
        } else if (letter == 'A') {
            expected.archive_path = value;
        } else {
            return EXIT_UNKNOWN_PARAMETER;
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    bool from_environment = data[0] & 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> args;
    while (!rest.empty() && args.size() < MAX_ARGUMENTS) {
        std::size_t nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    RunOptions options;
    if (from_environment) options.config_path = "ENV.CFG";
    RunOptions expected = options;

    bool usage = usage_requested(args, options);
    require(usage == (args.empty() ? !from_environment : args[0].size() >= 2 && args[0][1] == '?'),
            "the usage rule");
    int code = read_options(args, options);
    require(code == expected_options(args, expected), "the loop stopped at another argument");
    if (code == 0) {
        require(options.config_path == expected.config_path &&
                    options.scan_dir == expected.scan_dir &&
                    options.list_path == expected.list_path &&
                    options.operand_path == expected.operand_path &&
                    options.add_mode == expected.add_mode &&
                    options.archive_path == expected.archive_path,
                "an option does not hold its last value");
    }
    for (const std::string& arg : args) {
        check_split(arg);
        require(
            wildcard_match(upper_case(arg), arg) || arg.find_first_of("*?") != std::string::npos,
            "a name without wildcards does not match itself");
    }
    return 0;
}
