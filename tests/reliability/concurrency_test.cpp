// Real processes sharing the master, the scanned databases and the session log: many
// adders at once lose no record, readers share, a scan meeting an update sees either a
// whole database or the held master's 114, and a held log ends a run with 111.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"
#include "session/exit_codes.h"
#include "support/held_lock.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ADDERS = 24;
constexpr int MAX_ATTEMPTS_PER_ADDER = 2000;

struct AddersResult {
    int retries = 0;
    bool all_done = false;
};

// One process of a crowd that updates the master at once: nixbill or the database tool,
// its arguments, and the status with which it says that it found the master held.
struct Updater {
    bool db_tool;
    std::vector<std::string> args;
    int busy_code;
};

Updater nixbill_add(const std::string& file) {
    return {false, {"-Cnixbill.cfg", "-F" + file}, EXIT_DATABASE_OPEN_FAILED};
}

// Every updater runs again while it finds the master held, until it has done its work.
AddersResult run_all_at_once(const ScanFixture& f, const std::vector<Updater>& updaters) {
    std::map<pid_t, std::size_t> running;  // pid -> updater
    std::vector<int> attempts(updaters.size(), 0);
    auto start = [&](std::size_t u) {
        ++attempts[u];
        const Updater& up = updaters[u];
        pid_t pid = up.db_tool ? start_db_tool(up.args, f.dir.path())
                               : start_program(up.args, f.dir.path());
        running[pid] = u;
    };
    for (std::size_t u = 0; u < updaters.size(); ++u)
        start(u);
    AddersResult result;
    while (!running.empty()) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto it = running.find(pid);
        if (it == running.end()) continue;
        std::size_t u = it->second;
        running.erase(it);
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code == updaters[u].busy_code && attempts[u] < MAX_ATTEMPTS_PER_ADDER) {
            ++result.retries;
            start(u);
        } else {
            EXPECT_EQ(code, EXIT_OK) << updaters[u].args[0] << " " << updaters[u].args[1]
                                     << " after " << attempts[u] << " attempts";
        }
    }
    result.all_done = !::testing::Test::HasFailure();
    return result;
}

AddersResult add_all_at_once(const ScanFixture& f, int adders) {
    std::vector<Updater> updaters;
    for (int i = 0; i < adders; ++i)
        updaters.push_back(nixbill_add("ad" + std::to_string(i) + ".txt"));
    return run_all_at_once(f, updaters);
}

void check_concurrent_adds(bool master_exists) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db"});
    std::vector<Fingerprint> expected = {{0x11111111u, 11}, {0xEEEEEEEEu, 22}};
    if (master_exists) {
        f.database(expected);
    } else {
        expected.clear();
    }
    for (int i = 0; i < ADDERS; ++i) {
        std::string ad = ordinary_text(100 + i, 700 + i);
        f.dir.write("ad" + std::to_string(i) + ".txt", ad);
        expected.push_back(fingerprint_of(ad));
    }
    AddersResult r = add_all_at_once(f, ADDERS);
    EXPECT_EQ(f.dir.read("ads.db"), rebuilt_database(expected)) << "a record was lost";
    for (const std::string& name : f.names_in("")) {
        EXPECT_FALSE(name.starts_with(".nixbill-")) << name << " left behind";
    }
    std::cout << ADDERS << " concurrent adds "
              << (master_exists ? "to a master" : "to a new master") << ": "
              << (r.all_done ? ADDERS : 0) << " recorded, nothing lost, after " << r.retries
              << " runs again on 114\n";
}

TEST(Concurrency, TwoDozenAddersAtOnceLoseNoRecord) {
    check_concurrent_adds(true);
}

TEST(Concurrency, TwoDozenAddersStartingANewMasterLoseNoRecord) {
    check_concurrent_adds(false);
}

