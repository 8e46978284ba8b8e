// Runs NIXBILL as its users do and returns what they see: the exit code and the exact
// bytes of standard output.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct RunResult {
    int code = -1;
    std::string output;
    std::string errors;  // standard error, where the run captured it (the database tool's)
};

// Runs the built program in `cwd` with the arguments, in a clean environment (LC_ALL=C,
// PATH, plus `env`) and without a controlling terminal (on Windows: without a console).
// `in_child` (not on Windows) runs in the child right before the program starts, to set a limit,
// drop a privilege or take the console away. A child that root's privileges were dropped in
// runs a copy of the program that every user can reach, wherever the build tree lies.
RunResult run_program(const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env = {},
                      const std::function<void()>& in_child = {});

#ifndef _WIN32
// In a child that was forked already: replaces it by the program with a clean
// environment (LC_ALL=C, PATH, the sanitizers' settings, so that their findings fail the
// test, the test's NIXBILL_THREADS, plus `env`) and the arguments.
[[noreturn]] void exec_program(const char* program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env);

// For in_child: the program runs as the user nobody when the tests run as root (whom
// permissions do not stop), else as the user itself; false when neither can be had.
bool can_run_unprivileged();
void run_unprivileged();

// Runs `body` in a child process whose standard output is captured; the child's exit
// code is the result's code. For in-process runs on a swapped-in platform. (Windows
// has no fork: there the tests that need one are not built.)
RunResult run_in_child(const std::function<void()>& body);
#endif

// The version suffix as the program shows it to the tests: code page 437's 0xE1 in the C
// locale on Linux; "ß" in UTF-8 on Windows, where the tests give it no console of 437.
extern const char* const VERSION_SUFFIX_SHOWN;

// Runs the built database tool nixbill-db in `cwd` as run_program runs nixbill, with
// `input` as its standard input; standard output and standard error are captured apart.
RunResult run_db_tool(const std::vector<std::string>& args, const std::string& cwd,
                      std::string_view input = {});
#ifndef _WIN32
// The database tool in a forked child of the test on the platform that the test swapped
// in, both output streams captured.
RunResult run_db_tool_in_child(const std::function<void()>& body, std::string_view input = {});
#endif

// The program's banner, exit report and usage text in the C locale.
std::string banner();
std::string exit_report(int code, int elapsed = 0);
extern const char* const USAGE_OUTPUT;
