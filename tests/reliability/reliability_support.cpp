/*
 * Builds expected data for reliability tests, runs real programs as child processes, and carries a
 * fault platform's outcome from a forked child back to its parent. The start functions share one
 * fork-and-exec path and hand back a process id, which wait_program must reap to learn the result.
 * A SharedReport has to exist before the fork, because only then do parent and child see the same
 * memory. The child fills it on its way out, and the parent reads it after the child has ended.
 */
#include "reliability/reliability_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

std::string rebuilt_database(std::vector<Fingerprint> records) {
    auto before = [](const Fingerprint& a, const Fingerprint& b) {
        return a.crc != b.crc ? a.crc < b.crc : a.size < b.size;
    };
    std::sort(records.begin(), records.end(), before);
    // Only adjacent equals are dropped, so the sort must come first: (5,10), (3,7), (5,10) becomes
    // (3,7), (5,10).
    records.erase(std::unique(records.begin(), records.end()), records.end());
    return database_image(records);
}

std::string ordinary_text(int index, std::size_t size) {
    std::string text = "Release notes, part " + std::to_string(index) + ".\r\n";
    while (text.size() < size)
        text += "Line " + std::to_string(text.size()) + " of the notes.\r\n";
    // Cuts the last line wherever the exact size falls.
    text.resize(size);
    return text;
}

namespace {

// `quiet`: standard error goes to /dev/null as well (a sanitizer's finding still shows
// in the exit code).
pid_t start_process(const char* program, const std::vector<std::string>& args,
                    const std::string& cwd, bool quiet) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child leads its own session and process group, so a signal to the negated pid also
        // reaches the processes it starts in that group.
        setsid();
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        if (null >= 0 && quiet) dup2(null, STDERR_FILENO);
        // _exit skips the exit handlers and buffered output inherited from the parent.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        exec_program(program, args, {});
    }
    return pid;
}

}  // namespace

pid_t start_program(const std::vector<std::string>& args, const std::string& cwd) {
    return start_process(NIXBILL_PROGRAM, args, cwd, false);
}

pid_t start_db_tool(const std::vector<std::string>& args, const std::string& cwd) {
    return start_process(NIXBILL_DB_PROGRAM, args, cwd, true);
}

int wait_program(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal may interrupt the wait, which is then repeated; another failure, such as a
        // child already reaped, gives -1.
        if (errno != EINTR) return -1;
    }
    // A child killed by SIGKILL (9) yields 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::vector<Injection>& fault_injections() {
    static const std::vector<Injection> injections = {
        {Service::OPEN, false, "open"},
        {Service::OPEN_NEW, false, "open new"},
        {Service::OPEN_TEMPORARY, false, "open temporary"},
        {Service::READ, false, "read"},
        {Service::WRITE, false, "write"},
        {Service::WRITE, true, "write (disk full)"},
        {Service::SEEK, false, "seek"},
        {Service::SYNC, false, "sync"},
        {Service::CLOSE, false, "close"},
        {Service::FILE_STATUS, false, "file status"},
        {Service::SET_STAMP, false, "set stamp"},
        {Service::COPY_PERMISSIONS, false, "copy permissions"},
        {Service::PATH_IDENTITY, false, "path identity"},
        {Service::PATH_KIND, false, "path kind"},
        {Service::FINAL_PATH, false, "final path"},
        {Service::DELETE, false, "delete"},
        {Service::REMOVE_EXAMINED, false, "remove examined"},
        {Service::FINISH_REMOVALS, false, "finish removals"},
        {Service::RENAME, false, "rename"},
        {Service::REMOVE_TEMPORARIES, false, "remove temporaries"},
        {Service::SYNC_DIRECTORY, false, "sync directory"},
        {Service::FIND, false, "find"},
        {Service::OPEN_DIRECTORY, false, "open directory"},
        {Service::TAKE_SHARING, false, "take sharing"},
    };
    return injections;
}

// A child that dies before getting here leaves finished false. The report is filled before the
// base call, which never returns.
void ReportingFaultPlatform::exit_process(int code) {
    report_->finished = true;
    report_->reached = fault_reached();
    for (const std::string& path : fault_paths()) {
        if (report_->path_count == FaultReport::MAX_PATHS) break;
        char* into = report_->paths[report_->path_count++];
        // Copies at most 199 bytes; the zeroed last byte keeps a longer path terminated.
        std::strncpy(into, path.c_str(), sizeof report_->paths[0] - 1);
    }
    FaultPlatform::exit_process(code);
}

SharedReport::SharedReport() {
    void* memory = mmap(nullptr, sizeof(FaultReport), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    // Constructed in place, so the report starts with its defaults.
    report_ = new (memory) FaultReport();
}

SharedReport::~SharedReport() {
    munmap(report_, sizeof(FaultReport));
}