// nixbill -F, the tool's add of several files, and the tool's removes by file and by
// record, all at once on one master: every record added is there and every record
// removed is gone.
TEST(Concurrency, NixbillAndTheDatabaseToolUpdatingAtOnceLoseNothing) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db"});
    constexpr int OLD = 10;
    constexpr int NIXBILL_ADDERS = 12;
    constexpr int TOOL_ADDERS = 6;
    constexpr int TOOL_BUSY = 2;
    std::vector<Fingerprint> master = {{0x11111111u, 11}, {0xEEEEEEEEu, 22}};
    std::vector<Fingerprint> expected = master;
    std::vector<Updater> updaters;
    for (int i = 0; i < OLD; ++i) {
        std::string name = "old" + std::to_string(i) + ".txt";
        std::string ad = ordinary_text(400 + i, 500 + static_cast<std::size_t>(i));
        f.dir.write(name, ad);
        Fingerprint print = fingerprint_of(ad);
        master.push_back(print);
        char record[32];
        std::snprintf(record, sizeof record, "%08X:%u", print.crc, print.size);
        updaters.push_back(
            i % 2 == 0 ? Updater{true, {"remove", "ads.db", name}, TOOL_BUSY}
                       : Updater{true, {"remove", "ads.db", "--record", record}, TOOL_BUSY});
    }
    f.database(master);
    for (int i = 0; i < NIXBILL_ADDERS; ++i) {
        std::string name = "ad" + std::to_string(i) + ".txt";
        std::string ad = ordinary_text(100 + i, 700 + static_cast<std::size_t>(i));
        f.dir.write(name, ad);
        expected.push_back(fingerprint_of(ad));
        updaters.push_back(nixbill_add(name));
    }
    for (int i = 0; i < TOOL_ADDERS; ++i) {
        Updater adder{true, {"add", "ads.db"}, TOOL_BUSY};
        for (const char* part : {"a", "b"}) {
            std::string name = "tool" + std::to_string(i) + part + ".txt";
            std::string ad = ordinary_text(200 + 2 * i + (*part == 'b'), 800);
            f.dir.write(name, ad);
            expected.push_back(fingerprint_of(ad));
            adder.args.push_back(name);
        }
        updaters.push_back(adder);
    }
    AddersResult r = run_all_at_once(f, updaters);
    EXPECT_EQ(f.dir.read("ads.db"), rebuilt_database(expected)) << "a record was lost or kept";
    for (const std::string& name : f.names_in("")) {
        EXPECT_FALSE(name.starts_with(".nixbill-")) << name << " left behind";
    }
    std::cout << updaters.size() << " updates by nixbill and nixbill-db at once: "
              << (r.all_done ? "all done" : "not all done") << ", nothing lost, after " << r.retries
              << " runs again on a held master\n";
}

const std::string AD = ordinary_text(1, 1800);

// Each scan has its own upload directory, so that both have an ad to delete.
void scan_world(const ScanFixture& f) {
    f.configure({"ADS_DB ads.db"});
    f.database({fingerprint_of(AD), {0x22222222u, 5}});
    for (const char* dir : {"up1", "up2"}) {
        f.dir.make_dir(dir);
        f.dir.write(std::string(dir) + "/AD.TXT", AD);
        f.dir.write(std::string(dir) + "/NOTES.TXT", ordinary_text(2));
    }
}

TEST(Concurrency, TwoScansShareTheDatabase) {
    ScanFixture f;
    scan_world(f);
    // A third reader holds the database all along, as a scan does while it loads it.
    HeldLock reader(f.dir.file("ads.db"), LOCK_SH);
    pid_t first = start_program({"-Cnixbill.cfg", "-Pup1\\"}, f.dir.path());
    pid_t second = start_program({"-Cnixbill.cfg", "-Pup2\\"}, f.dir.path());
    EXPECT_EQ(wait_program(first), EXIT_OK);
    EXPECT_EQ(wait_program(second), EXIT_OK);
    EXPECT_FALSE(f.dir.exists("up1/AD.TXT"));
    EXPECT_FALSE(f.dir.exists("up2/AD.TXT"));
    EXPECT_TRUE(f.dir.exists("up1/NOTES.TXT") && f.dir.exists("up2/NOTES.TXT"));
}

TEST(Concurrency, AScanFindsTheMasterHeldByAnUpdateAndEndsWith114) {
    ScanFixture f;
    scan_world(f);
    HeldLock update(f.dir.file("ads.db"), LOCK_EX);
    RunResult r = f.run({"-Pup1\\"});
    EXPECT_EQ(r.output, run_output("ERROR: Unable to open BBS ads database file.\n", 114));
    EXPECT_EQ(r.code, EXIT_DATABASE_OPEN_FAILED);
    EXPECT_TRUE(f.dir.exists("up1/AD.TXT"));
}

