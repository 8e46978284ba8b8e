#include "support/run_program.h"

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <stdexcept>

// The Windows counterparts of the process functions are in run_program_windows.cpp.
#ifndef _WIN32
namespace {

std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

RunResult run_forked(const std::function<void()>& child) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();  // no controlling terminal: the error tone stays silent
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        child();
        _exit(127);
    }
    close(pipe_fds[1]);
    RunResult result;
    result.output = drain(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env,
                      const std::function<void()>& in_child) {
    return run_forked([&] {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (in_child) in_child();
        std::map<std::string, std::string> merged = {{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin"}};
        // A sanitized build's settings reach the program, so that its findings fail the test.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = getenv(name)) merged[name] = value;
        }
        for (const auto& [name, value] : env)
            merged[name] = value;
        std::vector<std::string> environment;
        for (const auto& [name, value] : merged)
            environment.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = {NIXBILL_PROGRAM};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execve(NIXBILL_PROGRAM, argv.data(), envp.data());
        _exit(127);
    });
}

namespace {

constexpr uid_t NOBODY = 65534;

}  // namespace

bool can_run_unprivileged() {
    return geteuid() != 0 || getpwuid(NOBODY) != nullptr;
}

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
    "          with the master ads database. (Optional)\n";
