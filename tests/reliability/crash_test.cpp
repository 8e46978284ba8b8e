// An add and a merge at the 16-bit limit of the master, killed with SIGKILL at random
// moments: whenever the process dies, the master must be the old database or the new
// one, byte for byte, never a mixture or a torn file. What a killed run leaves beside
// the master is removed by the next update that holds it.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MASTER_LIMIT = 65535;
constexpr auto TIME_PER_OPERATION = std::chrono::seconds(8);
constexpr int MAX_KILLS = 600;

// Distinct records in an order far from sorted, so that the rebuild has work to do.
std::vector<Fingerprint> scattered_records(std::size_t count, std::uint32_t seed) {
    std::vector<Fingerprint> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t crc = static_cast<std::uint32_t>((i * 2654435761u) ^ seed);
        records.push_back({crc, static_cast<std::uint32_t>(100 + i % 30000)});
    }
    return records;
}

void sleep_microseconds(long us) {
    timespec t{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0) {
    }
}

std::vector<std::string> leftover_temporaries(const ScanFixture& f) {
    std::vector<std::string> left;
    for (const std::string& name : f.names_in("")) {
        if (name.find(".nixbill-") != std::string::npos) left.push_back(name);
    }
    return left;
}

struct KillTally {
    int kills = 0;     // runs that the kill ended
    int finished = 0;  // runs that ended before their kill
    int left_old = 0;  // killed runs that left the old master
    int left_new = 0;  // killed runs that left the new one
};

KillTally kill_repeatedly(const ScanFixture& f, const std::vector<std::string>& args,
                          const std::string& old_master, const std::string& new_master,
                          std::uint32_t seed) {
    // Undisturbed runs first: they show the new master, and how long a run lasts (the
    // middle of three, so that one slow start does not put most kills after the end).
    std::vector<long> run_us;
    for (int i = 0; i < 3; ++i) {
        f.dir.write("ads.db", old_master);
        auto start = Clock::now();
        int code = wait_program(start_program(args, f.dir.path()));
        run_us.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(f.dir.read("ads.db") == new_master)
            << "an undisturbed run writes the new master";
    }
    std::sort(run_us.begin(), run_us.end());
    long typical_us = run_us[1];

    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, typical_us + typical_us / 4);
    KillTally tally;
    auto end = Clock::now() + TIME_PER_OPERATION;
    while (Clock::now() < end && tally.kills < MAX_KILLS && !::testing::Test::HasFailure()) {
        f.dir.write("ads.db", old_master);
        pid_t pid = start_program(args, f.dir.path());
        sleep_microseconds(delay(random));
        kill(pid, SIGKILL);
        int code = wait_program(pid);
        std::string master = f.dir.read("ads.db");
        bool is_old = master == old_master;
        bool is_new = master == new_master;
        EXPECT_TRUE(is_old || is_new)
            << "after exit " << code << " the master is torn: " << master.size() << " bytes";
        // Each update that got the master removed what the killed ones before it left,
        // so only the last killed run's temporary can be there.
        EXPECT_LE(leftover_temporaries(f).size(), 1u);
        if (code == 128 + SIGKILL) {
            ++tally.kills;
            tally.left_old += is_old;
            tally.left_new += is_new;
        } else {
            ++tally.finished;
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(is_new) << "a run that ended by itself wrote the new master";
        }
    }
    f.dir.write("ads.db", old_master);
    EXPECT_EQ(wait_program(start_program(args, f.dir.path())), 0);
    EXPECT_EQ(leftover_temporaries(f), std::vector<std::string>{})
        << "an update leaves nothing a killed one left";
    return tally;
}

void report(const char* operation, const KillTally& t) {
    std::cout << operation << ": " << t.kills << " kills survived (" << t.left_old
              << " left the old master, " << t.left_new << " the new one), " << t.finished
              << " runs ended before their kill\n";
}

TEST(CrashSafety, AddToAFullSizeMasterKilledAtRandomMoments) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db"});
    // 65,535 records, of which 100 repeat others: the add is accepted and rebuilds
    // the master one record smaller than the file it replaces.
    std::vector<Fingerprint> records = scattered_records(MASTER_LIMIT - 100, 0x5EED);
    records.insert(records.end(), records.begin() + 1000, records.begin() + 1100);
    ASSERT_EQ(records.size(), MASTER_LIMIT);
    std::string ad = ordinary_text(7, 5000);
    f.dir.write("newad.txt", ad);
    std::vector<Fingerprint> all = records;
    all.push_back(fingerprint_of(ad));
    KillTally t = kill_repeatedly(f, {"-Cnixbill.cfg", "-Fnewad.txt"}, database_image(records),
                                  rebuilt_database(all), 1);
    report("add to a master of 65,535 records", t);
    EXPECT_GT(t.kills, 0);
}

TEST(CrashSafety, MergeUpToTheLimitKilledAtRandomMoments) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db"});
    std::vector<Fingerprint> records = scattered_records(MASTER_LIMIT - 300, 0xC0FFEE);
    std::vector<Fingerprint> other = scattered_records(300, 0xBEEF);
    other[0] = records[0];  // one shared record, dropped in the rebuild
    f.dir.write("other.db", database_image(other));
    std::vector<Fingerprint> all = records;
    all.insert(all.end(), other.begin(), other.end());
    KillTally t = kill_repeatedly(f, {"-Cnixbill.cfg", "-Mother.db"}, database_image(records),
                                  rebuilt_database(all), 2);
    report("merge into a master of 65,235 records (65,535 with the second)", t);
    EXPECT_GT(t.kills, 0);
}

}  // namespace
