#include "support/fault_platform.h"

#include <algorithm>

bool FaultPlatform::hit(Service s, std::string_view path) {
    long n = ++calls_[static_cast<int>(s)];
    if (s == hook_service_ && n == hook_at_ && hook_) {
        // Taken out first: the action may itself call the platform.
        std::function<void()> action = std::move(hook_);
        hook_ = nullptr;
        action();
    }
    bool failing = s == target_ && (n == fail_at_ || (persistent_ && n > fail_at_));
    injected_ = failing;
    if (failing) {
        if (!fault_reached_) fault_path_ = std::string(path);
        if (std::find(fault_paths_.begin(), fault_paths_.end(), path) == fault_paths_.end())
            fault_paths_.emplace_back(path);
        fault_reached_ = true;
        injected_error_ = (s == Service::WRITE && disk_full_) ? PlatformError::NO_SPACE
                                                               : PlatformError::FAILED;
    }
    return failing;
}

std::string FaultPlatform::handle_path(Handle h) const {
    auto it = handle_paths_.find(h);
    return it == handle_paths_.end() ? std::string() : it->second;
}

Handle FaultPlatform::opened(Handle h, std::string_view path) {
    if (h != NO_HANDLE) handle_paths_[h] = std::string(path);
    return h;
}

Handle FaultPlatform::open_file(PathRef path, OpenMode mode, Sharing sharing) {
    if (hit(Service::OPEN, path.text)) return NO_HANDLE;
    return opened(base_.open_file(path, mode, sharing), path.text);
}

Handle FaultPlatform::open_temporary(PathRef beside, HostPath& created) {
    if (hit(Service::OPEN, beside.text)) return NO_HANDLE;
    Handle h = base_.open_temporary(beside, created);
    return opened(h, created.text);
}

long FaultPlatform::read(Handle h, std::span<std::byte> into) {
    return hit(Service::READ, h) ? -1 : base_.read(h, into);
}

long FaultPlatform::write(Handle h, std::span<const std::byte> from) {
    if (!hit(Service::WRITE, h)) return base_.write(h, from);
    // A full disk takes part of the data before it refuses more.
    if (disk_full_ && from.size() > 1) return base_.write(h, from.first(from.size() / 2));
    return -1;
}

std::int64_t FaultPlatform::seek(Handle h, std::int64_t offset, Whence whence) {
    return hit(Service::SEEK, h) ? -1 : base_.seek(h, offset, whence);
}

int FaultPlatform::sync(Handle h) { return hit(Service::SYNC, h) ? -1 : base_.sync(h); }

int FaultPlatform::close(Handle h) {
    bool failing = hit(Service::CLOSE, h);
    handle_paths_.erase(h);
    // A failed close still releases the descriptor, as on the host.
    if (failing) {
        base_.close(h);
        injected_ = true;
        return -1;
    }
    return base_.close(h);
}

int FaultPlatform::file_identity(Handle h, FileId& id) {
    return hit(Service::IDENTITY, h) ? -1 : base_.file_identity(h, id);
}

int FaultPlatform::path_identity(PathRef path, FileId& id) {
    return hit(Service::IDENTITY, path.text) ? -1 : base_.path_identity(path, id);
}

int FaultPlatform::get_file_stamp(Handle h, FileStamp& stamp) {
    return hit(Service::STAMP, h) ? -1 : base_.get_file_stamp(h, stamp);
}

int FaultPlatform::set_file_stamp(Handle h, const FileStamp& stamp) {
    return hit(Service::STAMP, h) ? -1 : base_.set_file_stamp(h, stamp);
}

int FaultPlatform::set_file_attributes(PathRef path, unsigned attributes) {
    return hit(Service::ATTRIBUTES, path.text) ? -1 : base_.set_file_attributes(path, attributes);
}

int FaultPlatform::delete_file(PathRef path) {
    return hit(Service::DELETE, path.text) ? -1 : base_.delete_file(path);
}

int FaultPlatform::rename_file(PathRef from, PathRef to) {
    return hit(Service::RENAME, from.text) ? -1 : base_.rename_file(from, to);
}

int FaultPlatform::sync_directory(PathRef file) {
    return hit(Service::SYNC, file.text) ? -1 : base_.sync_directory(file);
}

int FaultPlatform::find_files(std::string_view pattern, std::vector<FindEntry>& entries) {
    return hit(Service::FIND, pattern) ? -1 : base_.find_files(pattern, entries);
}
