// The I/O floor of a scan: lists the directory, takes each file's size, and reads each
// regular file of at most 32,768 bytes once, doing nothing else with the bytes. No scan
// of the same directory can do less and still look at every file that it must examine.
//
//   io_floor DIR
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr off_t CHECKED_MAX = 32768;
char buffer[CHECKED_MAX];

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: io_floor DIR\n");
        return 2;
    }
    DIR* dir = opendir(argv[1]);
    if (!dir) {
        std::perror(argv[1]);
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
        int fd = openat(dir_fd, e->d_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) bytes += n;
        close(fd);
    }
    closedir(dir);
    std::printf("%ld files, %lld bytes read\n", files, bytes);
    return 0;
}
