// What every archive format offers the archive scan, whatever its layout: the members
// as its headers declare them, a member's data decoded within a limit, and the archive
// written anew without some members (or with some members' data replaced), every other
// member's bytes kept as they are. A format reads its archive through ArchiveInput (a
// held file, or the bytes of an archive inside another one) and writes the new one to
// ArchiveOutput, so that the same code serves an upload and an archive nested in it;
// holding, replacing and refusing are the source's business, never the format's.
//
// Calling sequence: open() once; then members(), read_member() and comment() in any
// order; then at most one write_without(). A format found damaged by open() is not
// asked anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// Everything that can keep an archive from being examined or cleaned. Each fault has
// its exit code and its message in the archive scan's table.
enum class ArchiveFault {
    NONE,
    CANNOT_OPEN,       // missing, held by another process, or no file
    UNREADABLE,        // a read failed
    NOT_AN_ARCHIVE,    // no archive of a format this build reads
    FORMAT_NOT_READ,   // an archive of a known format that is not read (ARC, ZOO, ...)
    DAMAGED,           // its directory or headers are damaged or truncated
    MULTI_DISK,        // one part of an archive split over several disks or volumes
    ENCRYPTED,         // a member that must be read is encrypted
    METHOD,            // a member that must be read is compressed by a method not read
    DUPLICATE_NAME,    // two members of one name
    LOCAL_HEADER,      // a member's headers disagree with each other (ZIP: local/central)
    MEMBER_DAMAGED,    // a member's data end before its declared size, or fail its check
    MEMBER_OVERSIZED,  // a member's data go on past its declared size
    NO_MEMORY,         //
    ALL_ADS,           // nothing but ads: the rewrite would leave no member
    REWRITE_FAILED,    // the new archive could not be written or put in place
    CANNOT_CLEAN,      // an ad was found in a format that cannot be rewritten (RAR)
    LIMITS,            // nested archives beyond the limits for the whole upload
    // A fault added here needs its row in the archive scan's table of texts, which
    // does not compile without it.
};

// A member as the archive's headers declare it. Nothing here has been proven by the
// member's data: read_member() does that.
struct MemberRecord {
    std::string name;                   // the stored bytes, folders included, unconverted
    std::uint64_t size = 0;             // declared, uncompressed
    std::uint64_t compressed_size = 0;  // its data's bytes in the archive
    // The declared CRC-32 of the uncompressed data, where the format records one (ZIP,
    // ARJ, 7z); a format with another check (LHA's CRC-16) or none (tar) leaves it out.
    std::optional<std::uint32_t> crc32;
    bool has_data = true;  // false only for an entry without data: a directory
    bool encrypted = false;
    std::string method;          // as a message names it: "deflate", "-lh5-", "implode"
    bool decodable = true;       // read_member() can decode it in this build
    bool stops_at_size = false;  // any extractor stops at the declared size, whatever
                                 // the data hold (ZIP's shrink, reduce and implode)
    FileStamp stamp;             // its modification time, as an extractor restores it
};

// The archive's bytes, at any offset: a held file, or an archive held in memory.
class ArchiveInput {
public:
    virtual ~ArchiveInput() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to into.size() bytes at `offset`: the count, 0 at the end, < 0 on error.
    [[nodiscard]] virtual long read_at(std::uint64_t offset, std::span<std::byte> into) = 0;
};

// Where a format writes a new archive, in order.
class ArchiveOutput {
public:
    virtual ~ArchiveOutput() = default;
    [[nodiscard]] virtual bool write(std::span<const std::byte> bytes) = 0;
};

// What decoding a member gave. The data are decoded up to the limit asked for; when
// they end before it, the member's data ended, and they must then be exactly its
// declared size and pass its check (else MEMBER_DAMAGED).
struct MemberData {
    ArchiveFault fault = ArchiveFault::NONE;
    std::uint64_t produced = 0;  // bytes decoded, at most the limit
    bool ended = false;          // the data ended before the limit: `produced` is all
    std::uint32_t crc32 = 0;     // of the bytes produced
    // The bytes produced, when they came in one piece of the buffer (so that the keyword
    // test needs no second decoding).
    std::optional<std::span<const std::byte>> whole;
};

// Gets the decoded data piece by piece, in order; false stops the decoding.
using MemberSink = std::function<bool(std::span<const std::byte>)>;

// A member whose data a rewrite replaces (an archive nested in it, cleaned): the new
// data, uncompressed; the format compresses and records them as it sees fit.
struct ReplacedMember {
    std::size_t member = 0;
    std::span<const std::byte> data;
};

// What a rewrite changes: members left out, members whose data are replaced, and the
// archive's comment (none: kept as it is).
struct ArchiveChanges {
    std::span<const std::size_t> removed;  // places in members(), ascending
    std::span<const ReplacedMember> replaced;
    std::optional<std::string> comment;
};

class ArchiveFormat {
public:
    virtual ~ArchiveFormat() = default;

    // Reads the directory or headers and checks that every byte of the archive is
    // accounted for; NONE, or the fault with `member` naming the member it concerns
    // (members().size() when it concerns none).
    [[nodiscard]] virtual ArchiveFault open(ArchiveInput& input, std::size_t& member) = 0;
    virtual const std::vector<MemberRecord>& members() const = 0;
    // The archive's own comment, where the format has one.
    virtual std::optional<std::string> comment() const { return std::nullopt; }

    // Decodes member `i` through `buffer` up to `limit` bytes, handing each piece to
    // `sink`; METHOD or ENCRYPTED for a member that cannot be decoded.
    virtual MemberData read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                                   const MemberSink& sink) = 0;

    // Whether write_without() can be asked at all (a RAR cannot be written).
    virtual bool can_rewrite() const { return true; }
    // Writes the archive with the changes to `out`: NONE, REWRITE_FAILED (a write
    // failed) or NO_MEMORY.
    [[nodiscard]] virtual ArchiveFault write_without(const ArchiveChanges& changes,
                                                     ArchiveOutput& out) = 0;
};
