// The records of the ZIP format as PKWARE's APPNOTE lays them out: signatures, fixed
// sizes, the places of the fields that the reader and the rewrite use, and the search
// for an extra field. Shared by zip_format.cpp (reading) and zip_write.cpp (writing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/little_endian.h"

namespace zip {

inline constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;          // "PK\3\4"
inline constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;        // "PK\1\2"
inline constexpr std::uint32_t END_SIGNATURE = 0x06054b50;            // "PK\5\6"
inline constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;      // "PK\6\6"
inline constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;  // "PK\6\7"
inline constexpr std::uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;     // "PK\7\8"

inline constexpr std::size_t LOCAL_SIZE = 30;
inline constexpr std::size_t CENTRAL_SIZE = 46;
inline constexpr std::size_t END_SIZE = 22;
inline constexpr std::size_t ZIP64_END_SIZE = 56;
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
inline constexpr std::size_t MAX_FIELD = 0xFFFF;  // a name, an extra field or a comment

// Central record fields.
inline constexpr std::size_t C_VERSION_MADE = 4;
inline constexpr std::size_t C_FLAGS = 8;
inline constexpr std::size_t C_METHOD = 10;
inline constexpr std::size_t C_TIME = 12;
inline constexpr std::size_t C_DATE = 14;
inline constexpr std::size_t C_CRC = 16;
inline constexpr std::size_t C_COMPRESSED = 20;
inline constexpr std::size_t C_SIZE = 24;
inline constexpr std::size_t C_NAME_LENGTH = 28;
inline constexpr std::size_t C_EXTRA_LENGTH = 30;
inline constexpr std::size_t C_COMMENT_LENGTH = 32;
inline constexpr std::size_t C_DISK = 34;
inline constexpr std::size_t C_INTERNAL = 36;
inline constexpr std::size_t C_EXTERNAL = 38;
inline constexpr std::size_t C_OFFSET = 42;

// Local header fields.
inline constexpr std::size_t L_FLAGS = 6;
inline constexpr std::size_t L_METHOD = 8;
inline constexpr std::size_t L_CRC = 14;
inline constexpr std::size_t L_COMPRESSED = 18;
inline constexpr std::size_t L_SIZE = 22;
inline constexpr std::size_t L_NAME_LENGTH = 26;
inline constexpr std::size_t L_EXTRA_LENGTH = 28;

inline constexpr std::uint16_t ENCRYPTED_FLAG = 0x0001;
inline constexpr std::uint16_t DESCRIPTOR_FLAG = 0x0008;
inline constexpr std::uint16_t STRONG_ENCRYPTION_FLAG = 0x0040;
inline constexpr std::uint16_t UTF8_FLAG = 0x0800;
inline constexpr std::uint16_t MASKED_DIRECTORY_FLAG = 0x2000;

inline constexpr std::uint16_t ZIP64_FIELD = 0x0001;
inline constexpr std::uint16_t EXTENDED_TIMESTAMP_FIELD = 0x5455;
inline constexpr std::uint16_t AES_FIELD = 0x9901;

inline constexpr std::uint32_t ALL_ONES_32 = 0xFFFFFFFF;
inline constexpr std::uint16_t ALL_ONES_16 = 0xFFFF;

inline std::uint16_t u16(std::span<const std::byte> b, std::size_t at) {
    return load_le16(b.data() + at);
}
inline std::uint32_t u32(std::span<const std::byte> b, std::size_t at) {
    return load_le32(b.data() + at);
}
inline std::uint64_t u64(std::span<const std::byte> b, std::size_t at) {
    return load_le64(b.data() + at);
}

inline void put16(std::span<std::byte> b, std::size_t at, std::uint16_t v) {
    store_le16(v, b.data() + at);
}
inline void put32(std::span<std::byte> b, std::size_t at, std::uint32_t v) {
    store_le32(v, b.data() + at);
}
inline void put64(std::span<std::byte> b, std::size_t at, std::uint64_t v) {
    store_le32(static_cast<std::uint32_t>(v), b.data() + at);
    store_le32(static_cast<std::uint32_t>(v >> 32), b.data() + at + 4);
}

// The data of the first extra field with the id, and where they begin in `extra`; none
// when there is none, or when the fields run past the extra field's end before it.
struct Field {
    std::span<const std::byte> data;
    std::size_t at = 0;
};
inline std::optional<Field> find_field(std::span<const std::byte> extra, std::uint16_t id) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        std::uint16_t field_id = u16(extra, at);
        std::size_t length = u16(extra, at + 2);
        if (at + 4 + length > extra.size()) return std::nullopt;
        if (field_id == id) return Field{extra.subspan(at + 4, length), at + 4};
        at += 4 + length;
    }
    return std::nullopt;
}

}  // namespace zip
