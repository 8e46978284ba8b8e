/*
 * Hands the reading and writing to the format; hold() must succeed before open(), which
 * dereferences the input that hold() sets up.
 */
#include "archive/archive.h"

bool Archive::hold() {
    FileStatus status;
    if (file_.hold(false, OpenMode::READ) != HoldResult::HELD ||
        platform().file_status(file_.handle(), status) != 0 || status.size < 0)
        return false;
    id_ = status.id;
    input_.emplace(file_.handle(), static_cast<std::uint64_t>(status.size));
    return true;
}

ArchiveFault Archive::open(std::size_t& member) {
    return format_.open(*input_, member);
}

ArchiveFault Archive::rewrite(const ArchiveChanges& changes) {
    if (!file_.begin_commit()) return ArchiveFault::REWRITE_FAILED;
    HandleOutput out(file_.replacement());
    ArchiveFault fault = format_.write_without(changes, out);
    // A fault from the format skips finish_commit(), so a half-written replacement never takes the
    // archive's place.
    if (fault == ArchiveFault::NONE && !file_.finish_commit()) fault = ArchiveFault::REWRITE_FAILED;
    if (fault != ArchiveFault::NONE) file_.abandon_commit();
    return fault;
}
