// An add and a merge at the 16-bit limit of the master, the database tool's add, remove
// and repair of such a master, and the rewrite of a large upload archive, killed with
// SIGKILL at random moments: whenever the process dies, the file must be the old one or
// the new one, byte for byte, never a mixture or a torn file. What a killed run leaves
// beside it is removed by the next run that holds it.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/zip_archive.h"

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
    int left_old = 0;  // killed runs that left the old file
    int left_new = 0;  // killed runs that left the new one
};

// Starts the update under test in the fixture's directory.
using Starter = std::function<pid_t(const std::string& cwd)>;

Starter nixbill_run(const std::vector<std::string>& args) {
    return [args](const std::string& cwd) { return start_program(args, cwd); };
}

Starter db_tool_run(const std::vector<std::string>& args) {
    return [args](const std::string& cwd) { return start_db_tool(args, cwd); };
}

// Runs the operation over and over on the target file, written anew as `old_file`
// before each run, and kills each run at a random moment.
KillTally kill_repeatedly(const ScanFixture& f, const Starter& start, const std::string& target,
                          const std::string& old_file, const std::string& new_file,
                          std::uint32_t seed) {
    // Undisturbed runs first: they show the new file, and how long a run lasts (the
    // middle of three, so that one slow start does not put most kills after the end).
    std::vector<long> run_us;
    for (int i = 0; i < 3; ++i) {
        f.dir.write(target, old_file);
        auto started = Clock::now();
        int code = wait_program(start(f.dir.path()));
        run_us.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(f.dir.read(target) == new_file) << "an undisturbed run writes the new file";
    }
    std::sort(run_us.begin(), run_us.end());
    long typical_us = run_us[1];

    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, typical_us + typical_us / 4);
    KillTally tally;
    auto end = Clock::now() + TIME_PER_OPERATION;
    while (Clock::now() < end && tally.kills < MAX_KILLS && !::testing::Test::HasFailure()) {
        f.dir.write(target, old_file);
        pid_t pid = start(f.dir.path());
        sleep_microseconds(delay(random));
        kill(pid, SIGKILL);
        int code = wait_program(pid);
        std::string now = f.dir.read(target);
        bool is_old = now == old_file;
        bool is_new = now == new_file;
        EXPECT_TRUE(is_old || is_new)
            << "after exit " << code << " the file is torn: " << now.size() << " bytes";
        // Each run that got the file removed what the killed ones before it left,
        // so only the last killed run's temporary can be there.
        EXPECT_LE(leftover_temporaries(f).size(), 1u);
        if (code == 128 + SIGKILL) {
            ++tally.kills;
            tally.left_old += is_old;
            tally.left_new += is_new;
        } else {
            ++tally.finished;
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(is_new) << "a run that ended by itself wrote the new file";
        }
    }
    f.dir.write(target, old_file);
    EXPECT_EQ(wait_program(start(f.dir.path())), 0);
    EXPECT_EQ(leftover_temporaries(f), std::vector<std::string>{})
        << "a run leaves nothing a killed one left";
    return tally;
}

void report(const char* operation, const KillTally& t) {
    std::cout << operation << ": " << t.kills << " kills survived (" << t.left_old
              << " left the old file, " << t.left_new << " the new one), " << t.finished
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
    KillTally t = kill_repeatedly(f, nixbill_run({"-Cnixbill.cfg", "-Fnewad.txt"}), "ads.db",
                                  database_image(records), rebuilt_database(all), 1);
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
    KillTally t = kill_repeatedly(f, nixbill_run({"-Cnixbill.cfg", "-Mother.db"}), "ads.db",
                                  database_image(records), rebuilt_database(all), 2);
    report("merge into a master of 65,235 records (65,535 with the second)", t);
    EXPECT_GT(t.kills, 0);
}

// The database tool's updates at the limit: many files added in one rewrite, records
// taken out, and a damaged master repaired.
TEST(CrashSafety, ToolAddOfManyFilesKilledAtRandomMoments) {
    ScanFixture f;
    std::vector<Fingerprint> records = scattered_records(MASTER_LIMIT - 20, 0xADD);
    std::vector<Fingerprint> all = records;
    std::vector<std::string> args = {"add", "ads.db"};
    for (int i = 0; i < 20; ++i) {
        std::string name = "ad" + std::to_string(i) + ".txt";
        std::string ad = ordinary_text(200 + i, 900 + static_cast<std::size_t>(i));
        f.dir.write(name, ad);
        all.push_back(fingerprint_of(ad));
        args.push_back(name);
    }
    KillTally t = kill_repeatedly(f, db_tool_run(args), "ads.db", database_image(records),
                                  rebuilt_database(all), 3);
    report("nixbill-db add of 20 files to a master of 65,515 records", t);
    EXPECT_GT(t.kills, 0);
}

