// The scan with workers against the scan on the run's thread alone, over thousands of
// files (more than the workers' window holds) with ads planted at random, files that
// share one inode, and faults aimed at random files: the console, the exit code, the
// session log, the list file, the stored copies and what is left of the upload must be
// the same, byte for byte. And how many workers NIXBILL_THREADS and the processors give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "detect/examination_pipeline.h"
#include "support/fault_platform.h"
#include "support/scan_fixture.h"

namespace {

const std::vector<std::vector<std::string>> SETS = {
    {"BBS", "SysOp", "Node", "baud", "Call"},
    {"FidoNet", "Echo", "Mail", "Point", "Zone", "Net"},
    {"Dragon", "Lair", "door", "games", "nightly"},
};
const std::vector<std::string> WORDS = {"the",   "file",   "program", "version", "ZIP",
                                        "DOS",   "upload", "Node",    "baud",    "Mail",
                                        "night", "games",  "read",    "Call",    "Echo"};

struct UploadFile {
    std::string name;
    std::string bytes;
};

// A world of `files` upload files from one seed: mostly small texts (some holding a
// whole keyword set), files of 3 to 32 KiB (some recorded, some only of a recorded
// size), files too large to read, excluded names, and ads with a second name.
struct World {
    std::vector<UploadFile> files;
    std::vector<Fingerprint> records;
    std::vector<std::pair<std::string, std::string>> links;  // second name, first name
};

// cppcheck-suppress constParameter
std::string text_of(std::mt19937& random, std::size_t size) {
    std::string text;
    while (text.size() < size) {
        text += WORDS[random() % WORDS.size()];
        text += random() % 9 == 0 ? "\r\n" : " ";
    }
    text.resize(size);
    return text;
}

World make_world(unsigned seed, int files) {
    std::mt19937 random(seed);
    World w;
    std::set<std::string> names;
    for (int i = 0; i < files; ++i) {
        std::string name;
        do {
            const char* extension = random() % 50 == 0 ? ".DIZ" : random() % 2 ? ".TXT" : ".dat";
            name = "F" + std::to_string(random() % 1000000) + extension;
        } while (!names.insert(name).second);
        auto kind = random() % 100;
        std::string bytes;
        if (kind < 65) {
            bytes = text_of(random, 100 + random() % 2900);
            if (random() % 100 == 0) {
                for (const std::string& keyword : SETS[random() % SETS.size()])
                    bytes += " " + keyword;
            }
        } else if (kind < 92) {
            bytes = text_of(random, 3073 + random() % 29000);
        } else {
            bytes = text_of(random, 32769 + random() % 8000);
        }
        Fingerprint print = fingerprint_of(bytes);
        if (random() % 100 == 0) w.records.push_back(print);
        if (random() % 15 == 0) w.records.push_back({print.crc ^ 1u, print.size});
        if (random() % 700 == 0) w.links.push_back({"L" + name, name});
        w.files.push_back({name, std::move(bytes)});
    }
    return w;
}

void build(const ScanFixture& f, const World& w) {
    std::vector<std::string> lines = {"LOG_FILE nixbill.log", "ADS_DB ads.db",
                                      "STORAGE_DIR store\\",  "CRC_DISP S",
                                      "KEYWORD_DISP S",       "EXCLUDE *.DIZ"};
    for (const std::vector<std::string>& set : SETS) {
        std::string line = "KEYWORDS ";
        for (const std::string& keyword : set)
            line += keyword + (&keyword == &set.back() ? "" : ",");
        lines.push_back(line);
    }
    f.configure(lines);
    f.database(w.records);
    f.dir.make_dir(STORE_DIR);
    for (const UploadFile& file : w.files)
        f.upload(file.name, file.bytes);
    for (const auto& [second, first] : w.links)
        ASSERT_EQ(link(f.upload_path(first).c_str(), f.upload_path(second).c_str()), 0);
}

// Everything a caller of a run can look at afterwards.
struct Seen {
    int code = -1;
    std::string output;
    std::string log;
    std::string list;
    std::vector<std::string> upload;
    std::map<std::string, std::string> stored;
};

Seen look(const ScanFixture& f, const RunResult& r, bool listing) {
    Seen s{r.code, r.output, session_log_body(f.dir.read(LOG_NAME)), "", f.names_in(UPLOAD_DIR),
           {}};
    if (listing && f.dir.exists("list.txt")) s.list = f.dir.read("list.txt");
    for (const std::string& name : f.names_in(STORE_DIR))
        s.stored[name] = f.dir.read(std::string(STORE_DIR) + "/" + name);
    return s;
}

// A fault aimed at the files named in `targets`: every call of the service on them fails,
// whichever thread makes it and in whatever order.
struct Aim {
    // cppcheck-suppress unusedStructMember
    Service service;
    // cppcheck-suppress unusedStructMember
    std::set<std::string> targets;
};

Seen scan(const World& w, const std::optional<Aim>& aim, bool listing, const std::string& threads) {
    ScanFixture f;
    build(f, w);
    FaultPlatform faults;
    if (aim) {
        std::set<std::string> targets = aim->targets;
        faults.fail(aim->service, 1, true, [targets](std::string_view path) {
            std::size_t at = path.find_last_of('/');
            return targets.count(std::string(path.substr(at + 1))) != 0;
        });
    }
    std::vector<std::string> args = {"-Pupload\\"};
    if (listing) args.push_back("-Llist.txt");
    RunResult r = f.run_on(faults, args, {{"NIXBILL_THREADS", threads}});
    return look(f, r, listing);
}

void expect_same(const Seen& alone, const Seen& workers) {
    EXPECT_EQ(workers.code, alone.code);
    EXPECT_EQ(workers.output, alone.output);
    EXPECT_EQ(workers.log, alone.log);
    EXPECT_EQ(workers.list, alone.list);
    EXPECT_EQ(workers.upload, alone.upload);
    EXPECT_EQ(workers.stored, alone.stored);
}

// Files of the world picked at random, of at least `min_size` bytes.
std::set<std::string> pick(const World& w, unsigned seed, std::size_t count, std::size_t min_size) {
    std::mt19937 random(seed);
    std::set<std::string> picked;
    for (std::size_t tries = 0; picked.size() < count && tries < 100000; ++tries) {
        const UploadFile& file = w.files[random() % w.files.size()];
        if (file.bytes.size() >= min_size) picked.insert(file.name);
    }
    return picked;
}

constexpr int FILES = 5000;

TEST(ParallelScan, ThousandsOfFilesGiveWhatTheRunsThreadAloneGives) {
    struct Case {
        const char* name;
        unsigned seed;
        bool listing;
        std::vector<std::string> threads;
    } const cases[] = {
        {"storing and deleting", 1, false, {"2", "8"}},
        {"listing", 2, true, {"8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w = make_world(c.seed, FILES);
        Seen alone = scan(w, std::nullopt, c.listing, "1");
        EXPECT_EQ(alone.code, c.listing ? 1 : 0) << alone.output.substr(alone.output.size() - 300);
        for (const std::string& threads : c.threads) {
            SCOPED_TRACE(threads + " workers");
            expect_same(alone, scan(w, std::nullopt, c.listing, threads));
        }
    }
}

TEST(ParallelScan, FaultsAimedAtRandomFilesGiveWhatTheRunsThreadAloneGives) {
    // Faults on files above the keyword test's size let the scan go on; one on a small
    // file stops it there with 200.
    struct Case {
        const char* name;
        Service service;
        std::size_t targets;
        std::size_t min_size;
        bool listing;
    } const cases[] = {
        {"opens fail", Service::OPEN, 60, 3073, false},
        {"reads fail", Service::READ, 80, 0, false},
        {"files held by others", Service::TAKE_SHARING, 60, 3073, true},
        {"deletions fail", Service::REMOVE_EXAMINED, 400, 0, false},
        {"a small file held by another stops the scan", Service::TAKE_SHARING, 1, 0, false},
    };
    unsigned seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w = make_world(++seed, FILES);
        Aim aim{c.service, pick(w, seed, c.targets, c.min_size)};
        Seen alone = scan(w, aim, c.listing, "1");
        expect_same(alone, scan(w, aim, c.listing, "8"));
    }
}

// Answers the plan's two questions as a test says.
class PlanPlatform : public FaultPlatform {
public:
    PlanPlatform(std::optional<std::string> threads, unsigned processors)
        : threads_(std::move(threads)), processors_(processors) {}
    std::optional<std::string> environment(std::string_view name) override {
        return name == THREADS_VARIABLE ? threads_ : std::nullopt;
    }
    unsigned processor_count() override { return processors_; }

private:
    std::optional<std::string> threads_;
    unsigned processors_;
};

TEST(ParallelScan, NixbillThreadsOrTheProcessorsGiveTheWorkers) {
    constexpr std::size_t TINY = PARALLEL_SCAN_FILES - 1;
    constexpr std::size_t LARGE = PARALLEL_SCAN_FILES;
    struct Case {
        const char* name;
        std::optional<std::string> threads;
        unsigned processors;
        std::size_t tiny_workers;
        std::size_t large_workers;
    } const cases[] = {
        {"unset: the processors, for a large directory", std::nullopt, 6, 0, 6},
        {"unset, one processor: the run's thread", std::nullopt, 1, 0, 0},
        {"unset, more processors than pay", std::nullopt, 96, 0, DEFAULT_SCAN_WORKERS},
        {"0: the run's thread", "0", 6, 0, 0},
        {"1: the run's thread", "1", 6, 0, 0},
        {"2: two, for every directory", "2", 6, 2, 2},
        {"more than the processors", "12", 6, 12, 12},
        {"beyond the limit", "100000", 6, MAX_SCAN_WORKERS, MAX_SCAN_WORKERS},
        {"empty: as unset", "", 6, 0, 6},
        {"not a number: as unset", "four", 6, 0, 6},
        {"a number and more: as unset", "4 ", 6, 0, 6},
        {"negative: as unset", "-2", 6, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanPlatform p(c.threads, c.processors);
        use_platform(p);
        WorkerPlan plan = plan_scan_workers();
        use_platform(host_platform());
        EXPECT_EQ(scan_workers_for(plan, TINY), c.tiny_workers);
        EXPECT_EQ(scan_workers_for(plan, LARGE), c.large_workers);
    }
}

}  // namespace
