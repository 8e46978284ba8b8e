// ZIP archives, read and rewritten by one reader of their own: the end record (zip64
// too), every central record, every local header and data descriptor, and every byte
// between them accounted for, so that what the scan examines is what an extractor
// sees and what the rewrite copies. Members are decoded through zlib, libbz2, liblzma
// and libzstd where the build has them (zip_decode.h); every other method is named.
// The rewrite copies whatever precedes the first member, and every kept member's local
// header, data and descriptor, byte for byte; the kept central records are copied as
// they are, with only their offsets changed; the end records are written anew.
//
// A self-extractor whose offsets count from the start of its ZIP part (not fixed with
// `zip -A`) is read by the shift between where its central directory says it is and
// where it is, and rewritten with the same convention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_format.h"

// Where a member lies and what its records hold, as the rewrite and the decoder need.
// Offsets are places in the input (the shift added).
struct ZipEntry {
    std::uint64_t central_at = 0;
    std::size_t central_length = 0;  // fixed part, name, extra field and comment
    // Where in the central record its local header's offset is: 42 (the 32-bit field),
    // or the place of its 64 bits in the zip64 field.
    std::size_t offset_field = 42;
    bool offset_in_zip64 = false;
    std::uint64_t local_at = 0;
    std::uint64_t data_at = 0;
    std::uint64_t end = 0;  // after its data and its data descriptor
    std::uint16_t flags = 0;
    std::uint16_t method = 0;           // the real method: for WinZip AES, the one its field names
    std::uint16_t recorded_method = 0;  // as the records hold it (99 for WinZip AES)
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
};

// The end of the archive as the reader found it.
struct ZipEnd {
    std::uint64_t directory_at = 0;  // in the input
    std::uint64_t directory_size = 0;
    std::uint64_t shift = 0;  // what to add to a recorded offset to find its place
    bool zip64 = false;
    std::uint64_t zip64_at = 0;  // the zip64 end record, in the input
    std::uint64_t zip64_length = 0;
    std::uint64_t first_member = 0;  // where the members begin: all before is the prefix
    std::string comment;
};

class ZipFormat final : public ArchiveFormat {
public:
    [[nodiscard]] ArchiveFault open(ArchiveInput& input, std::size_t& member) override;
    const std::vector<MemberRecord>& members() const override { return records_; }
    std::optional<std::string> comment() const override { return end_.comment; }
    MemberData read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                           const MemberSink& sink) override;
    [[nodiscard]] ArchiveFault write_without(const ArchiveChanges& changes,
                                             ArchiveOutput& out) override;

    const std::vector<ZipEntry>& entries() const { return entries_; }
    const ZipEnd& end() const { return end_; }

private:
    ArchiveInput* input_ = nullptr;
    std::vector<MemberRecord> records_;
    std::vector<ZipEntry> entries_;
    ZipEnd end_;
};

// Whether the bytes begin like a ZIP archive: a local header, or the end record of an
// empty archive.
bool looks_like_zip(std::span<const std::byte> start);
