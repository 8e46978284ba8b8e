// What the host can do to a run besides failing a call: a file size limit, a console
// that nobody reads any more, too little memory, a fifo where a file belongs. None of
// them may kill the run in the middle of a disposal, hang it, or pass for success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "reliability/reliability_support.h"
#include "session/exit_codes.h"

namespace {

constexpr unsigned HANG_SECONDS = 30;  // a run that takes longer is hanging
// The address space of the runs that must run out of memory: enough to start (the
// program and its libraries map some 6 MiB before main; libzip, loaded only for an
// archive, is not among them), far too little for what they are given to do.
constexpr rlim_t MEMORY_LIMIT = 10 * 1024 * 1024;

void limit(int resource, rlim_t bytes) {
    rlimit r{bytes, bytes};
    if (setrlimit(resource, &r) != 0) _exit(124);
    alarm(HANG_SECONDS);
}

RunResult run_with(const ScanFixture& f, const std::vector<std::string>& args,
                   const std::function<void()>& in_child) {
    std::vector<std::string> all = {"-Cnixbill.cfg"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run_program(all, f.dir.path(), {}, in_child);
    r.output = without_elapsed_time(r.output);
    return r;
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// A file size limit fails the copy's write instead of killing the run: the partial
// copy is removed, the ad kept, and the run says so with 117.
TEST(Limits, AFileSizeLimitFailsTheCopyAndKeepsTheAd) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db", "STORAGE_DIR store/", "CRC_DISP store", "LOG_FILE nixbill.log"});
    std::string ad = ordinary_text(1, 20000);
    f.database({fingerprint_of(ad)});
    f.dir.make_dir("store");
    f.upload("big.ad", ad);

    RunResult r = run_with(f, {"-Pupload/"}, [] { limit(RLIMIT_FSIZE, 10240); });

    EXPECT_EQ(r.code, EXIT_AD_IN_PLACE) << r.output;
    EXPECT_EQ(r.output, run_output("\r   Checking file 1:  BIG.AD      \n"
                                   "      CRC match:  BIG.AD not stored\n"
                                   "      ERROR: Unable to store a copy of BIG.AD; the file is "
                                   "kept.\n\n\n   Total files checked:  1  BBS ads found:  1\n",
                                   EXIT_AD_IN_PLACE));
    EXPECT_EQ(f.dir.read("upload/big.ad"), ad);
    EXPECT_EQ(f.names_in("store"), std::vector<std::string>{});
}

// The same for the new master of an update, which is written beside the old one.
TEST(Limits, AFileSizeLimitLeavesTheOldMaster) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db"});
    std::vector<Fingerprint> records;
    for (std::uint32_t i = 0; i < 2000; ++i)
        records.push_back({i * 7 + 1, i});
    f.database(records);
    std::string master = f.dir.read("ads.db");
    f.dir.write("ad.txt", "an ad");

    RunResult r = run_with(f, {"-Fad.txt"}, [] { limit(RLIMIT_FSIZE, 10240); });

    EXPECT_EQ(r.code, EXIT_DATABASE_OPEN_FAILED) << r.output;
    EXPECT_EQ(f.dir.read("ads.db"), master);
    EXPECT_EQ(f.names_in(""), (std::vector<std::string>{"ad.txt", "ads.db", "nixbill.cfg"}));
}

// A caller that stops reading the output does not stop the work on the files.
TEST(Limits, AConsoleThatCannotBeWrittenStopsNoWork) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db", "STORAGE_DIR store/", "CRC_DISP store"});
    std::string ad = ordinary_text(1, 2000);
    f.database({fingerprint_of(ad)});
    f.dir.make_dir("store");
    f.upload("a.ad", ad);
    f.upload("b.ad", ad);

