#include "run/run.h"
#include "session/program_start.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    start_program(argc, argv, run_nixbill, run_without_memory);
}
#else
int main(int argc, char** argv) {
    start_program(argc, argv, run_nixbill, run_without_memory);
}
#endif
