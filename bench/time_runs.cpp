// Times two commands side by side: one warm-up run of each (so both find the files in
// the page cache), then REPS rounds that run the first and then the second, each with
// its standard output on /dev/null. Prints the median wall time of each, files per
// second, the ratio second/first (the median of the rounds' ratios) and each command's
// peak resident memory (from wait4). Both commands run on the one processor that
// time_runs started on, so that a move to another core (and its cold caches) in the
// middle of a run does not add to one side only.
//
//   time_runs REPS CWD FILES NAME_A NAME_B -- COMMAND_A... -- COMMAND_B...
//
// The last line is machine-readable:
//   RESULT <median_a_s> <median_b_s> <ratio> <peak_rss_a_kib> <peak_rss_b_kib> <code_b>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Run {
    double seconds = 0;
    double user_seconds = 0;
    double system_seconds = 0;
    long peak_rss_kib = 0;
    int code = -1;
};

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Run run_once(const std::vector<char*>& argv, const char* cwd) {
    Run r;
    double start = now_seconds();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || chdir(cwd) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        std::exit(1);
    }
    r.seconds = now_seconds() - start;
    r.user_seconds = static_cast<double>(usage.ru_utime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    r.system_seconds = static_cast<double>(usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    r.peak_rss_kib = usage.ru_maxrss;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Summary {
    double median_s = 0;
    double min_s = 0;
    double max_s = 0;
    double user_s = 0;
    double system_s = 0;
    long peak_rss_kib = 0;
    int code = -1;
};

Summary summarize(const std::vector<Run>& runs) {
    std::vector<double> wall, user, system;
    Summary s;
    for (const Run& r : runs) {
        wall.push_back(r.seconds);
        user.push_back(r.user_seconds);
        system.push_back(r.system_seconds);
        s.peak_rss_kib = std::max(s.peak_rss_kib, r.peak_rss_kib);
        s.code = r.code;
    }
    s.median_s = median(wall);
    s.min_s = *std::min_element(wall.begin(), wall.end());
    s.max_s = *std::max_element(wall.begin(), wall.end());
    s.user_s = median(user);
    s.system_s = median(system);
    return s;
}

void print_line(const char* name, const Summary& s, long files) {
    std::printf(
        "  %-8s median %7.1f ms (min %7.1f, max %7.1f; user %6.1f, system %6.1f)  "
        "%7.0f files/s  %5.2f us/file  peak RSS %5.2f MiB\n",
        name, s.median_s * 1e3, s.min_s * 1e3, s.max_s * 1e3, s.user_s * 1e3, s.system_s * 1e3,
        static_cast<double>(files) / s.median_s, s.median_s * 1e6 / static_cast<double>(files),
        static_cast<double>(s.peak_rss_kib) / 1024.0);
}

// The children inherit the mask. A machine that refuses it is timed unpinned.
void pin_to_current_processor() {
    int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("time_runs: sched_setaffinity");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(stderr,
                     "usage: time_runs REPS CWD FILES NAME_A NAME_B -- COMMAND_A... -- "
                     "COMMAND_B...\n");
        return 2;
    }
    int reps = std::atoi(argv[1]);
    const char* cwd = argv[2];
    long files = std::atol(argv[3]);
    const char* names[2] = {argv[4], argv[5]};
    std::vector<char*> commands[2];
    int which = -1;
    for (int i = 6; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && which < 1) {
            ++which;
            continue;
        }
        if (which >= 0) commands[which].push_back(argv[i]);
    }
    if (reps < 1 || files < 1 || commands[0].empty() || commands[1].empty()) {
        std::fprintf(stderr, "time_runs: bad arguments\n");
        return 2;
    }
    for (auto& c : commands)
        c.push_back(nullptr);

    pin_to_current_processor();
    for (const auto& c : commands)
        run_once(c, cwd);  // warm-up: the page cache, not the timing
    std::vector<Run> runs[2];
    for (int r = 0; r < reps; ++r) {
        for (int k = 0; k < 2; ++k)
            runs[k].push_back(run_once(commands[k], cwd));
    }
    Summary a = summarize(runs[0]);
    Summary b = summarize(runs[1]);
    print_line(names[0], a, files);
    print_line(names[1], b, files);
    // Each round's ratio compares two runs made moments apart, so a slow spell of a
    // shared machine touches both; their median is the figure that noise moves least.
    std::vector<double> round_ratios;
    for (int r = 0; r < reps; ++r)
        round_ratios.push_back(runs[1][r].seconds / runs[0][r].seconds);
    double ratio = median(round_ratios);
    std::printf("  ratio %s/%s: %.2f (median of the rounds' ratios; of the medians: %.2f)\n",
                names[1], names[0], ratio, b.median_s / a.median_s);
    std::printf("RESULT %.6f %.6f %.4f %ld %ld %d\n", a.median_s, b.median_s, ratio, a.peak_rss_kib,
                b.peak_rss_kib, b.code);
    return 0;
}
