#include "support/run_program.h"

#ifndef _WIN32
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// The Windows counterparts of the process functions are in run_program_windows.cpp.
#ifndef _WIN32
namespace {

// Reads both pipes to their ends at once, so that neither writer blocks on a full pipe.
void drain(int out_fd, int err_fd, RunResult& result) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[2] = {&result.output, &result.errors};
    int open_fds = err_fd >= 0 ? 2 : 1;
    // poll skips a negative descriptor, so the second slot stays idle when standard error is not
    // captured.
    if (err_fd < 0) fds[1].fd = -1;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not only POLLIN: a writer that has closed may raise POLLHUP alone,
            // and the read must still run to meet the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Zero is the end of the stream and a negative count an error. Either way the slot is
            // retired but not closed, since run_forked owns the descriptors.
            if (n <= 0) {
                fds[i].fd = -1;
                --open_fds;
            } else {
                into[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
}

// The input as a file the child reads from its start, made before the fork.
int input_file(std::string_view input) {
    FILE* file = tmpfile();
    if (!file) throw std::runtime_error("tmpfile failed");
    // An empty view may have a null data pointer, so it is not handed to fwrite.
    bool written = input.empty() || fwrite(input.data(), 1, input.size(), file) == input.size();
    fflush(file);
    // The duplicate keeps the nameless temporary file alive after fclose. It shares the file
    // offset, which stands behind the written bytes, hence the lseek back to 0 below.
    int fd = dup(fileno(file));
    fclose(file);
    if (!written) throw std::runtime_error("writing the input failed");
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("input file failed");
    return fd;
}

// `input`: the child's standard input, or none to leave the test's own; with
// `capture_errors` standard error is captured too.
RunResult run_forked(const std::function<void()>& child, bool capture_errors = false,
                     const std::string_view* input = nullptr) {
    int out_fds[2];
    int err_fds[2] = {-1, -1};
    if (pipe(out_fds) != 0 || (capture_errors && pipe(err_fds) != 0))
        throw std::runtime_error("pipe failed");
    int in_fd = input ? input_file(*input) : -1;
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();  // no controlling terminal: the error tone stays silent
        dup2(out_fds[1], STDOUT_FILENO);
        if (capture_errors) dup2(err_fds[1], STDERR_FILENO);
        if (in_fd >= 0) dup2(in_fd, STDIN_FILENO);
        // The copies on 0, 1 and 2 remain; the originals would otherwise be inherited by the
        // program that is started.
        for (int fd : {out_fds[0], out_fds[1], err_fds[0], err_fds[1], in_fd}) {
            if (fd >= 0) close(fd);
        }
        child();
        // Reached only when the callback returns, so a body must exit by itself to report its own
        // code. _exit skips the exit handlers and stream buffers copied from the test process.
        _exit(127);
    }
    // The parent's write ends must go before draining: while one is open, the pipe never reports
    // its end and drain would wait forever.
    close(out_fds[1]);
    if (capture_errors) close(err_fds[1]);
    if (in_fd >= 0) close(in_fd);
    RunResult result;
    // Drained before waitpid, since a child with more output than the pipe holds blocks in its
    // write and would never exit.
    drain(out_fds[0], err_fds[0], result);
    close(out_fds[0]);
    if (capture_errors) close(err_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gets 128 plus its number, as in a shell: signal 6 gives 134.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace

// Later layers win: the defaults, then the variables passed on from the tests, then `env`, which
// can thus replace even PATH.
void exec_program(const char* program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> merged = {{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin"}};
    // The sanitizers' settings, and the scan's workers that the tests run with (CTest
    // runs the scan's suites once with the run's thread alone and once with workers).
    for (const char* name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "NIXBILL_THREADS"}) {
        if (const char* value = getenv(name)) merged[name] = value;
    }
    for (const auto& [name, value] : env)
        merged[name] = value;
    std::vector<std::string> environment;
    for (const auto& [name, value] : merged)
        environment.push_back(name + "=" + value);
    // Pointers are taken only once the vector of strings is complete, because its growth could
    // move the text they point to. The same holds for argv below.
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // execve searches no PATH and returns only on failure.
    execve(program, argv.data(), envp.data());
    _exit(127);
}

namespace {

// A copy of a program that every user can run, for the runs that drop root's privileges:
// the build tree may lie under a directory that its owner alone may enter (root's home,
// a folder made by mktemp -d), where the user nobody would get 127. Made once per test
// process, in a folder of its own in the temporary directory, and removed when the
// process that made it ends (not by a forked child that ends through exit).
class ReachableCopy {
public:
    explicit ReachableCopy(const char* program) {
        namespace fs = std::filesystem;
        const fs::perms everyone_runs = fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec;
        std::string pattern = (fs::temp_directory_path() / "nixbill-program-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        fs::permissions(folder_, everyone_runs);
        path_ = (fs::path(folder_) / fs::path(program).filename()).string();
        fs::copy_file(program, path_);
        fs::permissions(path_, everyone_runs);
    }
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;
    ~ReachableCopy() {
        if (getpid() != maker_) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const char* path() const { return path_.c_str(); }

private:
    pid_t maker_ = getpid();
    std::string folder_;
    std::string path_;
};

}  // namespace

RunResult run_program(const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env,
                      const std::function<void()>& in_child) {
    // Made in the parent, before the fork: a child that dropped root runs the copy.
    const char* unprivileged_program = NIXBILL_PROGRAM;
    if (in_child && geteuid() == 0) {
        static const ReachableCopy copy(NIXBILL_PROGRAM);
        unprivileged_program = copy.path();
    }
    return run_forked([&] {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (in_child) in_child();
        exec_program(geteuid() == 0 ? NIXBILL_PROGRAM : unprivileged_program, args, env);
    });
}

// The input is passed on even when empty, so the tool then meets the end of its input at once
// instead of reading the test's own.
RunResult run_db_tool(const std::vector<std::string>& args, const std::string& cwd,
                      std::string_view input) {
    return run_forked(
        [&] {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            exec_program(NIXBILL_DB_PROGRAM, args, {});
        },
        true, &input);
}

RunResult run_db_tool_in_child(const std::function<void()>& body, std::string_view input) {
    return run_forked(body, true, &input);
}

namespace {

constexpr uid_t NOBODY = 65534;

}  // namespace

bool can_run_unprivileged() {
    return geteuid() != 0 || getpwuid(NOBODY) != nullptr;
}

// The order matters: setting the groups and the group id needs root, which setuid gives up. A
// failure ends the calling process, so this belongs in a child.
void run_unprivileged() {
    if (geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(125);
}

RunResult run_in_child(const std::function<void()>& body) {
    return run_forked(body);
}
#endif

#ifdef _WIN32
const char* const VERSION_SUFFIX_SHOWN = "\xC3\x9F";
#else
const char* const VERSION_SUFFIX_SHOWN = "\xE1";
#endif

std::string banner() {
    return std::string("\nNIXBILL - BBS Ads Detection and Removal System - Version 0.93") +
           VERSION_SUFFIX_SHOWN + "\n\n";
}

// Codes from 99 up read as failures: 98 gives "ran successfully", 99 "ran unsuccessfully".
std::string exit_report(int code, int elapsed) {
    std::string report = std::string("\nNIXBILL 0.93") + VERSION_SUFFIX_SHOWN + "\nNIXBILL ran ";
    if (code >= 99) report += "un";
    report += "successfully.  Elapsed time: " + std::to_string(elapsed) +
              " sec.  Exit code: " + std::to_string(code) + "\n";
    return report;
}

const char* const USAGE_OUTPUT =
    "   Command-line syntax:\n"
    "\n"
    "   NIXBILL -Cd:\\path\\config.ext [-Pd:\\path\\] [-Ld:\\path\\list.ext]\n"
    "       [-Fd:\\path\\bbs.ad] [-Md:\\path\\database.ext]\n"
    "\n"
    "   where:\n"
    "      -C  complete path and filename of the configuration file.\n"
    "      -P  complete path to the files to be checked for BBS ads. (Optional)\n"
    "      -L  complete path and filename of the list file of ad files. (Optional)\n"
    "      -F  complete path and filename of the ad file to be added to the BBS\n"
    "          ads database. (Optional)\n"
    "      -M  complete path and filename of a second BBS ad database to be merged\n"
    "          with the master ads database. (Optional)\n"
    "\n"
    "   NIXBILL -Cd:\\path\\config.ext -Ad:\\path\\upload.zip [-Ld:\\path\\list.ext]\n"
    "\n"
    "      -A  complete path and filename of a ZIP archive whose members are\n"
    "          checked instead of the files of a directory. (Optional)\n";
