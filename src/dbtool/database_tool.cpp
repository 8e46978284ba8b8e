/*
 * Turns the tool's arguments into one call of a command and passes its status back. The first
 * argument is either an option of the tool itself or a command's name; the name picks a row of a
 * table, whose option and operand limits govern how the remaining arguments are read, and whose
 * function then runs. Operand counts are checked before that call, so the functions in the table
 * index the operands without checks of their own. The outermost function prepares the process
 * first, then runs the command, flushes standard output and exits.
 */
#include "dbtool/database_tool.h"

#include <cstdlib>
#include <new>
#include <span>
#include <string_view>

#include "dbtool/reading_commands.h"
#include "dbtool/tool_output.h"
#include "dbtool/update_commands.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "session/console.h"

namespace {

constexpr const char* HELP_TEXT =
    "Usage: nixbill-db COMMAND DATABASE [ARGUMENT...]\n"
    "Lists, checks and changes NIXBILL ads databases, and allow databases, which\n"
    "have the same format.\n"
    "\n"
    "  list [--count] DB        one record a line: the CRC-32 in hexadecimal and\n"
    "                           the size in bytes; with --count, their number\n"
    "  check [--repair] DB      the signature, the count against the length,\n"
    "                           records out of order or twice; --repair rewrites\n"
    "                           the database sorted, each record once\n"
    "  add DB FILE...           records the fingerprints of the files\n"
    "  remove DB FILE...        takes the records of the files out\n"
    "  remove DB --record CRC32:SIZE...\n"
    "                           takes the records given out\n"
    "  export DB                the records as text, with a comment header\n"
    "  import DB [TEXT]         adds the records of a text in that form (standard\n"
    "                           input without TEXT or for -; the empty device,\n"
    "                           NUL or /dev/null, makes an empty database)\n"
    "\n"
    "A database that add or import is given is made when it does not exist. Every\n"
    "change holds the database exclusively and replaces it whole, sorted and each\n"
    "record once, as nixbill -F and -M do. A FILE may be a DOS wildcard pattern,\n"
    "which names every file it matches.\n"
    "\n"
    "Exit status: 0 done; 1 a record to remove was not there, or check found\n"
    "something; 2 a usage error, or a file that could not be read or written.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n";

// Declared ahead because the two structs refer to each other: a ToolCommand points to its shape,
// and a shape's call takes a ToolCommand.
struct CommandShape;

// One command line, read: the command, its operands and its options.
struct ToolCommand {
    // Null until read_command has matched the name; database_tool follows it only after
    // read_command returned TOOL_OK.
    const CommandShape* shape = nullptr;
    std::string name;
    std::vector<std::string> operands;
    bool count = false;    // list --count
    bool repair = false;   // check --repair
    bool records = false;  // remove --record
    bool help = false;
};

// Each command's own call, given the command line read.
int run_list(const ToolCommand& c) {
    return list_database(c.operands[0], c.count);
}
int run_check(const ToolCommand& c) {
    return check_database(c.operands[0], c.repair);
}
int run_add(const ToolCommand& c) {
    // The first operand is the database, the rest are the files. The table demands two operands,
    // so the rest is never empty; the span only views c.operands and must not outlive c.
    return add_files(c.operands[0], std::span<const std::string>(c.operands).subspan(1));
}
int run_remove(const ToolCommand& c) {
    std::span<const std::string> rest = std::span<const std::string>(c.operands).subspan(1);
    return c.records ? remove_records(c.operands[0], rest) : remove_files(c.operands[0], rest);
}
int run_export(const ToolCommand& c) {
    return export_database(c.operands[0]);
}
int run_import(const ToolCommand& c) {
    // A text left out is passed as an empty string, which import_text takes for standard input,
    // just as it does "-".
    return import_text(c.operands[0], c.operands.size() > 1 ? c.operands[1] : std::string());
}

// A command: its name, the one option it takes (or nullptr), at least `least` and at
// most `most` operands (0: any number), and its call.
struct CommandShape {
    const char* name;
    const char* option;
    std::size_t least;
    std::size_t most;
    int (*run)(const ToolCommand&);
};

// An option named here also needs its line in set_option, or it would be accepted without effect.
// The limits count the database: import with 1 and 2 takes "DB" or "DB TEXT" and refuses a third
// operand, while add with 2 and 0 needs "DB FILE" and has no upper limit.
constexpr CommandShape COMMANDS[] = {
    {"list", "--count", 1, 1, run_list},   {"check", "--repair", 1, 1, run_check},
    {"add", nullptr, 2, 0, run_add},       {"remove", "--record", 2, 0, run_remove},
    {"export", nullptr, 1, 1, run_export}, {"import", nullptr, 1, 2, run_import},
};

// The match is exact and minds case, so "List" is an unknown command.
const CommandShape* command_shape(std::string_view name) {
    for (const CommandShape& c : COMMANDS) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Returns the status so that a caller can print the message and leave in one statement.
int usage_error(std::string_view message) {
    tool_error(message);
    tool_error("try 'nixbill-db --help'");
    return TOOL_FAILED;
}

void set_option(ToolCommand& command, std::string_view option) {
    if (option == "--count") command.count = true;
    if (option == "--repair") command.repair = true;
    if (option == "--record") command.records = true;
}

// Options may stand anywhere after the command; "--" ends them, and "-" alone is an
// operand (standard input, for import).
int read_command(std::span<const std::string> args, ToolCommand& command) {
    // Relies on database_tool having refused an empty argument list.
    command.name = args[0];
    const CommandShape* shape = command_shape(command.name);
    if (!shape) return usage_error("unknown command '" + command.name + "'");
    command.shape = shape;
    bool options_end = false;
    for (const std::string& arg : args.subspan(1)) {
        // Tested before the options, so that after "--" even a name like "--count" is an operand:
        // "add DB -- --count" gives the operands "DB" and "--count". A second "--" is then an
        // operand too.
        if (options_end || arg == "-" || !arg.starts_with("-")) {
            command.operands.push_back(arg);
        } else if (arg == "--") {
            options_end = true;
        } else if (arg == "--help") {
            command.help = true;
        } else if (shape->option && arg == shape->option) {
            set_option(command, arg);
        } else {
            return usage_error(command.name + ": unknown option '" + arg + "'");
        }
    }
    // Help comes before the operand counts, so "add --help" works without a database. An unknown
    // option anywhere on the line still fails first, inside the loop.
    if (command.help) return TOOL_OK;
    std::size_t n = command.operands.size();
    if (n < shape->least) {
        // With "add DB" n is 1, below the least of 2, so the message asks for a file or record;
        // with plain "add" n is 0 and the database is what is missing.
        return usage_error(command.name +
                           (n == 0 ? ": no database given" : ": no file or record given"));
    }
    if (shape->most != 0 && n > shape->most)
        return usage_error(command.name + ": too many operands");
    return TOOL_OK;
}

}  // namespace

int database_tool(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("no command given");
    if (args[0] == "--help") {
        tool_print(HELP_TEXT);
        return TOOL_OK;
    }
    if (args[0] == "--version") {
        tool_print(format_text("nixbill-db %s\n", version_text().c_str()));
        return TOOL_OK;
    }
    // A command's option cannot stand before its name: "--count list DB" ends here.
    if (args[0].starts_with("-")) return usage_error("unknown option '" + args[0] + "'");
    ToolCommand command;
    if (int code = read_command(args, command); code != TOOL_OK) return code;
    if (command.help) {
        tool_print(HELP_TEXT);
        return TOOL_OK;
    }
    return command.shape->run(command);
}

void run_database_tool_without_memory() {
    Platform& os = platform();
    // The message goes straight to the platform because tool_error builds strings, which would
    // need the heap.
    os.prepare_process();
    (void)os.error_write(TOOL_NAME);
    (void)os.error_write(": out of memory\n");
    os.exit_process(TOOL_FAILED);
    // cppcheck-suppress unreachableCode
    std::abort();
}

void run_database_tool(const std::vector<std::string>& args) {
    Platform& os = platform();
    os.prepare_process();
    int code = TOOL_FAILED;
    // Unwinding to here has released what the command had allocated, which gives tool_error a
    // chance to build its message.
    try {
        code = database_tool(args);
    } catch (const std::bad_alloc&) {
        tool_error("out of memory");
        code = TOOL_FAILED;
    }
    // A result that did not reach its reader whole is no success, nor a finding.
    if (!tool_flush()) {
        // tool_error flushes again, but the failed flush has already emptied the buffer, so no
        // output is written twice.
        tool_error("standard output cannot be written");
        code = TOOL_FAILED;
    }
    (void)close_all_files();
    os.exit_process(code);
    // Not reached: exit_process ends the process; the compiler cannot see that through
    // the virtual call.
    // cppcheck-suppress unreachableCode
    std::abort();
}