// Scans with a list file run over and over while adds rewrite the master: each scan
// either finds the master held (114) or loads a whole database, which records the ad
// it lists (1); a torn database would end with 120 or miss the ad (0).
TEST(Concurrency, ScansMeetingUpdatesSeeAWholeDatabaseOr114) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db"});
    std::vector<Fingerprint> records;
    for (std::uint32_t i = 0; i < 40000; ++i)
        records.push_back({i * 7919u + 3, 50 + i % 900});
    records.push_back(fingerprint_of(AD));
    f.database(records);
    f.dir.make_dir("up");
    f.dir.write("up/AD.TXT", AD);
    constexpr int UPDATES = 40;
    for (int i = 0; i < UPDATES; ++i)
        f.dir.write("new" + std::to_string(i) + ".txt", ordinary_text(300 + i));

    pid_t updater = fork();
    ASSERT_GE(updater, 0);
    if (updater == 0) {
        // Runs every add until it is through, as a sysop's script would.
        for (int i = 0; i < UPDATES; ++i) {
            int code;
            do {
                code = wait_program(start_program(
                    {"-Cnixbill.cfg", "-Fnew" + std::to_string(i) + ".txt"}, f.dir.path()));
            } while (code == EXIT_DATABASE_OPEN_FAILED);
            if (code != EXIT_OK) _exit(1);
        }
        _exit(0);
    }
    std::map<int, int> codes;
    for (;;) {
        int code =
            wait_program(start_program({"-Cnixbill.cfg", "-Pup\\", "-Llist.txt"}, f.dir.path()));
        ++codes[code];
        EXPECT_TRUE(code == EXIT_ADS_LISTED || code == EXIT_DATABASE_OPEN_FAILED)
            << "scan ended with " << code;
        if (HasFailure()) break;
        int status = 0;
        if (waitpid(updater, &status, WNOHANG) == updater) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an add failed";
            updater = -1;
            break;
        }
    }
    if (updater > 0) {
        kill(updater, SIGKILL);
        wait_program(updater);
    }
    EXPECT_TRUE(f.dir.exists("up/AD.TXT")) << "a scan with a list file deletes nothing";
    std::cout << "scans during " << UPDATES << " adds: " << codes[EXIT_ADS_LISTED]
              << " loaded a whole database, " << codes[EXIT_DATABASE_OPEN_FAILED]
              << " met the held master (114)\n";
}

TEST(Concurrency, ASecondRunSharingTheLogEndsWith111AfterThreeAttempts) {
    ScanFixture f;
    scan_world(f);
    f.configure({"ADS_DB ads.db", "LOG_FILE nixbill.log"});
    f.dir.write("nixbill.log", "");
    // The first run is an upload script holding the log through flock(1).
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // A group of its own, so that the sleep under it ends with it.
        setpgid(0, 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execlp("flock", "flock", "-x", f.dir.file("nixbill.log").c_str(), "sleep", "30", nullptr);
        _exit(127);
    }
    setpgid(holder, holder);  // either side may come first
    // Until flock(1) has the lock, a shared lock of the test's own can be had.
    for (int i = 0; i < 500; ++i) {
        int fd = open(f.dir.file("nixbill.log").c_str(), O_RDONLY);
        bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
        close(fd);
        if (!free) break;
        usleep(10000);
    }
    auto start = Clock::now();
    RunResult r = f.run({"-Pup1\\"});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    kill(-holder, SIGKILL);
    wait_program(holder);
    EXPECT_EQ(r.output, run_output("ERROR: Unable to open/lock log file 'NIXBILL.LOG'.\n", 111));
    EXPECT_EQ(r.code, EXIT_LOG_OPEN_FAILED);
    EXPECT_GE(seconds, 2.5) << "three attempts, a second apart";
    EXPECT_TRUE(f.dir.exists("up1/AD.TXT")) << "nothing is scanned without the log";
    EXPECT_EQ(f.dir.read("nixbill.log"), "");
}

}  // namespace
