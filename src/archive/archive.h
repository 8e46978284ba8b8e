// An upload archive as a scan sees it: held exclusively from its opening to the end of
// the run, read by libzip through the platform, its members listed from the central
// directory and the whole of it checked before any member is examined. A member's data
// is decompressed on demand through the disk buffer, never beyond its declared size and
// one byte more, and the ads leave in one rewrite that copies every other member's
// compressed data as it is. Every fault is an ArchiveFault, which the scan reports.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_layout.h"
#include "archive/archive_source.h"
#include "platform/file_replacement.h"
#include "platform/platform.h"

enum class ArchiveFault {
    NONE,
    CANNOT_OPEN,       // missing, held by another process, or no file
    NO_LIBZIP,         // libzip cannot be loaded
    UNREADABLE,        // a read failed
    NOT_A_ZIP,         // no ZIP archive at all (ARJ, LZH, RAR, 7z, an empty file...)
    DAMAGED,           // the central directory is damaged or truncated
    MULTI_DISK,        // one part of an archive split over several disks
    ENCRYPTED,         // a member the scan must read is encrypted
    METHOD,            // a member the scan must read is compressed by a method libzip lacks
    DUPLICATE_NAME,    // two members of one name
    LOCAL_HEADER,      // a local header disagrees with its central record
    MEMBER_DAMAGED,    // a member's data do not match its CRC or declared size
    MEMBER_OVERSIZED,  // a member's data go on past its declared size
    NO_MEMORY,
    ALL_ADS,         // nothing but ads: the rewrite would leave no member
    REWRITE_FAILED,  // the new archive could not be written or put in place
};

struct ArchiveMember {
    std::uint64_t index = 0;  // libzip's, in central directory order
    CentralRecord central;
    bool is_file = true;  // not a directory or a symbolic link
    bool encrypted = false;
    FileStamp stamp;  // its modification time, as an extractor would restore it
};

// What decompressing a member gave: NONE when its data are whole and match its record.
struct ZipMemberData {
    ArchiveFault fault = ArchiveFault::NONE;
    // The data, when they came whole in one piece of the buffer (so that the keyword
    // test needs no second decompression).
    std::optional<std::span<const std::byte>> whole;
};

// Gets the data piece by piece, in order; false stops the reading.
using MemberSink = std::function<bool(std::span<const std::byte>)>;

class Archive {
public:
    explicit Archive(std::string_view path) : file_(path) {}
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive();

    // Takes the archive exclusively for the rest of the run.
    [[nodiscard]] bool hold();
    FileId id() const { return id_; }
    // Reads the central directory and checks the archive; `member` names the member a
    // fault concerns.
    ArchiveFault open(std::size_t& member);
    const std::vector<ArchiveMember>& members() const { return members_; }

    // Decompresses the member through the buffer, handing each piece to `sink`, and
    // checks its length and CRC against its central record.
    ZipMemberData read_member(const ArchiveMember& m, std::span<std::byte> buffer,
                              const MemberSink& sink);

    // Rewrites the archive without the members given by their places in members():
    // NONE, REWRITE_FAILED or NO_MEMORY, the archive as it was in both of the last.
    ArchiveFault remove_members(std::span<const std::size_t> removed);

private:
    ArchiveFault open_zip();
    ArchiveFault list_members(std::size_t& member);
    ArchiveFault check_members(std::size_t& member) const;

    FileReplacement file_;
    FileId id_;
    ArchiveSource source_;
    zip_t* zip_ = nullptr;
    std::vector<ArchiveMember> members_;
};
