// The one work buffer for file contents: every read of a file's bytes (fingerprint,
// keyword test, copies) goes through it. The run allocates it once and hands it down to
// the operation as a span; each use overwrites it, and no use relies on what an earlier
// one left there.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

// The largest file that a scan examines (32,768 bytes) and one byte more: one read
// gives such a file whole and shows its end in the same call.
inline constexpr std::size_t DISK_BUFFER_SIZE = 32768 + 1;

class DiskBuffer {
public:
    // false when the memory cannot be had.
    [[nodiscard]] bool allocate(std::size_t size);
    std::span<std::byte> bytes() const { return {block_.get(), size_}; }

private:
    std::unique_ptr<std::byte[]> block_;
    std::size_t size_ = 0;
};
