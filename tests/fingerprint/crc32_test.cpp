// file_crc32 against zlib's crc32 as an independent oracle, on files of every size that
// matters for the block reads; and the files it must not or cannot read.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zlib.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <string>

#include "detect/examination_limits.h"
#include "fingerprint/crc32.h"
#include "platform/platform.h"
#include "session/disk_buffer.h"
#include "support/fault_platform.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

std::uint32_t zlib_crc(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string random_bytes(std::size_t size, std::mt19937& random) {
    std::string bytes(size, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

#ifndef _WIN32
// A child process that opens the file and holds it with flock until destroyed.
class OtherProcessHold {
public:
    OtherProcessHold(const std::string& path, int operation) {
        int ready[2];
        if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            int fd = open(path.c_str(), O_RDONLY);
            char locked = (fd >= 0 && flock(fd, operation) == 0) ? '1' : '0';
            if (write(ready[1], &locked, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char locked = '0';
        if (read(ready[0], &locked, 1) != 1) locked = '0';
        close(ready[0]);
        held_ = locked == '1';
    }
    ~OtherProcessHold() {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    OtherProcessHold(const OtherProcessHold&) = delete;
    OtherProcessHold& operator=(const OtherProcessHold&) = delete;
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

#endif

class FileCrc32 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(buffer_.allocate(EXAMINATION_BUFFER_SIZE)); }
    std::uint32_t file_crc32(const std::string& path) {
        return ::file_crc32(path, buffer_.bytes());
    }

    DiskBuffer buffer_;
    TempDir dir_;
};

TEST_F(FileCrc32, KnownValues) {
    dir_.write("empty", "");
    dir_.write("check", "123456789");
    EXPECT_EQ(file_crc32(dir_.file("empty")), 0x00000000u);
    EXPECT_EQ(file_crc32(dir_.file("check")), 0xCBF43926u);
    EXPECT_EQ(zlib_crc("123456789"), 0xCBF43926u);
}

TEST_F(FileCrc32, AgreesWithZlibOnEverySizeAroundTheBlocks) {
    std::mt19937 random(20240601);
    const std::size_t sizes[] = {1,     2,     3,     7,     8,     9,     255,        256,
                                 1000,  3072,  4095,  8191,  8192,  8193,  12345,      16383,
                                 16384, 16385, 24576, 32767, 32768, 32769, 65536 + 77, 200000};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string bytes = random_bytes(size, random);
        dir_.write("data", bytes);
        EXPECT_EQ(file_crc32(dir_.file("data")), zlib_crc(bytes));
    }
    // Text-like contents: no carriage return or Ctrl-Z is translated.
    std::string text = "line\r\nend\x1A\r\n\x1A" + std::string(8192, '\x1A') + "\r";
    dir_.write("text", text);
    EXPECT_EQ(file_crc32(dir_.file("text")), zlib_crc(text));
}

TEST_F(FileCrc32, DependsOnTheContentsOnly) {
    std::mt19937 random(7);
    std::string bytes = random_bytes(8193, random);
    dir_.write("one.bin", bytes);
    dir_.write("Other.Name", bytes);
    EXPECT_EQ(file_crc32(dir_.file("one.bin")), zlib_crc(bytes));
    EXPECT_EQ(file_crc32(dir_.path() + "/OTHER.NAME"), zlib_crc(bytes));
}

#ifndef _WIN32
// Linux only: a forked flock(2) holder; windows_scan_test.cpp holds files with CreateFile sharing.
TEST_F(FileCrc32, AFileThatCannotBeOpenedGivesAllOnes) {
    EXPECT_EQ(file_crc32(dir_.file("missing")), CRC32_UNREADABLE);
    EXPECT_EQ(file_crc32(dir_.file("missing/inside")), CRC32_UNREADABLE);

    dir_.write("held", "123456789");
    // The fingerprint asks for exclusive use: a writer and a mere reader both refuse it.
    for (int operation : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(operation == LOCK_EX ? "exclusive" : "shared");
        OtherProcessHold hold(dir_.file("held"), operation);
        ASSERT_TRUE(hold.held());
        EXPECT_EQ(file_crc32(dir_.file("held")), 0xFFFFFFFFu);
    }
    EXPECT_EQ(file_crc32(dir_.file("held")), 0xCBF43926u) << "once released";
}
#endif

#ifndef _WIN32
// Linux only: file modes and another user.
TEST_F(FileCrc32, AReadOnlyFileIsFingerprinted) {
    dir_.write("ro", "123456789");
    ASSERT_EQ(chmod(dir_.file("ro").c_str(), 0444), 0);
    EXPECT_EQ(file_crc32(dir_.file("ro")), 0xCBF43926u);

    // Root may open anything for writing, so show it also for a user who may only read.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    RunResult as_reader = run_in_child([&] {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        // Not through stdio: the parent's unwritten buffer would come along.
        char text[16];
        int n = std::snprintf(text, sizeof text, "%08X", file_crc32(dir_.file("ro")));
        _exit(write(STDOUT_FILENO, text, static_cast<std::size_t>(n)) == n ? 0 : 3);
    });
    EXPECT_EQ(as_reader.code, 0);
    EXPECT_EQ(as_reader.output, "CBF43926");
}
#endif

TEST_F(FileCrc32, AReadThatFailsPartWayGivesAllOnesAndCloses) {
    std::mt19937 random(3);
    // Two reads: the second one starts the buffer over.
    dir_.write("data", random_bytes(EXAMINATION_BUFFER_SIZE + 1, random));
    for (long nth : {1, 2}) {
        SCOPED_TRACE(nth);
        FaultPlatform faults;
        faults.fail(Service::READ, nth);
        use_platform(faults);
        std::uint32_t crc = file_crc32(dir_.file("data"));
        use_platform(host_platform());
        EXPECT_TRUE(faults.fault_reached());
        EXPECT_EQ(crc, 0xFFFFFFFFu);
        EXPECT_EQ(faults.calls(Service::CLOSE), 1);
    }
}

TEST(Crc32Table, IsTheTableOfTheReflectedPolynomial) {
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t reg = n;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
        EXPECT_EQ(crc32_table[n], reg) << n;
    }
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
}

}  // namespace
