#include "support/fault_platform.h"

bool FaultPlatform::hit(Service s) {
    long n = ++calls_[static_cast<int>(s)];
    bool failing = s == target_ && (n == fail_at_ || (persistent_ && n > fail_at_));
    injected_ = failing;
    if (failing) {
        fault_reached_ = true;
        injected_error_ = (s == Service::WRITE && disk_full_) ? PlatformError::NO_SPACE
                                                               : PlatformError::FAILED;
    }
    return failing;
}

Handle FaultPlatform::open_file(PathRef path, OpenMode mode, Sharing sharing) {
    return hit(Service::OPEN) ? NO_HANDLE : base_.open_file(path, mode, sharing);
}

Handle FaultPlatform::open_temporary(PathRef beside, HostPath& created) {
    return hit(Service::OPEN) ? NO_HANDLE : base_.open_temporary(beside, created);
}

long FaultPlatform::read(Handle h, std::span<std::byte> into) {
    return hit(Service::READ) ? -1 : base_.read(h, into);
}

long FaultPlatform::write(Handle h, std::span<const std::byte> from) {
    if (!hit(Service::WRITE)) return base_.write(h, from);
    // A full disk takes part of the data before it refuses more.
    if (disk_full_ && from.size() > 1) return base_.write(h, from.first(from.size() / 2));
    return -1;
}

std::int64_t FaultPlatform::seek(Handle h, std::int64_t offset, Whence whence) {
    return hit(Service::SEEK) ? -1 : base_.seek(h, offset, whence);
}

int FaultPlatform::sync(Handle h) { return hit(Service::SYNC) ? -1 : base_.sync(h); }

int FaultPlatform::close(Handle h) {
    // A failed close still releases the descriptor, as on the host.
    if (hit(Service::CLOSE)) {
        base_.close(h);
        injected_ = true;
        return -1;
    }
    return base_.close(h);
}

int FaultPlatform::file_identity(Handle h, FileId& id) {
    return hit(Service::IDENTITY) ? -1 : base_.file_identity(h, id);
}

int FaultPlatform::path_identity(PathRef path, FileId& id) {
    return hit(Service::IDENTITY) ? -1 : base_.path_identity(path, id);
}

int FaultPlatform::get_file_stamp(Handle h, FileStamp& stamp) {
    return hit(Service::STAMP) ? -1 : base_.get_file_stamp(h, stamp);
}

int FaultPlatform::set_file_stamp(Handle h, const FileStamp& stamp) {
    return hit(Service::STAMP) ? -1 : base_.set_file_stamp(h, stamp);
}

int FaultPlatform::set_file_attributes(PathRef path, unsigned attributes) {
    return hit(Service::ATTRIBUTES) ? -1 : base_.set_file_attributes(path, attributes);
}

int FaultPlatform::delete_file(PathRef path) {
    return hit(Service::DELETE) ? -1 : base_.delete_file(path);
}

int FaultPlatform::rename_file(PathRef from, PathRef to) {
    return hit(Service::RENAME) ? -1 : base_.rename_file(from, to);
}

int FaultPlatform::sync_directory(PathRef file) {
    return hit(Service::SYNC) ? -1 : base_.sync_directory(file);
}

int FaultPlatform::find_files(std::string_view pattern, std::vector<FindEntry>& entries) {
    return hit(Service::FIND) ? -1 : base_.find_files(pattern, entries);
}
