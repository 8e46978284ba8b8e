/*
 * Hands the arguments to run_database_tool, which ends the process itself.
 */
#include <string>
#include <vector>

#include "dbtool/database_tool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    run_database_tool(args);
}
