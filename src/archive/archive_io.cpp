/*
 * Moves archive bytes to and from memory or an open file, and finds members of one name. Both
 * inputs give 0 at or past the end and cut a longer request to what remains. check_member_names()
 * turns the result of duplicate_name() into a fault.
 */
#include "archive/archive_io.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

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
    // With size_ 100, a request for 64 bytes at offset 90 becomes 10.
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
        // A partial write goes round again with the rest; 0 must count as failure, or the loop
        // might never end.
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::optional<std::size_t> duplicate_name(const std::vector<MemberRecord>& members) {
    std::vector<std::size_t> by_name(members.size());
    std::iota(by_name.begin(), by_name.end(), std::size_t{0});
    // Stable, so twins keep their archive order: names b, a, b sort to places 1, 0, 2, and the
    // result is 2, the later b.
    std::stable_sort(by_name.begin(), by_name.end(), [&members](std::size_t a, std::size_t b) {
        return members[a].name < members[b].name;
    });
    for (std::size_t i = 1; i < by_name.size(); ++i) {
        if (members[by_name[i]].name == members[by_name[i - 1]].name) return by_name[i];
    }
    return std::nullopt;
}

ArchiveFault check_member_names(const std::vector<MemberRecord>& members, std::size_t& member) {
    std::optional<std::size_t> twin = duplicate_name(members);
    member = twin.value_or(members.size());
    return twin ? ArchiveFault::DUPLICATE_NAME : ArchiveFault::NONE;
}
