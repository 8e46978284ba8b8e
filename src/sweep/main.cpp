/*
 * Hands the platform's own form of the command line to start_program, with both sweep runs.
 */
#include "session/program_start.h"
#include "sweep/sweep.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    start_program(argc, argv, run_sweep, run_sweep_without_memory);
}
#else
int main(int argc, char** argv) {
    start_program(argc, argv, run_sweep, run_sweep_without_memory);
}
#endif
