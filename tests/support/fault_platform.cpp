/*
 * Stands between a program under test and a base platform, and lets hit() decide whether a call on
 * a service goes through or fails. Handles are traced back to paths through handle_paths_, which
 * the opening calls fill and close() empties, so a fault aimed at a file also catches reads and
 * writes on its handle. A failed call normally never reaches the base; close(), open_listed_file()
 * and a write to a full disk are the exceptions. One recursive mutex guards the counters and the
 * map, while injected_ and table_ belong to the calling thread.
 */
#include "support/fault_platform.h"

#include <algorithm>

#include "platform/dos_path.h"

namespace {

// Both separators count, so "C:\UP/A.TXT" gives "A.TXT"; a path that ends in a separator gives an
// empty part.
std::string_view last_part(std::string_view path) {
    std::size_t at = path.find_last_of("\\/");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace

PathMatch any_path() {
    return [](std::string_view) { return true; };
}

PathMatch named(std::string name) {
    return [name](std::string_view path) { return equal_ignoring_case(last_part(path), name); };
}

PathMatch containing(std::string text) {
    return [text = upper_case(text)](std::string_view path) {
        return upper_case(path).find(text) != std::string::npos;
    };
}

// Replaces the earlier fault and starts its count at 0, so `nth` counts matching calls from here
// on. The totals in calls_ and the paths already in fault_paths_ stay.
void FaultPlatform::fail(Service service, long nth, bool persistent, PathMatch on) {
    std::lock_guard lock(mutex_);
    fault_ = {service, nth, std::move(on), 0};
    persistent_ = persistent;
}

void FaultPlatform::before(Service service, long nth, std::function<void()> action, PathMatch on) {
    std::lock_guard lock(mutex_);
    hook_ = {service, nth, std::move(on), 0};
    action_ = std::move(action);
}

long FaultPlatform::calls(Service s) const {
    std::lock_guard lock(mutex_);
    return calls_[static_cast<int>(s)];
}

// The lock is held while the action runs: its own calls come back in because the mutex is
// recursive, but it must not wait for another thread that calls the platform.
bool FaultPlatform::hit(Service s, std::string_view path) {
    std::unique_lock lock(mutex_);
    ++calls_[static_cast<int>(s)];
    // The order of the tests matters: `on` is empty until before() has set it, and only a matching
    // call may raise `seen`.
    if (s == hook_.service && action_ && hook_.on(path) && ++hook_.seen == hook_.nth) {
        // Taken out first: the action may itself call the platform.
        std::function<void()> action = std::move(action_);
        // A moved-from std::function has an unspecified value, so it is cleared by hand. Doing so
        // before the run also keeps an action that the running one sets with before().
        action_ = nullptr;
        action();
    }
    bool failing = false;
    // Tested after the action, whose own calls may have raised `seen` too. With nth = 2, the
    // matching calls 1, 2, 3 give pass, fail, pass, or pass, fail, fail when persistent.
    if (s == fault_.service && fault_.on(path)) {
        long n = ++fault_.seen;
        failing = n == fault_.nth || (persistent_ && n > fault_.nth);
    }
    // Set on passing calls too, so that last_error() goes back to the base's error after an
    // earlier injected one.
    injected_ = failing;
    if (failing) {
        if (std::find(fault_paths_.begin(), fault_paths_.end(), path) == fault_paths_.end())
            fault_paths_.emplace_back(path);
        fault_reached_ = true;
        injected_error_ =
            (s == Service::WRITE && disk_full_) ? PlatformError::NO_SPACE : PlatformError::FAILED;
    }
    return failing;
}

// A handle that was never recorded gives an empty path, which any_path() still matches.
std::string FaultPlatform::handle_path(Handle h) {
    std::lock_guard lock(mutex_);
    auto it = handle_paths_.find({table_, h});
    return it == handle_paths_.end() ? std::string() : it->second;
}

Handle FaultPlatform::opened(Handle h, std::string_view path) {
    std::lock_guard lock(mutex_);
    if (h != NO_HANDLE) handle_paths_[{table_, h}] = std::string(path);
    return h;
}

PlatformError FaultPlatform::last_error() const {
    return injected_ ? injected_error_ : base_.last_error();
}

// The new table starts as a copy of the thread's table, as the host's does.
bool FaultPlatform::own_handle_table() {
    if (!base_.own_handle_table()) return false;
    std::lock_guard lock(mutex_);
    int from = table_;
    // The number is new, so the copied keys cannot collide with existing ones. A thread on table 0
    // with {0, 5} gets {1, 5} as well, and closing 5 there leaves {0, 5} alone.
    table_ = ++tables_;
    std::vector<std::pair<TableHandle, std::string>> copies;
    for (const auto& [key, path] : handle_paths_) {
        if (key.first == from) copies.push_back({{table_, key.second}, path});
    }
    handle_paths_.insert(copies.begin(), copies.end());
    return true;
}

Handle FaultPlatform::open_file(PathRef path, OpenMode mode, Sharing sharing) {
    if (hit(Service::OPEN, path.text)) return NO_HANDLE;
    return opened(base_.open_file(path, mode, sharing), path.text);
}

// The fault is matched against the path asked for, but the handle is recorded under the name the
// base created, which later calls on it are matched against.
Handle FaultPlatform::open_new_file(PathRef path, HostPath& created) {
    if (hit(Service::OPEN_NEW, path.text)) return NO_HANDLE;
    Handle h = base_.open_new_file(path, created);
    return opened(h, created.text);
}

Handle FaultPlatform::open_temporary(const HostPath& target, HostPath& created) {
    if (hit(Service::OPEN_TEMPORARY, target.text)) return NO_HANDLE;
    Handle h = base_.open_temporary(target, created);
    return opened(h, created.text);
}

long FaultPlatform::read(Handle h, std::span<std::byte> into) {
    return hit(Service::READ, h) ? -1 : base_.read(h, into);
}

long FaultPlatform::write(Handle h, std::span<const std::byte> from) {
    // With disk_full_, a persistent fault and a caller that retries the rest, 10 bytes go out as
    // 5, 2, 1 and 1, and the last byte gets -1. last_error() says NO_SPACE even after the short
    // writes.
    if (!hit(Service::WRITE, h)) return base_.write(h, from);
    // A full disk takes part of the data before it refuses more.
    if (disk_full_ && from.size() > 1) return base_.write(h, from.first(from.size() / 2));
    return -1;
}

std::int64_t FaultPlatform::seek(Handle h, std::int64_t offset, Whence whence) {
    return hit(Service::SEEK, h) ? -1 : base_.seek(h, offset, whence);
}

int FaultPlatform::sync(Handle h) {
    return hit(Service::SYNC, h) ? -1 : base_.sync(h);
}

int FaultPlatform::close(Handle h) {
    bool failing = hit(Service::CLOSE, h);
    {
        // Erased before the base closes the handle: afterwards another thread could be given the
        // same number, and its new entry would be lost.
        std::lock_guard lock(mutex_);
        handle_paths_.erase({table_, h});
    }
    // A failed close still releases the descriptor, as on the host.
    int rc = base_.close(h);
    if (failing) {
        injected_ = true;
        return -1;
    }
    return rc;
}

int FaultPlatform::file_status(Handle h, FileStatus& status) {
    return hit(Service::FILE_STATUS, h) ? -1 : base_.file_status(h, status);
}

int FaultPlatform::set_file_stamp(Handle h, const FileStamp& stamp) {
    return hit(Service::SET_STAMP, h) ? -1 : base_.set_file_stamp(h, stamp);
}

int FaultPlatform::copy_permissions(Handle from, Handle to) {
    return hit(Service::COPY_PERMISSIONS, to) ? -1 : base_.copy_permissions(from, to);
}

int FaultPlatform::path_identity(PathRef path, FileId& id) {
    return hit(Service::PATH_IDENTITY, path.text) ? -1 : base_.path_identity(path, id);
}

// A failure looks like a missing path; only last_error() tells the two apart.
PathKind FaultPlatform::path_kind(PathRef path) {
    return hit(Service::PATH_KIND, path.text) ? PathKind::NOTHING : base_.path_kind(path);
}

std::optional<HostPath> FaultPlatform::final_path(PathRef path) {
    if (hit(Service::FINAL_PATH, path.text)) return std::nullopt;
    return base_.final_path(path);
}

int FaultPlatform::delete_file(PathRef path) {
    return hit(Service::DELETE, path.text) ? -1 : base_.delete_file(path);
}

RemoveResult FaultPlatform::remove_examined_file(const HostPath& file, const FileStatus& examined) {
    if (hit(Service::REMOVE_EXAMINED, file.text)) return RemoveResult::FAILED;
    return base_.remove_examined_file(file, examined);
}

std::vector<InterruptedRemoval> FaultPlatform::finish_interrupted_removals(
    DirectoryListing& listing) {
    if (hit(Service::FINISH_REMOVALS, listing.prefix)) return {};
    return base_.finish_interrupted_removals(listing);
}

int FaultPlatform::rename_file(PathRef from, PathRef to) {
    return hit(Service::RENAME, from.text) ? -1 : base_.rename_file(from, to);
}

void FaultPlatform::remove_temporaries(const HostPath& target) {
    if (!hit(Service::REMOVE_TEMPORARIES, target.text)) base_.remove_temporaries(target);
}

int FaultPlatform::sync_directory(PathRef file) {
    return hit(Service::SYNC_DIRECTORY, file.text) ? -1 : base_.sync_directory(file);
}

int FaultPlatform::find_files(std::string_view pattern, std::vector<FindEntry>& entries) {
    return hit(Service::FIND, pattern) ? -1 : base_.find_files(pattern, entries);
}

int FaultPlatform::open_directory(std::string_view dos_directory, DirectoryListing& listing) {
    if (hit(Service::OPEN_DIRECTORY, dos_directory)) return -1;
    int rc = base_.open_directory(dos_directory, listing);
    // Recorded so that open_listed_file() can build the full paths of the directory's files.
    if (rc == 0) opened(listing.handle, listing.prefix);
    return rc;
}

OpenedEntry FaultPlatform::open_listed_file(Handle directory, const DirectoryEntry& entry) {
    // Joined without a separator, so the recorded prefix has to end in one.
    std::string path = handle_path(directory) + entry.host_name;
    bool failing = hit(Service::OPEN, path);
    // Opened even when the call is to fail, so that a state other than OPEN reaches the caller
    // unchanged.
    OpenedEntry result = base_.open_listed_file(directory, entry);
    if (failing && result.state == EntryState::OPEN) {
        // Closed through the base, because close() of this class would count a CLOSE and overwrite
        // injected_ in hit().
        base_.close(result.handle);
        result.state = EntryState::UNOPENABLE;
        result.handle = NO_HANDLE;
    }
    if (result.state == EntryState::OPEN) opened(result.handle, path);
    return result;
}

int FaultPlatform::take_sharing(Handle h, Sharing sharing) {
    return hit(Service::TAKE_SHARING, h) ? -1 : base_.take_sharing(h, sharing);
}

int FaultPlatform::run_program(const ProgramCall& call, ProgramResult& result) {
    std::string_view program =
        call.arguments.empty() ? std::string_view() : std::string_view(call.arguments[0]);
    if (hit(Service::RUN_PROGRAM, program)) {
        // Cleared so that the caller finds nothing left from an earlier run.
        result = ProgramResult{};
        return -1;
    }
    return base_.run_program(call, result);
}
