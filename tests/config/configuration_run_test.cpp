// The configuration as a run sees it: the built program's exact output and exit code for
// each configuration error, where the path comes from, sharing with other programs, and
// the session log that the configuration names.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/scan_fixture.h"
#include "support/temp_dir.h"

namespace {

using ::testing::AnyOf;
using ::testing::Eq;

// The %s is filled in by not_found, not by printf; the other message has no placeholder and is
// compared as it stands.
constexpr const char* CONFIG_NOT_FOUND = "ERROR: Configuration file '%s' not found.\n";
constexpr const char* DATABASE_NOT_OPENED = "ERROR: Unable to open BBS ads database file.\n";

// Puts the path into the message exactly as given, so a caller passes it in the upper case that
// the program prints. An empty path leaves just the two quotes: not_found("") gives "Configuration
// file '' not found."
std::string not_found(const std::string& shown) {
    std::string text = CONFIG_NOT_FOUND;
    return text.replace(text.find("%s"), 2, shown);
}

// Builds one set of distinct keywords: keyword_line(3) gives "KEYWORDS w1,w2,w3" and a newline.
// The tests rely on 5 being accepted, 4 being too few and 11 too many.
std::string keyword_line(int keywords) {
    std::string line = "KEYWORDS ";
    for (int i = 1; i <= keywords; ++i)
        line += (i > 1 ? ",w" : "w") + std::to_string(i);
    return line + "\n";
}

// Each line is a valid set of five keywords, so keyword_lines(101) can only fail on the number of
// sets, not on the size of one.
std::string keyword_lines(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += keyword_line(5);
    return text;
}

// The whole output of a run that ends with `code` after `body`.
void expect_run_output(const RunResult& result, const std::string& body, int code) {
    EXPECT_EQ(result.code, code);
    // The elapsed time differs from run to run and is taken out first; everything else must match
    // to the byte, so an extra or missing line fails too.
    EXPECT_EQ(without_elapsed_time(result.output), banner() + body + exit_report(code));
}

// Names keep the case they have on disk, which the log tests depend on. The set makes the
// comparison independent of the order in which the directory is read.
std::set<std::string> names_in(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        names.insert(e.path().filename().string());
    }
    return names;
}

