// An upload archive as the scan sees it: held exclusively from its opening to the end
// of the run, read through the held handle by its format's reader (ZIP: zip_format.h),
// its members listed from its directory and the whole of it checked before any member
// is examined. A member's data are decoded on demand through the disk buffer, within a
// limit, and the ads leave in one rewrite that copies every other member as it is,
// written beside the archive and put in its place by the lock-and-replace module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_io.h"
#include "archive/zip_format.h"
#include "platform/file_replacement.h"
#include "platform/platform.h"

class Archive {
public:
    explicit Archive(std::string_view path) : file_(path) {}
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Takes the archive exclusively for the rest of the run.
    [[nodiscard]] bool hold();
    FileId id() const { return id_; }
    // Reads the directory and checks the archive; `member` names the member a fault
    // concerns (members().size() when it concerns none).
    [[nodiscard]] ArchiveFault open(std::size_t& member);
    const std::vector<MemberRecord>& members() const { return format_.members(); }
    std::optional<std::string> comment() const { return format_.comment(); }

    // Decodes member `i` up to `limit` bytes through the buffer (ArchiveFormat's
    // read_member), its data checked against its records when they end.
    MemberData read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                           const MemberSink& sink) {
        return format_.read_member(i, limit, buffer, sink);
    }

    // Replaces the archive by one with the changes: NONE, REWRITE_FAILED or NO_MEMORY,
    // the archive as it was in both of the last.
    [[nodiscard]] ArchiveFault rewrite(const ArchiveChanges& changes);

private:
    FileReplacement file_;
    FileId id_;
    std::optional<HandleInput> input_;
    ZipFormat format_;
};
