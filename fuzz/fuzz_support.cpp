/*
 * Holds the state that lasts for a whole fuzzing process: the installed platform, one disk buffer
 * and one scratch directory. A single fuzz_setup call makes all three and must come before the
 * buffer and scratch helpers are used. The file helpers call POSIX directly, not the installed
 * platform. Scratch files persist from one input to the next until a target overwrites or removes
 * them.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "detect/examination_limits.h"
#include "session/disk_buffer.h"
#include "support/fault_platform.h"

namespace {

class QuietPlatform : public FaultPlatform {
public:
    // Reports the full length as written, so a caller sees no short write.
    long console_write(std::string_view bytes) override { return static_cast<long>(bytes.size()); }
    bool console_is_terminal() override { return false; }
    bool console_is_utf8() override { return false; }
    int sync(Handle) override { return 0; }
    int sync_directory(PathRef) override { return 0; }
    void wait_ms(int) override {}
    void wait_ticks(int) override {}
    void speaker_tone(unsigned, int) override {}
};

std::string scratch_dir;
DiskBuffer disk_buffer;

// Entries go first because rmdir removes only an empty directory.
void remove_scratch() {
    if (DIR* d = opendir(scratch_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") unlink((scratch_dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(scratch_dir.c_str());
}

}  // namespace

void fuzz_setup() {
    static QuietPlatform quiet;
    use_platform(quiet);
    if (!disk_buffer.allocate(EXAMINATION_BUFFER_SIZE)) std::abort();
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/nbf-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch_dir = pattern;
    std::atexit(remove_scratch);
}

std::span<std::byte> fuzz_buffer() {
    return disk_buffer.bytes();
}

// "a.db" gives "/tmp/nbf-", six generated characters, then "/a.db"; before fuzz_setup it would
// give "/a.db", in the root directory.
std::string scratch_path(std::string_view name) {
    return scratch_dir + "/" + std::string(name);
}

void write_bytes(const std::string& path, std::string_view bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    require(fd >= 0, "cannot write a scratch file");
    std::size_t done = 0;
    // One write may take only part of the bytes, so the loop resumes at done; empty input skips it
    // and leaves an empty file.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        require(n > 0, "cannot write a scratch file");
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

// A file that cannot be opened reads as an empty string, just as an empty one does; file_exists
// tells them apart.
std::string read_bytes(const std::string& path) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

void remove_file(const std::string& path) {
    unlink(path.c_str());
}

std::vector<std::string> scratch_names() {
    std::vector<std::string> names;
    if (DIR* d = opendir(scratch_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

void require(bool condition, const char* message) {
    if (condition) return;
    std::fprintf(stderr, "oracle failed: %s\n", message);
    // Abort runs no atexit handlers, so remove_scratch is skipped.
    std::abort();
}