TEST(CrashSafety, ToolRemoveKilledAtRandomMoments) {
    ScanFixture f;
    std::vector<Fingerprint> records = scattered_records(MASTER_LIMIT, 0x4E4D);
    std::sort(records.begin(), records.end(), [](const Fingerprint& a, const Fingerprint& b) {
        return a.crc != b.crc ? a.crc < b.crc : a.size < b.size;
    });
    std::vector<std::string> args = {"remove", "ads.db", "--record"};
    std::vector<Fingerprint> kept;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i % 1000 == 0) {
            char operand[32];
            std::snprintf(operand, sizeof operand, "%08X:%u", records[i].crc, records[i].size);
            args.push_back(operand);
        } else {
            kept.push_back(records[i]);
        }
    }
    KillTally t = kill_repeatedly(f, db_tool_run(args), "ads.db", database_image(records),
                                  rebuilt_database(kept), 4);
    report("nixbill-db remove of 66 records from a master of 65,535", t);
    EXPECT_GT(t.kills, 0);
}

TEST(CrashSafety, ToolRepairKilledAtRandomMoments) {
    ScanFixture f;
    // 65,535 records out of order, 500 of them twice, and padding after them.
    std::vector<Fingerprint> records = scattered_records(MASTER_LIMIT - 500, 0x4E9A);
    records.insert(records.end(), records.begin(), records.begin() + 500);
    std::string damaged = database_image(records) + std::string(100, '\x1A');
    KillTally t = kill_repeatedly(f, db_tool_run({"check", "--repair", "ads.db"}), "ads.db",
                                  damaged, rebuilt_database(records), 5);
    report("nixbill-db check --repair of a master of 65,535 records", t);
    EXPECT_GT(t.kills, 0);
}

TEST(CrashSafety, ArchiveRewriteKilledAtRandomMoments) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db"});
    // The ad comes first, so that the rewrite writes every other member anew: 2,000 of
    // them, 12 MB of data that does not compress.
    std::string ad = ordinary_text(9, 700);
    f.database_of({ad});
    std::vector<ZipInput> members = {{"AD.TXT", ad}};
    std::uint32_t noise = 0x2545F491;
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(6000, ' ');
        for (char& c : bytes) {
            noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
            c = static_cast<char>(noise);
        }
        members.push_back({"dir" + std::to_string(i % 50) + "/member" + std::to_string(i), bytes});
    }
    std::string old_archive = make_zip(f.dir.path(), "UP.ZIP", members);
    ASSERT_FALSE(old_archive.empty());
    ASSERT_EQ(wait_program(start_program({"-Cnixbill.cfg", "-AUP.ZIP"}, f.dir.path())), 0);
    std::string new_archive = f.dir.read("UP.ZIP");
    ASSERT_TRUE(new_archive != old_archive);

    KillTally t = kill_repeatedly(f, nixbill_run({"-Cnixbill.cfg", "-AUP.ZIP"}), "UP.ZIP",
                                  old_archive, new_archive, 5);
    report("the rewrite of an archive of 2,001 members without its ad", t);
    EXPECT_GT(t.kills, 0);
}

// A scan deleting ads, killed at random moments: a kill between an ad's hiding and its
// unlink leaves it under its private name, and the next scan of the directory finishes
// the removal. After each kill and one undisturbed scan, the directory holds the other
// files, unchanged, and nothing else: no ad, whether under its name or hidden.
TEST(CrashSafety, ScanDeletingAdsKilledAtRandomMoments) {
    constexpr int ADS = 400;
    constexpr int OTHERS = 20;
    ScanFixture f;
    f.configure({"ADS_DB ads.db"});
    const std::string ad = ordinary_text(3, 700);
    f.database_of({ad});
    std::vector<std::string> others;
    for (int i = 0; i < OTHERS; ++i) {
        others.push_back("other" + std::to_string(i) + ".txt");
        f.upload(others.back(), ordinary_text(100 + i));
    }
    std::sort(others.begin(), others.end());
    auto upload_ads = [&] {
        for (int i = 0; i < ADS; ++i)
            f.upload("ad" + std::to_string(i) + ".txt", ad);
    };
    const std::vector<std::string> args = {"-Cnixbill.cfg", "-Pupload/"};
    upload_ads();
    auto started = Clock::now();
    ASSERT_EQ(wait_program(start_program(args, f.dir.path())), 0);
    long typical_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();

    std::mt19937 random(6);
    std::uniform_int_distribution<long> delay(0, typical_us);
    int kills = 0;
    int left_hidden = 0;  // kills that left an ad half removed
    auto end = Clock::now() + TIME_PER_OPERATION;
    while (Clock::now() < end && kills < MAX_KILLS && !::testing::Test::HasFailure()) {
        upload_ads();
        pid_t pid = start_program(args, f.dir.path());
        sleep_microseconds(delay(random));
        kill(pid, SIGKILL);
        if (wait_program(pid) != 128 + SIGKILL) continue;
        ++kills;
        std::vector<std::string> names = f.names_in(UPLOAD_DIR);
        left_hidden += std::any_of(names.begin(), names.end(), [](const std::string& n) {
            return n.starts_with(".nixbill-removing-");
        });

        EXPECT_EQ(wait_program(start_program(args, f.dir.path())), 0);
        EXPECT_EQ(f.names_in(UPLOAD_DIR), others) << "after kill " << kills;
    }
    for (int i = 0; i < OTHERS; ++i)
        EXPECT_EQ(f.dir.read("upload/other" + std::to_string(i) + ".txt"), ordinary_text(100 + i));
    std::cout << "a scan deleting " << ADS << " ads: " << kills << " kills, " << left_hidden
              << " of them between an ad's hiding and its unlink\n";
    EXPECT_GT(kills, 0);
}

}  // namespace
