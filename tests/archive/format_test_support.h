// What the tests of the archive formats share: a member decoded whole into a string,
// an archive rewritten into memory, and a member found by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_io.h"
#include "archive_test_files.h"

inline std::span<const std::byte> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

inline std::string text_of(std::span<const std::byte> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct Decoding {
    MemberData data;
    std::string bytes;          // what the sink was handed
    bool whole_matches = true;  // `whole`, when given, is exactly the bytes handed
};

// Decodes member `i` through a buffer of `buffer_size` bytes up to `limit`.
inline Decoding decode_member(ArchiveFormat& format, std::size_t i, std::uint64_t limit,
                              std::size_t buffer_size = 32768) {
    std::vector<std::byte> buffer(buffer_size);
    Decoding d;
    d.data = format.read_member(i, limit, buffer, [&](std::span<const std::byte> piece) {
        d.bytes += text_of(piece);
        return true;
    });
    if (d.data.whole) d.whole_matches = text_of(*d.data.whole) == d.bytes;
    return d;
}

// The archive written anew with the changes; empty when the rewrite failed.
inline std::string rewritten(ArchiveFormat& format, const ArchiveChanges& changes) {
    MemoryOutput out;
    if (format.write_without(changes, out) != ArchiveFault::NONE) return {};
    return text_of(out.bytes());
}

// The open() of the image: its fault.
template <typename Format>
ArchiveFault open_fault(const std::string& image) {
    MemoryInput input(bytes_of(image));
    Format format;
    std::size_t member = 0;
    return format.open(input, member);
}
