// The run sequence seen from outside: banner, usage, options, configuration messages,
// session log and exit report, on the exact bytes of standard output.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/run.h"
#include "session/exit_codes.h"
#include "support/fault_platform.h"
#include "support/run_program.h"
#include "support/scan_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::string KEYWORDS_LINE = "KEYWORDS one,two,three,four,five\r\n";

// A working directory with a configuration, an empty database and an upload folder.
class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration holds its own keywords, so it stays out of every scanned folder.
        dir.make_dir("etc");
        dir.write("etc/nixbill.cfg",
                  "LOG_FILE etc/nixbill.log\r\nADS_DB etc/ads.db\r\n" + KEYWORDS_LINE);
        dir.write("etc/ads.db", database_image({}));
        dir.write("c.txt", "c");
        dir.make_dir("up");
        dir.write("up/a.txt", "a");
        dir.write("up/b.txt", "b");
    }
    RunResult run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
        // The elapsed time is 0 however slow the start (a second boundary may fall inside).
        return without_elapsed_time(run_program(args, dir.path(), env));
    }
    std::string log() const { return dir.read("etc/nixbill.log"); }

    TempDir dir;
};

// The progress lines of the files, in order, and the totals of a scan that found no ad.
std::string progress(const std::vector<std::string>& names) {
    std::string out;
    int n = 0;
    for (const std::string& name : names)
        out += checking(++n, name);
    return out + totals(static_cast<int>(names.size()), 0);
}

}  // namespace

TEST_F(RunTest, UsageWithoutArgumentsOrConfiguration) {
    RunResult r = run({});
    EXPECT_EQ(r.output, banner() + USAGE_OUTPUT + exit_report(99));
    EXPECT_EQ(r.code, 99);
}

TEST_F(RunTest, QuestionMarkFirstShowsUsageWhateverFollows) {
    for (const char* first : {"-?", "/?", "x?"}) {
        RunResult r = run({first, "-Q", "-Cetc/nixbill.cfg"});
        EXPECT_EQ(r.output, banner() + USAGE_OUTPUT + exit_report(99)) << first;
        EXPECT_EQ(r.code, 99);
    }
    EXPECT_FALSE(dir.exists("etc/nixbill.log"));
}

TEST_F(RunTest, UnknownParameterEndsTheRunBeforeAnyFileIsRead) {
    const std::string unknown =
        banner() + "ERROR: Unknown command line parameter.\n" + exit_report(101);
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"-Cetc/nixbill.cfg", "-?"},
                                               {"-Cetc/nixbill.cfg", "-Pup\\", "-X"},
                                               {"-"},
                                               {"?"},
                                               {""}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.output, unknown) << args.back();
        EXPECT_EQ(r.code, 101);
    }
    EXPECT_FALSE(dir.exists("etc/nixbill.log"));
}

// Without any path (no -C, NIXBILL_CFG not set) a line below the message says where one
// is named, since its quotes hold nothing; a path, even an empty one, is shown alone.
TEST_F(RunTest, ConfigurationNotFoundShowsThePathUpperCased) {
    const std::string unnamed = "       Neither -C nor NIXBILL_CFG names a configuration file.\n";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string shown;
        std::string reason;
    } const cases[] = {
        {{"/cmissing.cfg"}, {}, "MISSING.CFG", ""},
        {{"-Cetc/nixbill.cfg", "-Csub/other.cfg"}, {}, "SUB/OTHER.CFG", ""},
        {{"-C"}, {}, "", ""},
        {{"-Lx.lst"}, {{"NIXBILL_CFG", ""}}, "", ""},
        {{"-Lx.lst"}, {}, "", unnamed},  // no configuration path at all
    };
    for (const Case& c : cases) {
        RunResult r = run(c.args, c.env);
        EXPECT_EQ(r.output, banner() + "ERROR: Configuration file '" + c.shown + "' not found.\n" +
                                c.reason + exit_report(102))
            << c.args.back();
        EXPECT_EQ(r.code, 102);
    }
}

TEST_F(RunTest, EnvironmentNamesTheConfigurationAndNoArgumentScansTheCurrentDirectory) {
    RunResult r = run({}, {{"NIXBILL_CFG", "etc/nixbill.cfg"}});
    EXPECT_EQ(r.output, banner() + progress({"C.TXT"}) + exit_report(0));
    EXPECT_EQ(r.code, 0);
    // -C wins over the environment.
    r = run({"-Cmissing.cfg"}, {{"NIXBILL_CFG", "etc/nixbill.cfg"}});
    EXPECT_EQ(r.code, 102);
}

