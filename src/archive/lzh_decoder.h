// The decoder of the LZSS and static Huffman family that LHA's -lh5-, -lh6- and
// -lh7- and ARJ's methods 1 to 4 share, and the reading of one member's data (stored
// or packed) within a limit that both formats' read_member() are. A corrupt stream
// never reads or writes out of bounds: codes are checked against their tables, every
// distance against the bytes decoded so far, and the input is never read past the
// member's compressed size. Its time is bounded by the bytes it produces: every block
// holds at least one code, and every code produces at least one byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "archive/archive_format.h"

enum class LzhMethod {
    LH5,          // LHA -lh5-: 8 KiB dictionary, blocks of static Huffman codes
    LH6,          // LHA -lh6-: 32 KiB
    LH7,          // LHA -lh7-: 64 KiB
    ARJ,          // ARJ methods 1 to 3: LHA's blocks, positions of up to 64 KiB
    ARJ_FASTEST,  // ARJ method 4: no Huffman, lengths and positions in unary-prefixed codes
};

// How a call of decode() ended.
enum class LzhStatus {
    MORE,        // the output is full, and the stream may go on
    END,         // the stream ended where a code could begin: nothing but padding is left
    BROKEN,      // the stream is corrupt, or ends inside a code
    UNREADABLE,  // the archive could not be read
};

// CRC-16 of LHA (reflected polynomial 0xA001, preset 0), of the data and of level 2
// and 3 headers.
std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::byte> bytes);

class LzhDecoder {
public:
    LzhDecoder();
    ~LzhDecoder();
    LzhDecoder(const LzhDecoder&) = delete;
    LzhDecoder& operator=(const LzhDecoder&) = delete;

    // Starts a stream of `length` bytes at `offset` of the input.
    void start(LzhMethod method, ArchiveInput& input, std::uint64_t offset, std::uint64_t length);
    // Decodes into `out` as far as it goes, `produced` bytes of it.
    LzhStatus decode(std::span<std::byte> out, std::size_t& produced);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// One member's data as its header declares them.
struct PackedMember {
    std::optional<LzhMethod> method;  // none: stored
    std::uint64_t offset = 0;         // of its data in the archive
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;  // declared, uncompressed
};

struct PackedData {
    MemberData data;
    std::uint16_t crc16 = 0;  // of the bytes produced
};

// Decodes the member through `buffer` up to `limit` bytes, handing each piece to
// `sink`, and computes both checks of the bytes produced. Data that go on past the
// declared size (a stream with codes left, compressed bytes left over, stored data
// longer than declared) are MEMBER_OVERSIZED; data that end before it, or a broken
// stream, MEMBER_DAMAGED; comparing the check is the format's. The format's `decoder`
// is made on its first packed member and kept for the next; NO_MEMORY when it cannot
// be made.
PackedData read_packed_member(const PackedMember& member, std::unique_ptr<LzhDecoder>& decoder,
                              ArchiveInput& input, std::uint64_t limit, std::span<std::byte> buffer,
                              const MemberSink& sink);

// Copies `length` bytes of the input at `offset` to the output, through a buffer of
// its own: false when a read or a write failed, or the input ended early (a rewrite
// then fails).
[[nodiscard]] bool copy_input(ArchiveInput& input, std::uint64_t offset, std::uint64_t length,
                              ArchiveOutput& out);

// What the two formats' headers share: little-endian fields, and time stamps.
std::uint16_t get16(std::span<const std::byte> bytes, std::size_t at);
std::uint32_t get32(std::span<const std::byte> bytes, std::size_t at);
void put16(std::span<std::byte> bytes, std::size_t at, std::uint16_t value);
void put32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value);
// Reads exactly into.size() bytes at `offset`; false when fewer could be read.
[[nodiscard]] bool read_exact(ArchiveInput& input, std::uint64_t offset, std::span<std::byte> into);
// A DOS date and time, as local time (as an extractor on the host restores it).
FileStamp stamp_of_dos_time(std::uint32_t dos);
FileStamp stamp_of_unix_time(std::int64_t seconds);