    RunResult r = run_with(f, {"-Pupload/"}, [] {
        int p[2];
        if (pipe(p) != 0) _exit(124);
        close(p[0]);  // no reader: every write gets EPIPE, or SIGPIPE if not ignored
        dup2(p[1], STDOUT_FILENO);
        close(p[1]);
    });

    EXPECT_EQ(r.code, EXIT_OK);
    EXPECT_EQ(f.names_in("upload"), std::vector<std::string>{});
    EXPECT_EQ(f.names_in("store"), (std::vector<std::string>{"bbs_ad.001", "bbs_ad.002"}));
}

// Out of memory is a code and a message, never an abort; a list file that no finished
// scan stands behind is removed.
TEST(Limits, TooLittleMemoryEndsWith110) {
    if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
    {
        SCOPED_TRACE("a scan of a large directory");
        ScanFixture f;
        f.configure({"ADS_DB ads.db", "KEYWORDS BBS,SysOp,Node,baud,Call"});
        f.database({});
        f.dir.make_dir("upload");
        for (int i = 0; i < 60000; ++i) {
            int fd = open(f.upload_path("f" + std::to_string(i)).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }

        RunResult r =
            run_with(f, {"-Pupload/", "-Llist.txt"}, [] { limit(RLIMIT_AS, MEMORY_LIMIT); });

        EXPECT_EQ(r.code, EXIT_NO_MEMORY) << r.output;
        EXPECT_EQ(r.output,
                  run_output("ERROR: Unable to allocate heap memory for the directory scan.\n",
                             EXIT_NO_MEMORY));
        EXPECT_FALSE(f.dir.exists("list.txt"));
    }
    {
        SCOPED_TRACE("a merge of a large second database");
        ScanFixture f;
        f.configure({"ADS_DB ads.db"});
        f.database({{0x10, 1}});
        std::string master = f.dir.read("ads.db");
        std::string records(8 * 2000000, '\x5A');  // two million records, 16 MB
        f.dir.write("friend.db", database_image({}, 0xFFFF, records));

        RunResult r = run_with(f, {"-Mfriend.db"}, [] { limit(RLIMIT_AS, MEMORY_LIMIT); });

        EXPECT_EQ(r.code, EXIT_NO_MEMORY) << r.output;
        EXPECT_TRUE(r.output.ends_with(
            "\n      ERROR: Unable to allocate heap memory for BBS ads database sort space.\n" +
            exit_report(EXIT_NO_MEMORY)))
            << r.output;
        EXPECT_TRUE(f.dir.read("ads.db") == master) << "the master is unchanged";
    }
}

// Distinct records far from sorted order, as a large master holds them.
std::vector<Fingerprint> many_records(std::size_t count) {
    std::vector<Fingerprint> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        records.push_back({static_cast<std::uint32_t>(i * 2654435761u),
                           static_cast<std::uint32_t>(100 + i % 30000)});
    return records;
}

// Every address-space limit from the one at which the program can be loaded at all up to
// the one at which the operation succeeds, in small steps: wherever the memory runs out
// (before the arguments are taken, while the configuration or the master is read, while
// the table is sorted or the directory listed), the run ends with 110 and its message,
// never with a signal (the C++ runtime aborts when it cannot even allocate the
// exception that reports the lack); below that range the loader alone fails (127,
// nothing printed).
TEST(Limits, EveryLimitOnTheWayUpEndsWith110OrSucceeds) {
    if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
    constexpr rlim_t COARSE_STEP = 64 * 1024;
    constexpr rlim_t FINE_STEP = 8 * 1024;
    constexpr rlim_t HIGHEST = 64 * 1024 * 1024;
    constexpr int SUCCESSES_TO_STOP = 4;
    ScanFixture f;
    f.configure({"ADS_DB ads.db", "KEYWORDS BBS,SysOp,Node,baud,Call"});
    const std::string master = database_image(many_records(65534));
    f.dir.write("ad.txt", ordinary_text(1, 900));
    f.dir.write("friend.db", database_image({{0x11, 1}}));
    for (int i = 0; i < 50; ++i)
        f.upload("f" + std::to_string(i) + ".txt", ordinary_text(i + 2));
    const std::string keyword_ad = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int success;
    } const cases[] = {
        {"an add into a master of 65,534 records", {"-Fad.txt"}, EXIT_OK},
        {"a merge into it", {"-Mfriend.db"}, EXIT_OK},
        {"a scan", {"-Pupload/", "-Llist.txt"}, EXIT_ADS_LISTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rlim_t bytes = COARSE_STEP;
        bool fine = false;     // stepping in fine steps
        bool started = false;  // a run has printed
        int successes = 0;
        while (successes < SUCCESSES_TO_STOP && bytes < HIGHEST && !HasFailure()) {
            f.dir.write("ads.db", master);
            f.upload("ad.nfo", keyword_ad);
            RunResult r = run_with(f, c.args, [bytes] { limit(RLIMIT_AS, bytes); });
            SCOPED_TRACE(std::to_string(bytes) + " bytes");
            // Until a run prints anything, the program may not have been loaded: the
            // loader gives up (127), or the kernel ends an exec it cannot complete.
            bool not_loaded = r.output.empty() && (r.code == 127 || r.code == 128 + SIGSEGV);
            if (!started && not_loaded) {
                bytes += fine ? FINE_STEP : COARSE_STEP;
                continue;
            }
            if (!fine) {
                // The range begins within the last coarse step: walked again in fine ones.
                fine = true;
                bytes = bytes > COARSE_STEP ? bytes - COARSE_STEP : bytes;
                continue;
            }
            started = true;
            if (r.code == c.success) {
                ++successes;
            } else {
                successes = 0;
                ASSERT_EQ(r.code, EXIT_NO_MEMORY) << r.output;
                EXPECT_NE(r.output.find("ERROR: Unable to allocate"), std::string::npos)
                    << r.output;
                EXPECT_TRUE(r.output.ends_with(exit_report(EXIT_NO_MEMORY))) << r.output;
                EXPECT_TRUE(f.dir.read("ads.db") == master) << "the master is unchanged";
                EXPECT_FALSE(f.dir.exists("list.txt")) << "no list without a finished scan";
            }
            bytes += FINE_STEP;
        }
        EXPECT_EQ(successes, SUCCESSES_TO_STOP) << "the operation succeeds with enough memory";
    }
}

// A fifo where a file belongs would hold the open for ever; it fails at once like a
// missing file, with that file's message and code.
TEST(Limits, AFifoWhereAFileBelongsFailsAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> config;
        std::vector<std::string> args;
        int code;
    } const cases[] = {
        {"the configuration", {"ADS_DB ads.db"}, {"-Cpipe"}, EXIT_CONFIG_NOT_FOUND},
        {"the second database of a merge",
         {"ADS_DB ads.db"},
         {"-Mpipe"},
         EXIT_DATABASE_OPEN_FAILED},
        {"the list file", {"ADS_DB ads.db"}, {"-Pupload/", "-Lpipe"}, EXIT_BAD_FILE},
        {"the master database", {"ADS_DB pipe"}, {"-Pupload/"}, EXIT_DATABASE_OPEN_FAILED},
        {"the session log",
         {"ADS_DB ads.db", "LOG_FILE pipe"},
         {"-Pupload/"},
         EXIT_LOG_OPEN_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(c.config);
        f.database({});
        f.upload("a.txt", "a");
        ASSERT_EQ(mkfifo(f.dir.file("pipe").c_str(), 0644), 0);
        std::vector<std::string> args = c.args;
        if (args[0] != "-Cpipe") args.insert(args.begin(), "-Cnixbill.cfg");

        RunResult r = run_program(args, f.dir.path(), {}, [] { alarm(HANG_SECONDS); });

        EXPECT_EQ(r.code, c.code) << r.output;
    }
}

}  // namespace
