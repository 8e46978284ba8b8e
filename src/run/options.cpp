#include "run/options.h"

#include "platform/dos_path.h"
#include "platform/platform.h"
#include "session/exit_codes.h"

const char* const USAGE_TEXT =
    "   Command-line syntax:\n"
    "\n"
    "   NIXBILL -Cd:\\path\\config.ext [-Pd:\\path\\] [-Ld:\\path\\list.ext]\n"
    "       [-Fd:\\path\\bbs.ad] [-Md:\\path\\database.ext]\n"
    "\n"
    "   where:\n"
    "      -C  complete path and filename of the configuration file.\n"
    "      -P  complete path to the files to be checked for BBS ads. (Optional)\n"
    "      -L  complete path and filename of the list file of ad files. (Optional)\n"
    "      -F  complete path and filename of the ad file to be added to the BBS\n"
    "          ads database. (Optional)\n"
    "      -M  complete path and filename of a second BBS ad database to be merged\n"
    "          with the master ads database. (Optional)\n"
    "\n"
    "   NIXBILL -Cd:\\path\\config.ext -Ad:\\path\\upload.zip [-Ld:\\path\\list.ext]\n"
    "\n"
    "      -A  complete path and filename of a ZIP archive whose members are\n"
    "          checked instead of the files of a directory. (Optional)";

std::string scan_directory_of(std::string_view value) {
    if (ends_with_dot_directory(value)) return with_separator(value);
    if (!ends_with_separator(value)) {
        // Twins that differ only in case, one a directory, name a directory too, only not
        // which one: the scan then finds it unreadable, and never scans the parent instead.
        PathKind kind = platform().path_kind(value);
        if (kind == PathKind::DIRECTORY || kind == PathKind::TWIN_DIRECTORIES)
            return with_separator(value);
    }
    SplitPath parts = split_path(value);
    return parts.drive + parts.directory;
}

bool usage_requested(std::span<const std::string> args, const RunOptions& options) {
    if (args.empty()) return !options.config_path.has_value();
    return args[0].size() >= 2 && args[0][1] == '?';
}

int read_options(std::span<const std::string> args, RunOptions& options) {
    for (const std::string& arg : args) {
        // The first character is not examined: "-C" and "/C" are the same option.
        char letter = arg.size() >= 2 ? upper_case(arg[1]) : '\0';
        // A bare "-C" stores an empty path, which still counts as a configuration given:
        // has_value() is then true.
        std::string value = arg.size() > 2 ? arg.substr(2) : std::string();
        switch (letter) {
            case 'C':
                options.config_path = value;
                break;
            case 'P':
                options.scan_dir = scan_directory_of(value);
                break;
            case 'L':
                options.list_path = value;
                break;
            case 'F':
                options.operand_path = value;
                options.add_mode = true;
                break;
            case 'M':
                options.operand_path = value;
                options.add_mode = false;
                break;
            case 'A':
                options.archive_path = value;
                break;
            default:
                // Options read before the unknown letter stay set. An argument shorter than two
                // characters ends here too, through the '\0' letter.
                return EXIT_UNKNOWN_PARAMETER;
        }
    }
    return 0;
}