#ifndef _WIN32
// Another program holding a file with flock(1), the way an upload script would, until
// the holder is destroyed.
class FlockHolder {
public:
    // Starts flock(1) in a child process and returns once the lock has been seen from outside, so
    // a program run next meets a file that is already held. The pipe is the child's leash: nothing
    // is written to it, and closing its write end is what ends the child.
    FlockHolder(const std::string& path, bool exclusive) {
        int fds[2];
        // With O_CLOEXEC both pipe ends close when the child executes flock, while the copy that
        // dup2 puts on standard input stays open. If the child kept a write end of its own, cat
        // would never see the end of its input and the destructor would hang.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[0], STDIN_FILENO);
            // -o: the lock stays with flock(1) itself; cat only waits for its input to end.
            execlp("flock", "flock", exclusive ? "-x" : "-s", "-o", path.c_str(), "cat",
                   static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit leaves without running the exit handlers or
            // flushing the buffers that the fork copied from the test process.
            _exit(127);
        }
        close(fds[0]);
        release_ = fds[1];
        wait_until_held(path);
    }
    ~FlockHolder() {
        // The order matters: closing the write end lets cat finish, then flock ends and its lock
        // goes with it. Waiting first would block for good. Once waitpid returns, the file is free
        // for the next holder.
        close(release_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // A copy would close the same descriptor and wait for the same process a second time.
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;

private:
    static void wait_until_held(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // An exclusive request fails against a shared lock as well as an exclusive one, so one
        // probe serves both kinds of holder. Success means that nobody holds the file yet; 500
        // tries with 10 ms between them bound the wait to about five seconds.
        for (int i = 0; i < 500 && flock(fd, LOCK_EX | LOCK_NB) == 0; ++i) {
            // The probe's own lock must go before the sleep, or it would keep out the very holder
            // being waited for.
            flock(fd, LOCK_UN);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(fd);
    }

    pid_t pid_ = -1;
    int release_ = -1;
};

#endif

// One run and its expected end. The message is only the part between the banner and the exit
// report, which expect_run_output adds itself.
struct MessageCase {
    const char* name;
    std::string config;  // written to nix.cfg unless empty
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
    int code;
};

TEST(ConfigurationRun, EachErrorPrintsItsMessageAndEndsWithItsCode) {
    // The database named here is never created, so a configuration that is accepted shows itself
    // by ending with 114 instead of a configuration error.
    const std::string good = "ADS_DB none.db\n" + keyword_line(5);
    // Several cases sit right at a limit. In the long line, "a,b,c,d," is 8 characters and 121
    // more make 129, one above the 128 allowed, while the count of five keywords stays valid.
    const MessageCase cases[] = {
        {"missing file, path upper-cased in the message",
         "",
         {"-Cc:\\Cfg\\Missing.cfg"},
         {},
         not_found("C:\\CFG\\MISSING.CFG"),
         102},
        {"empty -C", "", {"-C"}, {}, not_found(""), 102},
        {"no configuration path at all",
         "",
         {"-P"},
         {},
         not_found("") + "       Neither -C nor NIXBILL_CFG names a configuration file.\n",
         102},
        {"NIXBILL_CFG names a missing file",
         "",
         {},
         {{"NIXBILL_CFG", "gone/Nix.cfg"}},
         not_found("GONE/NIX.CFG"),
         102},
        {"too many keywords",
         good + keyword_line(11),
         {"-Cnix.cfg"},
         {},
         "ERROR: Excessive number of keywords in keyword set.\n",
         103},
        {"too few keywords",
         keyword_line(4),
         {"-Cnix.cfg"},
         {},
         "ERROR: Insufficient number of keywords in keyword set.\n",
         104},
        {"too many sets",
         keyword_lines(101),
         {"-Cnix.cfg"},
         {},
         "ERROR: Excessive number of keywords sets.\n",
         105},
        {"set line too long",
         "KEYWORDS a,b,c,d," + std::string(121, 'e') + "\n",
         {"-Cnix.cfg"},
         {},
         "ERROR: Keyword set line too long (> 128 char).\n",
         106},
        {"NIXBILL_CFG is read when there is no -C",
         keyword_line(4),
         {},
         {{"NIXBILL_CFG", "nix.cfg"}},
         "ERROR: Insufficient number of keywords in keyword set.\n",
         104},
        {"NIXBILL_CFG with other options",
         keyword_line(4),
         {"-P"},
         {{"NIXBILL_CFG", "nix.cfg"}},
         "ERROR: Insufficient number of keywords in keyword set.\n",
         104},
        {"-C wins over NIXBILL_CFG",
         keyword_line(11),
         {"-Cnix.cfg"},
         {{"NIXBILL_CFG", "other.cfg"}},
         "ERROR: Excessive number of keywords in keyword set.\n",
         103},
        {"a valid configuration goes on to the operation",
         good,
         {"-Cnix.cfg"},
         {},
         DATABASE_NOT_OPENED,
         114},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.config.empty()) dir.write("nix.cfg", c.config);
        // A decoy with four keywords: reading it would end with 104. The case where -C wins
        // expects 103 from nix.cfg, so the code tells which of the two files was used.
        dir.write("other.cfg", keyword_line(4));
        expect_run_output(run_program(c.args, dir.path(), c.env), c.message, c.code);
    }
}

// The keys that extend the keyword test: a refused line names its key and why, and
// ends the run with 107 before any file is read; good ones go on to the operation.
TEST(ConfigurationRun, ARefusedKeywordSettingNamesItsKeyAndEndsWith107) {
    const std::string good = "ADS_DB none.db\n" + keyword_line(5);
    // Some of these files hold nothing but the bad line and still expect 107, so the refusal comes
    // ahead of any complaint about missing keyword sets. The size 32768 in the last case is the
    // largest accepted value.
    const MessageCase cases[] = {
        {"a size above the check limit",
         good + "KEYWORD_SIZE 40000\n",
         {"-Cnix.cfg"},
         {},
         "ERROR: Invalid KEYWORD_SIZE line in configuration file: the size must be a number "
         "from 0 to 32768.\n",
         107},
        {"another form",
         "KEYWORD_FORM ansi\n",
         {"-Cnix.cfg"},
         {},
         "ERROR: Invalid KEYWORD_FORM line in configuration file: the form must be BYTES or "
         "TEXT.\n",
         107},
        {"another case rule",
         "KEYWORD_CASE upper\n",
         {"-Cnix.cfg"},
         {},
         "ERROR: Invalid KEYWORD_CASE line in configuration file: the case must be EXACT or "
         "IGNORE.\n",
         107},
        {"an at-least set needing more keywords than it has",
         good + "KEYWORDS_AT_LEAST 4 bbs,telnet,sysop\n",
         {"-Cnix.cfg"},
         {},
         "ERROR: Invalid KEYWORDS_AT_LEAST line in configuration file: the count must be from 2 "
         "to the number of keywords.\n",
         107},
        {"an unclosed pattern",
         "KEYWORDS_AT_LEAST 2 bbs,{*.*:#\n",
         {"-Cnix.cfg"},
         {},
         "ERROR: Invalid KEYWORDS_AT_LEAST line in configuration file: a pattern is one or more "
         "characters in braces, without braces.\n",
         107},
        {"every new key with a good value goes on to the operation",
         good + "KEYWORD_SIZE 32768\nKEYWORD_FORM TEXT\nKEYWORD_CASE IGNORE\n"
                "KEYWORDS_AT_LEAST 2 bbs,{telnet~*.*}\n",
         {"-Cnix.cfg"},
         {},
         DATABASE_NOT_OPENED,
         114},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("nix.cfg", c.config);
        expect_run_output(run_program(c.args, dir.path(), c.env), c.message, c.code);
    }
}

#ifndef _WIN32
// Linux only: a forked flock(1) holder; windows_scan_test.cpp holds the configuration with
// CreateFile sharing.
TEST(ConfigurationRun, AFileThatAnotherProgramHoldsIsNotFoundOnlyWhenItExcludesReaders) {
    TempDir dir;
    // Four keywords make the two outcomes distinct: 104 proves that the file was opened and
    // parsed, 102 that it could not be opened.
    dir.write("nix.cfg", keyword_line(4));
    {
        // The block ends this holder's life, and with it the exclusive lock, before the shared one
        // below is requested.
        FlockHolder writer(dir.file("nix.cfg"), true);
        expect_run_output(run_program({"-Cnix.cfg"}, dir.path()), not_found("NIX.CFG"), 102);
    }
    {
        FlockHolder reader(dir.file("nix.cfg"), false);
        expect_run_output(run_program({"-Cnix.cfg"}, dir.path()),
                          "ERROR: Insufficient number of keywords in keyword set.\n", 104);
    }
}
#endif

// The header's date and time are local time at the start of the run.
std::string local_stamp(std::time_t when) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &when);
#else
    localtime_r(&when, &tm);
#endif
    char text[32];
    // Gives 14 characters, such as "03-07-24 09:05", the length that expect_session_header cuts
    // out of the line.
    std::strftime(text, sizeof text, "%m-%d-%y %H:%M", &tm);
    return text;
}