TEST_F(RunTest, ScanDirectoryFollowsTheDriveAndDirectoryOfP) {
    struct Case {
        std::string arg;
        std::string logged;
        int files;
    } const cases[] = {
        {"-Pup\\", "'UP\\'", 2},
        {"-Pup/whatever.txt", "'UP/'", 2},
        {"-Pup", "'UP/'", 2},  // an existing directory, though its separator is missing
        {"-Pup/..", "'UP/../'", 1},
        {"-Pup/a.txt", "'UP/'", 2},  // a name is dropped
        {"-P", "current directory", 1},
#ifdef _WIN32
        // A drive means that drive; alone, its current directory (here the run's).
        {"-P" + dir.path().substr(0, 2), "'" + dir.path().substr(0, 2) + "'", 1},
        {"-P" + dir.path() + "/UP/", "'" + dir.path() + "/UP/'", 2},
#else
        // A drive is dropped on Linux.
        {"-PD:", "'D:'", 1},
        {"-PX:" + dir.path() + "/UP/", "'X:" + dir.path() + "/UP/'", 2},
#endif
    };
    for (const Case& c : cases) {
        std::remove(dir.file("etc/nixbill.log").c_str());
        RunResult r = run({"-Cetc/nixbill.cfg", c.arg});
        EXPECT_EQ(r.code, 0) << c.arg;
        EXPECT_NE(r.output.find(totals(c.files, 0)), std::string::npos) << c.arg << r.output;
        // The logged directory is upper-cased, as every path the operations get.
        std::string shown = c.logged;
        for (char& ch : shown)
            ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
        std::string expected = c.logged == "current directory"
                                   ? "   Processing current directory for BBS ads...\r\n"
                                   : "   Processing " + shown + " for BBS ads...\r\n";
        EXPECT_NE(log().find(expected), std::string::npos) << c.arg << log();
    }
}

// -P whose last part only case twins match, none of them spelled so, one at least a
// directory, names a directory, only not which one: a directory that cannot be read
// (116), never its parent, whose files would be taken for the upload's. Twins that are
// all files are a name, dropped as ever; an exact spelling wins over its twins.
#ifndef _WIN32
// Linux only: names that differ only in case are different files.
TEST(RunOptions, PNamingCaseTwinsOfADirectoryNeverScansTheParent) {
    const std::string ad = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> directories;
        std::vector<std::string> files;
        int code;
        bool ad_kept;  // the ad beside the twins, in the current directory
    } const cases[] = {
        {"two directories", {"CASE", "Case"}, {}, EXIT_DIRECTORY_UNREADABLE, true},
        {"a directory and a file", {"CASE"}, {"Case"}, EXIT_DIRECTORY_UNREADABLE, true},
        {"two files", {}, {"CASE", "Case"}, EXIT_OK, false},
        {"one of them spelled so", {"CASE", "case"}, {}, EXIT_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure({"ADS_DB ads.db", "KEYWORDS BBS,SysOp,Node,baud,Call"});
        f.database({});
        f.dir.write("ad.txt", ad);
        for (const std::string& d : c.directories)
            f.dir.make_dir(d);
        for (const std::string& name : c.files)
            f.dir.write(name, "twin");

        RunResult r = f.run({"-Pcase"});

        EXPECT_EQ(r.code, c.code) << r.output;
        if (c.code == EXIT_DIRECTORY_UNREADABLE) {
            EXPECT_EQ(r.output, run_output("ERROR: Unable to read directory 'CASE/'.\n", c.code));
        }
        EXPECT_EQ(f.dir.exists("ad.txt"), c.ad_kept);
    }
}
#endif

TEST_F(RunTest, TheLastOfAddAndMergeDecidesAndListAndDirectoryDoNotMatter) {
    RunResult merge = run({"-Cetc/nixbill.cfg", "-Fup/a.txt", "-Mother.db", "-Lx.lst", "-Pup\\"});
    EXPECT_NE(merge.output.find("      ERROR: Unable to open BBS ads database file(s).\n"),
              std::string::npos)
        << merge.output;
    EXPECT_EQ(merge.code, 114);
    RunResult add = run({"-Cetc/nixbill.cfg", "-Mother.db", "-Fup/a.txt", "-Lx.lst"});
    EXPECT_NE(add.output.find("   Processing BBS ad file 'UP/A.TXT'...\n"), std::string::npos);
    EXPECT_EQ(add.code, 0);
    EXPECT_FALSE(dir.exists("x.lst"));
    EXPECT_FALSE(dir.exists("X.LST"));
}

TEST_F(RunTest, EmptyListPathMeansNoListFile) {
    RunResult r = run({"-Cetc/nixbill.cfg", "-Pup\\", "-L"});
    EXPECT_EQ(r.output, banner() + progress({"A.TXT", "B.TXT"}) + exit_report(0));
}

TEST_F(RunTest, ConsoleShowsTheVersionSuffixInItsCharacterSet) {
    RunResult r = run({}, {{"LC_ALL", "C.UTF-8"}});
    EXPECT_TRUE(r.output.starts_with(
        "\nNIXBILL - BBS Ads Detection and Removal System - Version 0.93\xC3\x9F\n\n"));
    EXPECT_NE(r.output.find("\nNIXBILL 0.93\xC3\x9F\nNIXBILL ran un"), std::string::npos);
}

