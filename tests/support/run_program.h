// Runs NIXBILL as its users do and returns what they see: the exit code and the exact
// bytes of standard output.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

struct RunResult {
    int code = -1;
    std::string output;
};

// Runs the built program in `cwd` with the arguments, in a clean environment (LC_ALL=C,
// PATH, plus `env`) and without a controlling terminal.
// `in_child` runs in the child right before the program starts, to set a limit, drop a
// privilege or take the console away.
RunResult run_program(const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env = {},
                      const std::function<void()>& in_child = {});

// For in_child: the program runs as the user nobody when the tests run as root (whom
// permissions do not stop), else as the user itself; false when neither can be had.
bool can_run_unprivileged();
void run_unprivileged();

// Runs `body` in a child process whose standard output is captured; the child's exit
// code is the result's code. For in-process runs on a swapped-in platform.
RunResult run_in_child(const std::function<void()>& body);

// The program's banner, exit report and usage text in the C locale.
std::string banner();
std::string exit_report(int code, int elapsed = 0);
extern const char* const USAGE_OUTPUT;