// Checks one header line (CR LF included) and that its stamp lies in [before, after].
void expect_session_header(const std::string& line, std::time_t before, std::time_t after) {
    // The parts add up to 81: 17 for the title, 14 for the stamp, 2 for the space and the joint,
    // 46 for the rule and 2 for CR LF. Stopping here on another size keeps substr below from
    // throwing on a short line.
    ASSERT_EQ(line.size(), 81u) << line;
    EXPECT_EQ(line.substr(0, 17), "NIXBILL Session: ");
    std::string stamp = line.substr(17, 14);
    // The minute may change while the program runs, so the stamp may match either end; this holds
    // as long as the runs between the two times take less than a minute.
    EXPECT_THAT(stamp, AnyOf(Eq(local_stamp(before)), Eq(local_stamp(after))));
    EXPECT_EQ(line.substr(31, 2), " \xC3");
    EXPECT_EQ(line.substr(33, 46), std::string(46, '\xC4'));
    EXPECT_EQ(line.substr(79), "\r\n");
}

TEST(ConfiguredLog, EachRunAppendsOneHeaderToALogCreatedInLowerCase) {
    TempDir dir;
    // The missing database ends the scan before it writes anything of its own to the log.
    dir.write("nix.cfg", "LOG_FILE Session.Log\nADS_DB none.db\n" + keyword_line(5));
    std::time_t before = std::time(nullptr);
    RunResult first = run_program({"-Cnix.cfg"}, dir.path());
    RunResult second = run_program({"-Cnix.cfg"}, dir.path());
    std::time_t after = std::time(nullptr);

    expect_run_output(first, DATABASE_NOT_OPENED, 114);
    expect_run_output(second, DATABASE_NOT_OPENED, 114);
    // The configured name Session.Log appears as session.log, and the second run has added no file
    // of its own.
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"nix.cfg", "session.log"}));
    std::string log = dir.read("session.log");
    // Two headers of 81 bytes and nothing else, so neither run wrote a blank line or a message
    // between them.
    ASSERT_EQ(log.size(), 162u) << log;
    expect_session_header(log.substr(0, 81), before, after);
    expect_session_header(log.substr(81), before, after);
}

