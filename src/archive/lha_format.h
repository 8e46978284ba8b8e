// LHA (LZH) archives: a header and its data per member, then an end marker of one 0
// byte. Headers of levels 0 and 1 (an 8-bit checksum, the name inside, level 1 with
// extended headers after it), 2 (a 16-bit size of the whole header, extended headers
// inside) and 3 (32-bit sizes) are read, with their extended headers for the name,
// the folder, 64-bit sizes and the Unix time; the header CRC of the common extended
// header is checked where there is one. The member's check is a CRC-16 of its data,
// so MemberRecord::crc32 stays empty (a fingerprint needs the data decoded), and
// read_member() checks the CRC-16 of data that end within its limit.
//
// Decoded: -lh0- (and LArc's -lz4- and PMarc's -pm0-, also stored), -lh5-, -lh6-,
// -lh7-; -lhd- is a folder. The other methods are named but not decoded. open()
// refuses a header that is damaged, truncated or fails its checksum or CRC, data that
// run past the archive, two members of one name, and any byte after the end marker
// (which may be missing: the archive then ends after the last member's data).
//
// A member's name is its folder (from the folder header, or the base header's name)
// and its file name, with the format's separators (0xFF, and '\' in names made on
// other systems than Unix) written '/'.
//
// The rewrite copies the kept members' headers and data byte for byte and ends with
// the end marker; a member whose data are replaced keeps its header with the method
// -lh0-, the new sizes and CRC-16, and its checksum and header CRC computed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/archive_format.h"

class LzhDecoder;

class LhaFormat final : public ArchiveFormat {
public:
    LhaFormat();
    ~LhaFormat() override;

    // Whether the bytes begin with a header of a level and method that LHA writes.
    static bool signature(std::span<const std::byte> head);

    [[nodiscard]] ArchiveFault open(ArchiveInput& input, std::size_t& member) override;
    const std::vector<MemberRecord>& members() const override { return members_; }
    MemberData read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                           const MemberSink& sink) override;
    [[nodiscard]] ArchiveFault write_without(const ArchiveChanges& changes,
                                             ArchiveOutput& out) override;

    // Where each member lies and what its header says beyond MemberRecord.
    struct Entry {
        std::uint64_t header = 0;
        std::uint64_t data = 0;
        std::uint64_t end = 0;
        unsigned level = 0;
        std::uint16_t crc16 = 0;
        std::string method;  // as stored: "-lh5-"
        // In the header (from its start): the fields that a replaced member changes.
        std::size_t header_size = 0;            // header and, for level 1, extended headers
        std::size_t crc_at = 0;                 // the data's CRC-16
        std::optional<std::size_t> header_crc;  // the common extended header's CRC
        std::optional<std::size_t> wide_sizes;  // the 64-bit sizes' extended header data
        std::uint64_t extended_size = 0;        // level 1: extended headers counted as data
    };
    const std::vector<Entry>& entries() const { return entries_; }

private:
    ArchiveFault read_headers(std::size_t& member);
    ArchiveFault write_replaced(std::size_t i, std::span<const std::byte> data, ArchiveOutput& out);

    ArchiveInput* input_ = nullptr;
    std::vector<MemberRecord> members_;
    std::vector<Entry> entries_;
    std::unique_ptr<LzhDecoder> decoder_;
};