#ifndef _WIN32
// Linux only: a flock(2) lock holds the log; windows_scan_test.cpp holds it with CreateFile
// sharing.
TEST_F(RunTest, LogHeldByAnotherProcessGivesThreeAttemptsThen111) {
    int fd = open(dir.file("etc/nixbill.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    auto start = std::chrono::steady_clock::now();
    RunResult r = run({"-Cetc/nixbill.cfg", "-Pup\\"});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    // The message alone: a held log is what it was written for.
    EXPECT_EQ(r.output,
              run_output("ERROR: Unable to open/lock log file 'ETC/NIXBILL.LOG'.\n", 111));
    EXPECT_EQ(r.code, 111);
    EXPECT_GE(seconds, 2.5) << "a second's wait after each of the three attempts";
    EXPECT_EQ(log(), "") << "nothing is written to a log that another run holds";
}

// A log that cannot be opened for another cause than another run's hold gets a line with
// that cause below the message; a permission denied ends the attempts at once, since no
// wait brings permission, while other causes keep the three attempts.
TEST_F(RunTest, LogThatCannotBeCreatedSaysWhyIn111) {
    const std::string message = "ERROR: Unable to open/lock log file 'ETC/LOGS/NIXBILL.LOG'.\n";
    const std::string reason = "       The log file cannot be created or written: ";
    dir.write("etc/nixbill.cfg",
              "LOG_FILE etc/logs/nixbill.log\r\nADS_DB etc/ads.db\r\n" + KEYWORDS_LINE);

    // Its directory does not exist (yet).
    RunResult missing = run({"-Cetc/nixbill.cfg", "-Pup\\"});
    EXPECT_EQ(
        missing.output,
        run_output(message + reason + "its directory does not exist, or it is no file.\n", 111));
    EXPECT_EQ(missing.code, 111);

    // Its directory may not be written by the user (a log a root run made, or a
    // directory never given to the board's user). Root is stopped by no permission, so
    // the run is made by nobody then.
    if (!can_run_unprivileged()) return;
    dir.make_dir("etc/logs");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.file("etc").c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.file("etc/logs").c_str(), 0555), 0);
    auto start = std::chrono::steady_clock::now();
    RunResult denied =
        run_program({"-Cetc/nixbill.cfg", "-Pup\\"}, dir.path(), {}, run_unprivileged);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(without_elapsed_time(denied.output),
              run_output(message + reason + "permission denied.\n", 111));
    EXPECT_EQ(denied.code, 111);
    EXPECT_LT(seconds, 2.0) << "no second's wait after an attempt that permission stopped";
    EXPECT_FALSE(dir.exists("etc/logs/nixbill.log"));
}
#endif

// Said once, however many files failed to close: here the list and the log both do.
#ifndef _WIN32
// Linux only: the run is forked onto a platform whose close fails.
TEST_F(RunTest, FailureToCloseAllFilesEndsWith100) {
    for (bool with_list : {false, true}) {
        SCOPED_TRACE(with_list ? "with a list file" : "without a list file");
        // A run that crosses a second boundary (a slow, sanitized build) shows 1 sec.
        RunResult r = without_elapsed_time(run_in_child([&] {
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            static FaultPlatform fault;
            fault.fail(Service::CLOSE, 1, true);
            use_platform(fault);
            std::vector<std::string> args = {"-Cetc/nixbill.cfg", "-Pup\\"};
            if (with_list) args.push_back("-Llist.txt");
            run_nixbill(args);
        }));
        const std::string message =
            "\nERROR: Could not close all open files; potential data loss.\n";
        std::string ending = totals(2, 0) + message;
        EXPECT_NE(r.output.find(ending + "\nNIXBILL "), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(message), r.output.rfind(message)) << "printed once";
        EXPECT_TRUE(r.output.ends_with(
            "NIXBILL ran unsuccessfully.  Elapsed time: 0 sec.  Exit code: 100\n"));
        EXPECT_EQ(r.code, 100);
    }
}
#endif

// The conventions of a Unix tool, as the first argument: they touch no file.
TEST_F(RunTest, HelpAndVersionPrintAndSucceed) {
    RunResult help = run({"--help", "-Cetc/nixbill.cfg"});
    EXPECT_EQ(help.output, USAGE_OUTPUT);
    EXPECT_EQ(help.code, 0);
    RunResult version = run({"--version"});
    EXPECT_EQ(version.output, std::string("nixbill 0.93") + VERSION_SUFFIX_SHOWN + "\n");
    EXPECT_EQ(version.code, 0);
    RunResult utf8 = run({"--version"}, {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(utf8.output, "nixbill 0.93\xC3\x9F\n");
    EXPECT_FALSE(dir.exists("etc/nixbill.log"));
    // Anywhere else it is an unknown option, as it always was.
    EXPECT_EQ(run({"-Cetc/nixbill.cfg", "--help"}).code, 101);
}
