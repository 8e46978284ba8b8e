#include <new>
#include <string>
#include <vector>

#include "run/run.h"
#include "session/memory_reserve.h"

int main(int argc, char** argv) {
    // Without the reserve, not even the exception that reports the lack can be thrown.
    if (!hold_memory_reserve()) run_without_memory();
    std::vector<std::string> args;
    try {
        args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    } catch (const std::bad_alloc&) {
        run_without_memory();
    }
    run_nixbill(args);
}
