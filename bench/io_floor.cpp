// The I/O floor of a scan: lists the directory, takes each file's size, and reads each
// regular file of at most 32,768 bytes once, doing nothing else with the bytes. No scan
// of the same directory can do less and still look at every file that it must examine.
//
//   io_floor DIR
//   io_floor --nixbill-calls DIR
//
// The second form makes, for each of those files, the calls that NIXBILL's behaviour
// asks for and nothing more: an open by path, the check that it is no directory
// (fstat), the exclusive flock of its sharing mode, reads in blocks of 8 KiB (without
// the read that would only confirm the end) and the close. It shows what those calls
// cost by themselves.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr off_t CHECKED_MAX = 32768;
constexpr std::size_t BLOCK = 8192;
char buffer[CHECKED_MAX];

long long read_once(int dir_fd, const char* name) {
    int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? n : 0;
}

long long read_as_nixbill(const char* dir, const char* name, off_t size) {
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path))
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct stat st;
    long long total = 0;
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        for (;;) {
            ssize_t n = read(fd, buffer, BLOCK);
            if (n <= 0) break;
            total += n;
            if (static_cast<std::size_t>(n) < BLOCK && total == size) break;
        }
    }
    close(fd);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    bool as_nixbill = argc == 3 && std::strcmp(argv[1], "--nixbill-calls") == 0;
    if (argc != 2 && !as_nixbill) {
        std::fprintf(stderr, "usage: io_floor [--nixbill-calls] DIR\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    DIR* dir = opendir(path);
    if (!dir) {
        std::perror(path);
        return 1;
    }
    int dir_fd = dirfd(dir);
    long files = 0;
    long long bytes = 0;
    while (dirent* e = readdir(dir)) {
        struct stat st;
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        ++files;
        if (st.st_size > CHECKED_MAX) continue;
        bytes += as_nixbill ? read_as_nixbill(path, e->d_name, st.st_size)
                            : read_once(dir_fd, e->d_name);
    }
    closedir(dir);
    std::printf("%ld files, %lld bytes read\n", files, bytes);
    return 0;
}
