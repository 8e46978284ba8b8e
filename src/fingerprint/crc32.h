// The file fingerprint's CRC-32: the standard one of ISO 3309 and ZIP (reflected
// polynomial 0xEDB88320, preset and final complement all ones), and the one read of a
// file that gives it. The scan and the add operation compute it the same way, so the
// value an add records is the value a scan finds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/platform.h"

inline constexpr std::uint32_t CRC32_PRESET = 0xFFFFFFFFu;
inline constexpr std::uint32_t CRC32_UNREADABLE = 0xFFFFFFFFu;

// The 256-entry table of the reflected polynomial, built from it at compile time.
extern const std::array<std::uint32_t, 256> crc32_table;

// One byte: one table lookup, one shift, two exclusive ors.
inline std::uint32_t crc32_step(std::uint32_t reg, std::byte b) {
    return crc32_table[(reg ^ static_cast<std::uint32_t>(b)) & 0xFF] ^ (reg >> 8);
}

// Advances the register over the bytes at the speed of the machine: by carry-less
// multiplication where the processor has it (chosen at run time), else portably.
std::uint32_t crc32_update(std::uint32_t reg, std::span<const std::byte> bytes);
// The same result eight bytes per step (slicing by eight tables), on any processor.
std::uint32_t crc32_update_portable(std::uint32_t reg, std::span<const std::byte> bytes);

// What one read of a file for its fingerprint learns.
struct FileFingerprint {
    // Whether the whole file was read; only then is crc its CRC-32. A file that could
    // not be read has no fingerprint, and so never matches a record.
    bool complete = false;
    std::uint32_t crc = CRC32_UNREADABLE;
    // The file's bytes, when they all fit in the buffer together (so that the keyword
    // test can use them without a second read); absent when they did not.
    std::optional<std::span<const std::byte>> whole;
};

// Reads an open file from its position to its end into the buffer, filling it before
// it starts over; the caller opened it and closes it. A read of a regular file that
// gives fewer bytes than it asked for has met the end of the file as it was at that
// moment, so no read is made only to see the end: with the file's `expected_size` (or
// -1 when it is not known), the first read asks for that size and one byte more, and a
// file of that size comes whole in one read.
FileFingerprint read_fingerprint(Handle h, std::span<std::byte> buffer, std::int64_t expected_size);

// The CRC-32 of a whole file, read with an exclusive hold; 0xFFFFFFFF for a file that
// cannot be opened.
std::uint32_t file_crc32(PathRef path, std::span<std::byte> buffer);
