#include "archive/archive_io.h"

#include <algorithm>
#include <cstring>
#include <new>

long MemoryInput::read_at(std::uint64_t offset, std::span<std::byte> into) {
    if (offset >= bytes_.size()) return 0;
    std::size_t n = std::min<std::size_t>(into.size(), bytes_.size() - offset);
    std::memcpy(into.data(), bytes_.data() + offset, n);
    return static_cast<long>(n);
}

long HandleInput::read_at(std::uint64_t offset, std::span<std::byte> into) {
    if (offset >= size_) return 0;
    auto start = static_cast<std::int64_t>(offset);
    if (platform().seek(handle_, start, Whence::START) != start) return -1;
    std::size_t want = std::min<std::uint64_t>(into.size(), size_ - offset);
    return platform().read(handle_, into.first(want));
}

bool MemoryOutput::write(std::span<const std::byte> bytes) {
    try {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool HandleOutput::write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        long n = platform().write(handle_, bytes);
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    return true;
}
