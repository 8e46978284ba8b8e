// Every change that the database tool makes, run once for every call of every platform
// service that can fail, with that call failing (and, in a second round, every later
// call of the service as well), until a run no longer reaches the fault. After each run,
// whatever the fault: the database is the old one or the new one, byte for byte; the
// status is 0 with the new one and 2 with the old one, after a message that says why;
// nothing is left beside the database; the files it was given are only read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "dbtool/database_tool.h"
#include "platform/platform.h"
#include "reliability/reliability_support.h"

namespace {

const std::string AD_ONE = ordinary_text(11, 1700);
const std::string AD_TWO = ordinary_text(12, 260);
const std::vector<Fingerprint> MASTER = {
    fingerprint_of(AD_ONE), {0x80000000u, 10}, {0x00000001u, 20}, {0x00000001u, 20}};
const std::string TEXT = "# from a friend\n12345678 30\nFFFFFFFF 40\n00000001 20\n";

struct ToolOperation {
    const char* name;
    std::vector<std::string> args;
    std::string master;      // the database before; empty: none
    std::string new_master;  // the database the operation writes
};

std::vector<ToolOperation> operations() {
    std::string damaged = database_image(MASTER, 5, "");  // its count claims one record more
    return {
        {"add",
         {"add", "ads.db", "one.ad", "two.ad"},
         database_image(MASTER),
         rebuilt_database({MASTER[0], MASTER[1], MASTER[2], fingerprint_of(AD_TWO)})},
        {"add to a new database",
         {"add", "ads.db", "two.ad"},
         "",
         database_image({fingerprint_of(AD_TWO)})},
        {"remove files",
         {"remove", "ads.db", "one.ad"},
         database_image(MASTER),
         rebuilt_database({MASTER[1], MASTER[2]})},
        {"remove records",
         {"remove", "ads.db", "--record", "80000000:10", "1:20"},
         database_image(MASTER),
         rebuilt_database({MASTER[0]})},
        {"check --repair", {"check", "--repair", "ads.db"}, damaged, rebuilt_database(MASTER)},
        {"import",
         {"import", "ads.db", "friend.txt"},
         database_image(MASTER),
         rebuilt_database({MASTER[0], MASTER[1], MASTER[2], {0x12345678u, 30}, {0xFFFFFFFFu, 40}})},
    };
}

void build(const TempDir& dir, const ToolOperation& op) {
    if (!op.master.empty()) dir.write("ads.db", op.master);
    dir.write("one.ad", AD_ONE);
    dir.write("two.ad", AD_TWO);
    dir.write("friend.txt", TEXT);
}

std::vector<std::string> names_in(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    return names;
}

void check(const TempDir& dir, const ToolOperation& op, const RunResult& r, bool reached,
           bool single_fault) {
    ASSERT_TRUE(r.code == 0 || r.code == 2) << "the run crashed (" << r.code << ")\n" << r.errors;
    bool exists = dir.exists("ads.db");
    std::string master = exists ? dir.read("ads.db") : std::string();
    bool is_new = exists && master == op.new_master;
    bool is_old = op.master.empty() ? !exists : exists && master == op.master;
    EXPECT_TRUE(is_new || is_old) << "the database is neither the old nor the new one";
    if (r.code == 0) {
        EXPECT_TRUE(is_new) << "a run that succeeded left the old database";
    } else {
        EXPECT_TRUE(is_old) << "a run that failed changed the database";
        EXPECT_TRUE(r.errors.starts_with("nixbill-db: ")) << "a failure without its message";
    }
    if (!reached) {
        EXPECT_EQ(r.code, 0) << r.errors;
    }
    EXPECT_EQ(dir.read("one.ad"), AD_ONE);
    EXPECT_EQ(dir.read("two.ad"), AD_TWO);
    EXPECT_EQ(dir.read("friend.txt"), TEXT);
    if (single_fault) {
        for (const std::string& name : names_in(dir)) {
            EXPECT_EQ(name.find(".nixbill-"), std::string::npos) << name << " left behind";
        }
    }
}

class ToolFaultInjection : public ::testing::TestWithParam<bool> {};

TEST_P(ToolFaultInjection, EveryChangeSurvivesEveryFailingCall) {
    bool persistent = GetParam();
    long runs = 0;
    long reached_points = 0;
    for (const ToolOperation& op : operations()) {
        for (const Injection& injection : fault_injections()) {
            for (long nth = 1;; ++nth) {
                TempDir dir;
                build(dir, op);
                SharedReport report;
                ReportingFaultPlatform fault(report.get());
                fault.fail(injection.service, nth, persistent);
                fault.disk_full_on_write(injection.disk_full);
                fault.skip_waits(true);
                std::fflush(nullptr);
                RunResult r = run_db_tool_in_child([&] {
                    if (chdir(dir.path().c_str()) != 0) _exit(126);
                    use_platform(fault);
                    run_database_tool(op.args);
                });
                ++runs;
                bool reached = report.get()->reached;
                reached_points += reached;
                SCOPED_TRACE(std::string(op.name) + ", " + injection.name + " call " +
                             std::to_string(nth) + (persistent ? " and on" : "") + " fails");
                check(dir, op, r, reached, !persistent);
                if (HasFailure() || !reached) break;
            }
            if (HasFailure()) return;
        }
    }
    std::cout << "database tool fault injection ("
              << (persistent ? "from the Nth call on" : "the Nth call") << "): " << reached_points
              << " injection points tried in " << runs << " runs\n";
}

INSTANTIATE_TEST_SUITE_P(Once, ToolFaultInjection, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(FromThenOn, ToolFaultInjection, ::testing::Values(true));

}  // namespace
