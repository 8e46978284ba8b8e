/*
 * Passes the command line, in wide characters on Windows, to start_program with the tool's two
 * entry functions.
 */
#include "dbtool/database_tool.h"
#include "session/program_start.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    start_program(argc, argv, run_database_tool, run_database_tool_without_memory);
}
#else
int main(int argc, char** argv) {
    start_program(argc, argv, run_database_tool, run_database_tool_without_memory);
}
#endif
