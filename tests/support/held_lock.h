// A flock held on a file of a test, as another process would hold it, released when it
// goes out of scope.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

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
