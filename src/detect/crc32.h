// The file fingerprint's CRC-32: the standard one of ISO 3309 and ZIP (reflected
// polynomial 0xEDB88320, preset and final complement all ones). file_crc32 reads the
// file through disk_buffer with an exclusive hold; a file it cannot read gives
// 0xFFFFFFFF, which callers treat like any other value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/platform.h"

inline constexpr std::uint32_t CRC32_PRESET = 0xFFFFFFFFu;
inline constexpr std::uint32_t CRC32_UNREADABLE = 0xFFFFFFFFu;

// The 256-entry table of the reflected polynomial.
extern const std::array<std::uint32_t, 256> crc32_table;

// Advances the register over the bytes, one table step per byte: the reference.
std::uint32_t crc32_update_bytewise(std::uint32_t reg, std::span<const std::byte> bytes);
// The same result, eight bytes per step (slicing by eight tables).
std::uint32_t crc32_update_sliced(std::uint32_t reg, std::span<const std::byte> bytes);
// The same result at the speed of the machine: by carry-less multiplication where the
// processor has it (chosen at run time), else sliced.
std::uint32_t crc32_update(std::uint32_t reg, std::span<const std::byte> bytes);

std::uint32_t file_crc32(PathRef path);

// What one read of a file for its fingerprint learns.
struct FileFingerprint {
    // Whether the whole file was read; only then is crc its CRC-32. A file that could
    // not be read has no fingerprint, and so never matches a record.
    bool complete = false;
    std::uint32_t crc = CRC32_UNREADABLE;
    // The count of bytes left in disk_buffer when the whole file came in its first
    // block (so the keyword test can use them); -1 when it did not.
    long whole_in_buffer = -1;
};

// Opens the file with an exclusive hold, reads it and closes it.
FileFingerprint file_fingerprint(PathRef path);

// Reads an open file from its position to its end; the caller opened it and closes it.
// `listed_size` is the size that the file's directory entry gave, or -1. A read of a regular file
// that gives fewer bytes than it asked for has met the end of the file as it was at that moment;
// when the bytes read so far also add up to the listed size, the file is the one that was listed,
// and the read that would only confirm the end with 0 bytes is not made. The bytes and the CRC are
// those the confirming read would have ended with, unless the file grew in between, which another
// process can do only against the hold.
FileFingerprint read_fingerprint(Handle h, std::int64_t listed_size);
