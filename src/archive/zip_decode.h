// The compression methods of ZIP members: their names for messages, which of them this
// build decodes (stored; deflate through zlib; bzip2 through libbz2, LZMA and xz through
// liblzma, zstd through libzstd where the build has them), and the decoding of one
// member's data within a limit, through the caller's buffer. The decoders read the
// compressed bytes through an input buffer of their own and allocate what their
// libraries need; nothing here holds a member whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "archive/archive_format.h"

namespace zip_method {
inline constexpr std::uint16_t STORED = 0;
inline constexpr std::uint16_t SHRINK = 1;
inline constexpr std::uint16_t REDUCE_1 = 2;
inline constexpr std::uint16_t REDUCE_4 = 5;
inline constexpr std::uint16_t IMPLODE = 6;
inline constexpr std::uint16_t DEFLATE = 8;
inline constexpr std::uint16_t DEFLATE64 = 9;
inline constexpr std::uint16_t BZIP2 = 12;
inline constexpr std::uint16_t LZMA = 14;
inline constexpr std::uint16_t ZSTD = 93;
inline constexpr std::uint16_t XZ = 95;
inline constexpr std::uint16_t PPMD = 98;
inline constexpr std::uint16_t AES = 99;  // WinZip's: the real method is in its extra field
}  // namespace zip_method

// Bit 1 of an LZMA member's flags: its stream ends with an end marker; without it, the
// stream ends at the declared size.
inline constexpr std::uint16_t LZMA_END_MARKER_FLAG = 0x0002;

// "deflate", "implode", "method 77" for one that has no name.
std::string zip_method_name(std::uint16_t method);
// Whether this build decodes the method.
bool zip_method_decodable(std::uint16_t method);
// Whether every extractor stops at the declared size, whatever the data hold: shrink,
// reduce and implode, and LZMA without its end marker.
bool zip_method_stops_at_size(std::uint16_t method, std::uint16_t flags);

// A member's compressed data and how to decode them.
struct ZipData {
    std::uint64_t at = 0;  // in the input
    std::uint64_t compressed = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint64_t size = 0;  // declared, for a stream that ends at it
};

// Decodes up to `limit` bytes through `buffer`, handing each piece to `sink`: the buffer
// is filled whole before each piece but the last. Sets `produced`, `ended` (the data
// ended before the limit), `crc32` of what was produced, and `whole` when it all came in
// one piece; the fault is UNREADABLE (a read failed), MEMBER_DAMAGED (the stream is
// broken or cut short), NO_MEMORY or METHOD. A sink that says false stops the decoding
// with no fault and `ended` false. It is the caller that compares with the records.
MemberData decode_zip_data(ArchiveInput& input, const ZipData& data, std::uint64_t limit,
                           std::span<std::byte> buffer, const MemberSink& sink);
