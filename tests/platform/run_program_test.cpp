// The platform's service that runs a program: the arguments reach it exactly as given
// (no shell, no wildcards, Windows' quoting undone by the C runtime), its environment
// is the one given, its input is empty, its output captured or dropped, its exit status
// told; a bare name is found only through the PATH given, never in the current folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

ProgramResult run(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                  bool capture = true, int* rc = nullptr) {
    ProgramCall call;
    call.arguments = {PRINT_ARGUMENTS};
    call.arguments.insert(call.arguments.end(), arguments.begin(), arguments.end());
    call.environment = std::move(environment);
    call.capture_output = capture;
    ProgramResult result;
    int status = host_platform().run_program(call, result);
    if (rc) *rc = status;
    EXPECT_EQ(status, 0);
    return result;
}

std::string without_cr(std::string s) {
    std::erase(s, '\r');
    return s;
}

TEST(RunProgram, ArgumentsArriveExactlyAsGiven) {
    const std::vector<std::string> hostile = {
        "*",
        "-r",
        "@x",
        "!x",
        "a b",
        "",
        "\"quoted\"",
        "back\\slash",
        "trailing\\",
        "two\\\\\"q",
        "$HOME",
        "`id`",
        "; rm -rf /",
        "tab\there",
        "%PATH%",
#ifndef _WIN32
        // Windows' C runtime gives main() its arguments in the ANSI code page.
        "ümlaut",
#endif
    };
    std::vector<std::string> arguments = {"args"};
    arguments.insert(arguments.end(), hostile.begin(), hostile.end());
    ProgramResult r = run(arguments);
    std::string expected;
    for (const std::string& a : hostile)
        expected += "[" + a + "]\n";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_cr(r.output), expected);
}

TEST(RunProgram, TheEnvironmentIsTheOneGiven) {
    EXPECT_EQ(without_cr(run({"env", "NIXBILL_GIVEN"}, {"NIXBILL_GIVEN=yes"}).output), "yes\n");
    EXPECT_EQ(without_cr(run({"env", "NIXBILL_NOT_GIVEN"}, {"NIXBILL_GIVEN=yes"}).output),
              "(none)\n");
}

TEST(RunProgram, InputIsEmptyAndOutputCapturedOrDropped) {
    EXPECT_EQ(without_cr(run({"stdin"}).output), "0\n");
    EXPECT_EQ(run({"args", "dropped"}, {}, false).output, "");
    // More than the limit: kept to it, and the program is not held up by a full pipe.
    ProgramResult flood = run({"flood", "300000"});
    EXPECT_TRUE(flood.exited);
    EXPECT_EQ(flood.output.size(), 64u * 1024);
}

TEST(RunProgram, TellsTheExitStatus) {
    ProgramResult r = run({"exit", "3"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
}

TEST(RunProgram, ABareNameIsFoundOnlyThroughThePathGiven) {
    std::string path = PRINT_ARGUMENTS;
    std::size_t slash = path.find_last_of("/\\");
    std::string folder = path.substr(0, slash);
    std::string name = path.substr(slash + 1);
#ifdef _WIN32
    const char separator = ';';
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
#else
    const char separator = ':';
#endif
    ProgramCall call;
    call.arguments = {name, "args", "found"};
    call.capture_output = true;
    ProgramResult result;
    // Not asked to search: not found, even where it lies in the PATH.
    call.environment = {"PATH=" + folder};
    EXPECT_EQ(host_platform().run_program(call, result), -1);
    EXPECT_EQ(host_platform().last_error(), PlatformError::NOT_FOUND);
    call.search_path = true;
    ASSERT_EQ(host_platform().run_program(call, result), 0);
    EXPECT_EQ(without_cr(result.output), "[found]\n");
    // A PATH of relative folders (the current one among them) finds nothing.
    call.environment = {"PATH=." + std::string(1, separator) + std::string(1, separator) +
                        "relative"};
    EXPECT_EQ(host_platform().run_program(call, result), -1);
    EXPECT_EQ(host_platform().last_error(), PlatformError::NOT_FOUND);
    // No such program.
    call.arguments = {folder + "/no-such-program", "x"};
    call.search_path = false;
    EXPECT_EQ(host_platform().run_program(call, result), -1);
    EXPECT_FALSE(result.exited);
}

#ifndef _WIN32
TEST(RunProgram, InheritsNoHandle) {
    TempDir dir;
    int leaked = ::open(dir.file("held").c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC
    ASSERT_GE(leaked, 0);
    EXPECT_EQ(without_cr(run({"fds"}).output), "0\n");
    ::close(leaked);
}
#endif

}  // namespace
