// What the reliability tests share: the rebuilt master that an update must leave, real processes
// started and ended by the test, and a fault platform that tells the test, across the fork, whether
// its fault was reached.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/fault_platform.h"
#include "support/scan_fixture.h"

// The master an add or merge must write: the records sorted by unsigned crc, then
// size, without exact duplicates.
std::string rebuilt_database(std::vector<Fingerprint> records);

// Reproducible text of the given size, different for each index: ordinary files, and
// ads once their fingerprints are recorded.
std::string ordinary_text(int index, std::size_t size = 600);

// Starts the built program in `cwd` with a clean environment (as run_program does) and
// returns its process id; its standard output goes to /dev/null.
pid_t start_program(const std::vector<std::string>& args, const std::string& cwd);
// The same for the database tool nixbill-db, whose messages (a held database, say) go to
// /dev/null as well.
pid_t start_db_tool(const std::vector<std::string>& args, const std::string& cwd);
// Waits for the process; its exit code, or 128 + the signal that ended it.
int wait_program(pid_t pid);

// One kind of failing call for the fault-injection loops: a service, and for a write
// whether it fails as a full disk does.
struct Injection {
    Service service;
    bool disk_full;
    const char* name;
};
// Every service that concerns a file, each once, the write twice.
const std::vector<Injection>& fault_injections();

// What a child tells its parent about its fault platform, through memory that the fork
// leaves shared.
struct FaultReport {
    static constexpr int MAX_PATHS = 16;
    bool finished = false;
    bool reached = false;
    int path_count = 0;               // of the distinct paths of the failed calls
    char paths[MAX_PATHS][200] = {};  // the first one's fault came first
};

class ReportingFaultPlatform : public FaultPlatform {
public:
    explicit ReportingFaultPlatform(FaultReport* report) : report_(report) {}
    [[noreturn]] void exit_process(int code) override;

private:
    FaultReport* report_;
};

// A FaultReport in memory shared with every child forked after it; unmapped with it.
class SharedReport {
public:
    SharedReport();
    ~SharedReport();
    SharedReport(const SharedReport&) = delete;
    SharedReport& operator=(const SharedReport&) = delete;
    FaultReport* get() const { return report_; }

private:
    FaultReport* report_;
};
