// The run sequence: one run of the program from its arguments to its exit code.
#pragma once

#include <string>
#include <vector>

// Performs one run and ends the process through finish_run; never returns.
[[noreturn]] void run_nixbill(const std::vector<std::string>& args);

// The run of a process that has not even the memory to take its arguments: the banner,
// the message and the exit report with EXIT_NO_MEMORY.
[[noreturn]] void run_without_memory();
