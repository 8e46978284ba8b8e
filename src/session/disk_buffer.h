// The one work buffer for file contents: every read of a file's bytes (fingerprint,
// keyword test, copies) goes through it. The run allocates it once and hands it down to
// the operation as a span; each use overwrites it, and no use relies on what an earlier
// one left there. Its size is the scan's to choose: the largest candidate and one byte
// more (detect/examination_limits.h).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

class DiskBuffer {
public:
    // false when the memory cannot be had.
    [[nodiscard]] bool allocate(std::size_t size);
    std::span<std::byte> bytes() const { return {block_.get(), size_}; }

private:
    std::unique_ptr<std::byte[]> block_;
    std::size_t size_ = 0;
};