TEST(ConfiguredLog, AnExistingLogInAnyCaseIsAppendedTo) {
    TempDir dir;
    dir.write("nix.cfg", "LOG_FILE session.log\nADS_DB none.db\n" + keyword_line(5));
    // The case on disk differs from the configured name, so a program that looked only for the
    // exact name would leave a second file where file names are case-sensitive.
    dir.write("Session.LOG", "earlier\r\n");
    std::time_t before = std::time(nullptr);
    expect_run_output(run_program({"-Cnix.cfg"}, dir.path()), DATABASE_NOT_OPENED, 114);
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"Session.LOG", "nix.cfg"}));
    std::string log = dir.read("Session.LOG");
    ASSERT_EQ(log.substr(0, 9), "earlier\r\n");
    // The earlier text takes 9 bytes; all that follows must be exactly one header.
    expect_session_header(log.substr(9), before, after);
}

TEST(ConfiguredLog, NoLogWhenLogFileIsEmptied) {
    TempDir dir;
    // The later LOG_FILE line has no value and cancels the name set by the first.
    dir.write("nix.cfg", "LOG_FILE session.log\nLOG_FILE\nADS_DB none.db\n" + keyword_line(5));
    expect_run_output(run_program({"-Cnix.cfg"}, dir.path()), DATABASE_NOT_OPENED, 114);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"nix.cfg"}));
}

TEST(ConfiguredLog, NoLogWhenTheConfigurationFails) {
    TempDir dir;
    // The log is named before the faulty line, yet no file may appear: the header is written only
    // once the whole configuration is accepted. A missing database, in the tests above, comes
    // later and does leave one.
    dir.write("nix.cfg", "LOG_FILE session.log\n" + keyword_line(4));
    expect_run_output(run_program({"-Cnix.cfg"}, dir.path()),
                      "ERROR: Insufficient number of keywords in keyword set.\n", 104);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"nix.cfg"}));
}

}  // namespace
