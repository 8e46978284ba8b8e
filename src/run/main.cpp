#include "platform/platform.h"
#include "run/run.h"

// Windows gives the whole command line only to wmain, in UTF-16; main's arguments would
// be in the ANSI code page, which cannot hold every name.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    run_nixbill(command_arguments(argc, argv));
}
#else
int main(int argc, char** argv) {
    run_nixbill(command_arguments(argc, argv));
}
#endif
