// tar archives as an ArchiveFormat: POSIX ustar, GNU (long names and links in 'L' and
// 'K' entries), pax extended headers (path, size, mtime) and v7. Every header's checksum
// is checked and every byte accounted for: headers and data must lie within the file,
// end with zero blocks, and after them come only zeros or bytes in which no header
// could be found (`tar -i` looks for headers past the end: one found there would be a
// member that the scan never saw). Entries that two extractors could read differently
// are refused as damage: a link, a directory, a device or a FIFO whose size says that
// data follow it, a long name or a pax header with no entry after it, a global pax
// header that sets a size.
//
// Members: regular files (also contiguous files and types tar does not know, which
// extractors make regular files) hold data and are candidates; directories, links
// (hard links hold no data), devices and FIFOs are listed without data. GNU sparse
// files are listed, never decoded (METHOD). A rewrite copies the kept entries' blocks
// byte for byte (with the long-name and pax blocks before them), writes a replaced
// member's header anew (size, checksum) with its new data, and ends with the end
// blocks as they were (two zero blocks where there were fewer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/archive_format.h"

inline constexpr std::size_t TAR_BLOCK_SIZE = 512;

class TarFormat final : public ArchiveFormat {
public:
    // `input` must outlive the format.
    [[nodiscard]] ArchiveFault open(ArchiveInput& input, std::size_t& member) override;
    const std::vector<MemberRecord>& members() const override { return members_; }
    MemberData read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                           const MemberSink& sink) override;
    [[nodiscard]] ArchiveFault write_without(const ArchiveChanges& changes,
                                             ArchiveOutput& out) override;

    // Where the end blocks begin: the bytes of the entries end here.
    std::uint64_t entries_end() const { return entries_end_; }

private:
    // A run of blocks that precede an entry's own header: a long name or link ('L', 'K')
    // or a pax header ('x').
    struct Prefix {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        bool pax = false;
    };
    // One entry with everything that belongs to it, in the archive's order: a member,
    // or a global pax header or volume label that belongs to none (kept always).
    struct Entry {
        std::uint64_t begin = 0;   // its first block (of the prefixes, else the header)
        std::uint64_t header = 0;  // its own header block
        std::uint64_t data = 0;    // its data
        std::uint64_t end = 0;     // past its last data block
        std::optional<std::size_t> member;
        std::vector<Prefix> prefixes;
        std::string pax_records;  // the records of its pax headers, as they were
    };
    struct Pending;

    ArchiveFault read_entries(std::size_t& member);
    ArchiveFault read_entry(std::uint64_t& pos, Pending& pending, std::size_t& member);
    ArchiveFault check_end(std::uint64_t end);
    bool read_exact(std::uint64_t offset, std::span<std::byte> into);
    bool copy_range(std::uint64_t begin, std::uint64_t end, ArchiveOutput& out);
    bool write_replaced(const Entry& entry, std::span<const std::byte> data, ArchiveOutput& out);
    bool write_end(ArchiveOutput& out);

    ArchiveInput* input_ = nullptr;
    std::vector<MemberRecord> members_;
    std::vector<Entry> entries_;
    std::vector<std::size_t> member_entry_;  // the entry of each member
    std::uint64_t entries_end_ = 0;
    std::uint64_t zero_blocks_at_end_ = 0;  // zero blocks right after the entries
    bool read_failed_ = false;
};
