// The I/O floor of a scan: lists the directory, takes each file's size, and reads each
// regular file of at most 32,768 bytes once, doing nothing else with the bytes. No scan
// of the same directory can do less and still look at every file that it must examine.
//
//   io_floor [--threads N] DIR
//   io_floor [--threads N] --nixbill-calls DIR
//
// The second form makes the calls that NIXBILL's behaviour asks for and nothing more:
// the names and kinds from the listing alone, and for each regular file an open
// relative to the directory (no link followed, no wait), the fstat that gives its size
// and tells that it is a regular file, and for one of at most 32,768 bytes the exclusive
// flock of its sharing mode and one read of its size and one byte more; then the close.
// It shows what those calls cost by themselves (NIXBILL locks and reads fewer files:
// only those its database or the keyword test asks about).
//
// With --threads, the multi-threaded floor: the directory is listed first, as one
// thread must, and then N threads, each with a descriptor table of its own
// (unshare(CLONE_FILES)), take the listed files in turn and make the same calls; 0 is
// the processors that the process may run on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr off_t CHECKED_MAX = 32768;
thread_local char buffer[CHECKED_MAX + 1];

long long read_once(int dir_fd, const char* name) {
    int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buffer, CHECKED_MAX);
    close(fd);
    return n > 0 ? n : 0;
}

long long read_as_nixbill(int dir_fd, const char* name) {
    int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct stat st;
    long long total = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= CHECKED_MAX &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ssize_t n = read(fd, buffer, static_cast<std::size_t>(st.st_size) + 1);
        total = n > 0 ? n : 0;
    }
    close(fd);
    return total;
}

// The floor's own calls for one listed file: its status, and for a regular file of at
// most 32,768 bytes one read; -1 for an entry that is no regular file.
long long floor_file(int dir_fd, const char* name) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (st.st_size > CHECKED_MAX) return 0;
    return read_once(dir_fd, name);
}

struct Listed {
    std::string name;
    unsigned char type;
};

int run_threads(DIR* dir, bool as_nixbill, unsigned threads) {
    int dir_fd = dirfd(dir);
    std::vector<Listed> listed;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        listed.push_back({e->d_name, e->d_type});
    }
    if (threads == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<long> files{0};
    std::atomic<long long> bytes{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            unshare(CLONE_FILES);
            long my_files = 0;
            long long my_bytes = 0;
            for (std::size_t i; (i = next.fetch_add(1)) < listed.size();) {
                const Listed& e = listed[i];
                if (as_nixbill) {
                    if (e.type != DT_REG) continue;
                    ++my_files;
                    my_bytes += read_as_nixbill(dir_fd, e.name.c_str());
                    continue;
                }
                long long n = floor_file(dir_fd, e.name.c_str());
                if (n < 0) continue;
                ++my_files;
                my_bytes += n;
            }
            files += my_files;
            bytes += my_bytes;
        });
    }
    for (std::thread& w : workers)
        w.join();
    closedir(dir);
    std::printf("%ld files, %lld bytes read, %u threads\n", files.load(), bytes.load(), threads);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = -1;  // the one thread, listing and reading in turn
    int at = 1;
    if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
        threads = std::atoi(argv[2]);
        at = 3;
    }
    bool as_nixbill = argc == at + 2 && std::strcmp(argv[at], "--nixbill-calls") == 0;
    if (argc != at + 1 && !as_nixbill) {
        std::fprintf(stderr, "usage: io_floor [--threads N] [--nixbill-calls] DIR\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    DIR* dir = opendir(path);
    if (!dir) {
        std::perror(path);
        return 1;
    }
    if (threads >= 0) return run_threads(dir, as_nixbill, static_cast<unsigned>(threads));
    int dir_fd = dirfd(dir);
    long files = 0;
    long long bytes = 0;
    while (dirent* e = readdir(dir)) {
        if (as_nixbill) {
            if (e->d_type != DT_REG || e->d_name[0] == '.') continue;
            ++files;
            bytes += read_as_nixbill(dir_fd, e->d_name);
            continue;
        }
        long long n = floor_file(dir_fd, e->d_name);
        if (n < 0) continue;
        ++files;
        bytes += n;
    }
    closedir(dir);
    std::printf("%ld files, %lld bytes read\n", files, bytes);
    return 0;
}
