// nixbill-db, the database tool: lists, checks, changes and exchanges ads databases (and
// allow databases, which have the same format) with the conventions of a Unix tool:
// subcommands, --help and --version, results on standard output, messages on standard
// error, exit status 0, 1 or 2, and no session log. Every change goes through the same
// lock-and-replace protocol as nixbill -F and -M.
#pragma once

#include <string>
#include <vector>

enum ToolStatus : int {
    TOOL_OK = 0,
    TOOL_NOT_FOUND = 1,  // a record to remove is not there, or a check found something
    TOOL_FAILED = 2,     // a usage error, or a file that cannot be read or written
};

// Runs one command from the tool's arguments (without the program's name); its status.
int database_tool(const std::vector<std::string>& args);

// The whole run: the command, standard output written out, and the process ended with
// the status. Never returns.
[[noreturn]] void run_database_tool(const std::vector<std::string>& args);

// The run of a process that has not even the memory to take its arguments: the message,
// written without the heap, and TOOL_FAILED.
[[noreturn]] void run_database_tool_without_memory();
