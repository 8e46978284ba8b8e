// The start that every program shares: the memory reserve first, since without it not
// even the exception that reports the lack could be thrown, then the command line in
// UTF-8. Windows gives the whole command line only to wmain, in UTF-16 (main's
// arguments would be in the ANSI code page, which cannot hold every name), so each
// program's main.cpp defines wmain there and main elsewhere, both calling this.
#pragma once

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "session/memory_reserve.h"

// A program's run and its report that memory ran out: both end the process with the
// program's exit code and never return.
using ProgramRun = void (*)(const std::vector<std::string>& args);
using ProgramWithoutMemory = void (*)();

template <typename Char>
[[noreturn]] void start_program(int argc, Char** argv, ProgramRun run,
                                ProgramWithoutMemory run_without_memory) {
    if (!hold_memory_reserve()) run_without_memory();
    std::vector<std::string> args;
    try {
        args = command_arguments(argc, argv);
    } catch (const std::bad_alloc&) {
        run_without_memory();
    }
    run(args);
    std::abort();
}
