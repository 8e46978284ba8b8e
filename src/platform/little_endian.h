// Numbers in the little-endian byte order of NIXBILL's files, whatever the host's own
// order: the database's count and records, the CRC's eight-byte steps, and the records
// of ZIP archives.
#pragma once

#include <cstddef>
#include <cstdint>

inline std::uint32_t load_le32(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t load_le64(const std::byte* p) {
    return static_cast<std::uint64_t>(load_le32(p)) | static_cast<std::uint64_t>(load_le32(p + 4))
                                                          << 32;
}

inline std::uint16_t load_le16(const std::byte* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1])
                                                                        << 8);
}

inline void store_le32(std::uint32_t v, std::byte* p) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::byte>(v >> (8 * i));
}

inline void store_le16(std::uint16_t v, std::byte* p) {
    p[0] = static_cast<std::byte>(v & 0xFF);
    p[1] = static_cast<std::byte>(v >> 8);
}
