// ARJ archives: a main header (with the archive's comment), then one local header and
// its data per member, then an end marker; each header carries a CRC-32 of itself, and
// a local header the CRC-32 and sizes of its member's original data, so that members
// are fingerprinted without decoding. open() refuses what ARJ itself would not read
// the same way: a damaged or truncated header, a header CRC that does not match, a part
// of a multi-volume archive, two members of one name, and any byte after the end
// marker (ARJ writes none there, except the recovery data of ARJ-PROTECT, which the
// main header locates). A self-extractor's program before the main header is allowed:
// it must begin as an executable does, and ARJ's own search for the main header (the
// first 0x60 0xEA whose header CRC holds) must find the one that is read.
//
// The rewrite copies the kept members' headers, extended headers and data byte for
// byte after the main header, which is kept (or written anew with a new comment and its
// CRC); a member whose data are replaced is written stored (method 0) with a new header
// CRC and data CRC. Recovery data describe the old archive's bytes, so the new one is
// written without them (and says so in its main header).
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

// Where a self-extractor's program may end: ARJ's own (DOS, Windows, Linux) are well
// under it.
inline constexpr std::uint64_t ARJ_STUB_LIMIT = 512 * 1024;

class ArjFormat final : public ArchiveFormat {
public:
    ArjFormat();
    ~ArjFormat() override;

    // Whether the bytes begin with an ARJ main header whose CRC holds (a self-extractor
    // is found by open(), not by this).
    static bool signature(std::span<const std::byte> head);

    [[nodiscard]] ArchiveFault open(ArchiveInput& input, std::size_t& member) override;
    const std::vector<MemberRecord>& members() const override { return members_; }
    // The main header's comment; none when it is empty.
    std::optional<std::string> comment() const override;
    MemberData read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                           const MemberSink& sink) override;
    // Not for an ARJ-SECURITY envelope, which a rewrite would break (ARJ refuses too).
    bool can_rewrite() const override { return !secured_; }
    // A new comment longer than ARJ's 2,048 bytes, or holding a NUL byte, cannot be
    // written: REWRITE_FAILED.
    [[nodiscard]] ArchiveFault write_without(const ArchiveChanges& changes,
                                             ArchiveOutput& out) override;

    // Where each member lies in the archive: its headers (basic and extended) and its
    // data. For the tests, which compare the kept members' bytes.
    struct Extent {
        std::uint64_t header = 0;
        std::uint64_t data = 0;
        std::uint64_t end = 0;
        std::uint8_t method = 0;
        bool garbled = false;
    };
    const std::vector<Extent>& extents() const { return extents_; }

private:
    ArchiveFault read_main_header(std::size_t& member);
    ArchiveFault read_local_headers(std::size_t& member);
    ArchiveFault check_end();
    ArchiveFault write_main_header(const ArchiveChanges& changes, ArchiveOutput& out);
    ArchiveFault write_replaced(std::size_t i, std::span<const std::byte> data, ArchiveOutput& out);

    ArchiveInput* input_ = nullptr;
    std::vector<MemberRecord> members_;
    std::vector<Extent> extents_;
    std::uint64_t stub_ = 0;             // the self-extractor's program: the main header's offset
    std::uint64_t main_end_ = 0;         // past the main header and its extended headers
    std::uint64_t end_marker_ = 0;       // the end marker's offset
    std::vector<std::byte> main_basic_;  // the main header's basic header, as stored
    std::string comment_;
    bool protected_ = false;  // ARJ-PROTECT recovery data follow the end marker
    bool secured_ = false;
    std::unique_ptr<LzhDecoder> decoder_;
};
