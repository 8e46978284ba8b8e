#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "session/memory_reserve.h"
#include "sweep/sweep.h"

namespace {

// Without the reserve, not even the exception that reports the lack can be thrown.
template <typename Char>
[[noreturn]] void run(int argc, Char** argv) {
    if (!hold_memory_reserve()) run_sweep_without_memory();
    std::vector<std::string> args;
    try {
        args = command_arguments(argc, argv);
    } catch (const std::bad_alloc&) {
        run_sweep_without_memory();
    }
    run_sweep(args);
}

}  // namespace

// Windows gives the whole command line only to wmain, in UTF-16; main's arguments would
// be in the ANSI code page, which cannot hold every name.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    run(argc, argv);
}
#else
int main(int argc, char** argv) {
    run(argc, argv);
}
#endif
