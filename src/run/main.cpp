/*
 * Passes the arguments, without the program name, to the run.
 */
#include <string>
#include <vector>

#include "run/run.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    run_nixbill(args);
}
