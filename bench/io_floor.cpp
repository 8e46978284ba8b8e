// The I/O floor of a scan: lists the directory, takes each file's size, and reads each
// regular file of at most 32,768 bytes once, doing nothing else with the bytes. No scan
// of the same directory can do less and still look at every file that it must examine.
//
//   io_floor DIR
//   io_floor --nixbill-calls DIR
//
// The second form makes the calls that NIXBILL's behaviour asks for and nothing more:
// the names and kinds from the listing alone, and for each regular file an open
// relative to the directory (no link followed, no wait), the fstat that gives its size
// and tells that it is a regular file, and for one of at most 32,768 bytes the exclusive
// flock of its sharing mode and one read of its size and one byte more; then the close.
// It shows what those calls cost by themselves (NIXBILL locks and reads fewer files:
// only those its database or the keyword test asks about).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr off_t CHECKED_MAX = 32768;
char buffer[CHECKED_MAX + 1];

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
        if (as_nixbill) {
            if (e->d_type != DT_REG || e->d_name[0] == '.') continue;
            ++files;
            bytes += read_as_nixbill(dir_fd, e->d_name);
            continue;
        }
        struct stat st;
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        ++files;
        if (st.st_size > CHECKED_MAX) continue;
        bytes += read_once(dir_fd, e->d_name);
    }
    closedir(dir);
    std::printf("%ld files, %lld bytes read\n", files, bytes);
    return 0;
}
