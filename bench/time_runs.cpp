// Times commands side by side: one warm-up run of each (so all find the files in the
// page cache), then REPS rounds that run each command in turn, each with its standard
// output on /dev/null. Prints the median wall time of each, files per second, the ratio
// of each to the first (the median of the rounds' ratios) and each command's peak
// resident memory (from wait4). The commands run on the one processor that time_runs
// started on, so that a move to another core (and its cold caches) in the middle of a
// run does not add to one side only; with --unpinned, on the processors it may run on,
// for commands that run threads.
//
//   time_runs [--unpinned] REPS CWD FILES NAME... -- COMMAND... [-- COMMAND...]...
//
// One NAME for each command; a command's leading VAR=VALUE words are set in its
// environment. The line for the second command against the first is machine-readable:
//   RESULT <median_a_s> <median_b_s> <ratio> <peak_rss_a_kib> <peak_rss_b_kib> <code_b>
// and one more for each command after the first:
//   RESULTS <name> <median_s> <ratio_to_first> <min_ratio> <max_ratio> <peak_rss_kib> <code>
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

struct Command {
    std::vector<char*> environment;  // VAR=VALUE
    std::vector<char*> argv;
};

Run run_once(const Command& command, const char* cwd) {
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
        for (char* assignment : command.environment)
            putenv(assignment);
        execv(command.argv[0], command.argv.data());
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
    int at = 1;
    bool pinned = true;
    if (argc > 1 && std::strcmp(argv[1], "--unpinned") == 0) {
        pinned = false;
        ++at;
    }
    if (argc < at + 7) {
        std::fprintf(stderr,
                     "usage: time_runs [--unpinned] REPS CWD FILES NAME... -- COMMAND... "
                     "[-- COMMAND...]...\n");
        return 2;
    }
    int reps = std::atoi(argv[at]);
    const char* cwd = argv[at + 1];
    long files = std::atol(argv[at + 2]);
    std::vector<const char*> names;
    std::vector<Command> commands;
    for (int i = at + 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            commands.emplace_back();
            continue;
        }
        if (commands.empty()) {
            names.push_back(argv[i]);
        } else if (commands.back().argv.empty() && std::strchr(argv[i], '=')) {
            commands.back().environment.push_back(argv[i]);
        } else {
            commands.back().argv.push_back(argv[i]);
        }
    }
    bool complete = commands.size() >= 2 && names.size() == commands.size();
    for (const Command& c : commands)
        complete = complete && !c.argv.empty();
    if (reps < 1 || files < 1 || !complete) {
        std::fprintf(stderr, "time_runs: bad arguments\n");
        return 2;
    }
    for (Command& c : commands)
        c.argv.push_back(nullptr);

    if (pinned) pin_to_current_processor();
    for (const Command& c : commands)
        run_once(c, cwd);  // warm-up: the page cache, not the timing
    std::vector<std::vector<Run>> runs(commands.size());
    for (int r = 0; r < reps; ++r) {
        for (std::size_t k = 0; k < commands.size(); ++k)
            runs[k].push_back(run_once(commands[k], cwd));
    }
    std::vector<Summary> summaries;
    for (std::size_t k = 0; k < commands.size(); ++k) {
        summaries.push_back(summarize(runs[k]));
        print_line(names[k], summaries[k], files);
    }
    // Each round's ratio compares two runs made moments apart, so a slow spell of a
    // shared machine touches both; their median is the figure that noise moves least.
    std::vector<double> ratios(commands.size(), 1.0);
    std::vector<double> lowest(commands.size(), 1.0);
    std::vector<double> highest(commands.size(), 1.0);
    for (std::size_t k = 1; k < commands.size(); ++k) {
        std::vector<double> round_ratios;
        for (int r = 0; r < reps; ++r)
            round_ratios.push_back(runs[k][r].seconds / runs[0][r].seconds);
        ratios[k] = median(round_ratios);
        lowest[k] = *std::min_element(round_ratios.begin(), round_ratios.end());
        highest[k] = *std::max_element(round_ratios.begin(), round_ratios.end());
        std::printf(
            "  ratio %s/%s: %.2f (median of the rounds' ratios, %.2f to %.2f; of the medians: "
            "%.2f)\n",
            names[k], names[0], ratios[k], lowest[k], highest[k],
            summaries[k].median_s / summaries[0].median_s);
    }
    std::printf("RESULT %.6f %.6f %.4f %ld %ld %d\n", summaries[0].median_s, summaries[1].median_s,
                ratios[1], summaries[0].peak_rss_kib, summaries[1].peak_rss_kib, summaries[1].code);
    for (std::size_t k = 1; k < commands.size(); ++k) {
        std::printf("RESULTS %s %.6f %.4f %.4f %.4f %ld %d\n", names[k], summaries[k].median_s,
                    ratios[k], lowest[k], highest[k], summaries[k].peak_rss_kib, summaries[k].code);
    }
    return 0;
}
