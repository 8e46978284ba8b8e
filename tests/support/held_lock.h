// A file of a test held as another process would hold it, released when it goes out of
// scope: a flock on Linux; on Windows an open with the sharing that the lock stands for
// (LOCK_SH shares reading only, LOCK_EX shares nothing), which Windows enforces on
// every other open.
#pragma once

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
inline constexpr int LOCK_SH = 1;
inline constexpr int LOCK_EX = 2;

class HeldLock {
public:
    // `operation` is LOCK_SH or LOCK_EX; the file is made when missing.
    HeldLock(const std::string& path, int operation);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    void* handle_;
};
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class HeldLock {
public:
    // `operation` is LOCK_SH or LOCK_EX; the file is made when missing.
    HeldLock(const std::string& path, int operation)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT, 0644)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(flock(fd_, operation | LOCK_NB), 0) << path;
    }
    ~HeldLock() { close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};
#endif
