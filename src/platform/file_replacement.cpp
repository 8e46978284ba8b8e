#include "platform/file_replacement.h"

#include <new>

NewFile::~NewFile() {
    discard();
}

void NewFile::discard() {
    handle_.reset();
    if (created_ && !kept_) (void)platform().delete_file(path_);
    created_ = false;
}

bool NewFile::create(PathRef path) {
    Platform& os = platform();
    handle_ = FileHandle(os.open_new_file(path, path_));
    created_ = static_cast<bool>(handle_);
    error_ = created_ ? PlatformError::NONE : os.last_error();
    return created_;
}

bool NewFile::create_beside(const HostPath& target) {
    Platform& os = platform();
    handle_ = FileHandle(os.open_temporary(target, path_));
    created_ = static_cast<bool>(handle_);
    error_ = created_ ? PlatformError::NONE : os.last_error();
    return created_;
}

// The contents reach the disk before the name does: a crash then leaves either no file
// or a whole one under the name.
bool NewFile::finish() {
    Platform& os = platform();
    bool flushed = os.sync(handle_.get()) == 0;
    if (!flushed) error_ = os.last_error();
    bool closed = handle_.close() == 0;
    if (flushed && !closed) error_ = os.last_error();
    return flushed && closed;
}

bool NewFile::complete() {
    Platform& os = platform();
    if (!finish()) return false;
    if (os.sync_directory(path_) != 0) {
        error_ = os.last_error();
        return false;
    }
    kept_ = true;
    return true;
}

bool NewFile::complete_as(const HostPath& target) {
    Platform& os = platform();
    if (!finish()) return false;
    if (os.rename_file(path_, target) != 0) {
        error_ = os.last_error();
        return false;
    }
    // Renamed, the file is in place and nothing is left to remove; a directory that
    // cannot be flushed now only makes the rename less certain to outlast a crash.
    kept_ = true;
    (void)os.sync_directory(target);
    return true;
}

FileReplacement::~FileReplacement() {
    Platform& os = platform();
    // An empty file created to hold the name goes again, unless the name is known to
    // give another file now: another process may have renamed its own file there since.
    if (created_ && !committed_ && held_ && name_check_on_the_way_out() != NameCheck::OTHER_FILE)
        (void)os.delete_file(target_);
    held_.reset();
}

// The destructor may run because memory ran out, and must not throw: a lookup without
// the memory for it leaves the name's holder unknown instead of ending the process.
FileReplacement::NameCheck FileReplacement::name_check_on_the_way_out() {
    try {
        return name_check();
    } catch (const std::bad_alloc&) {
        return NameCheck::UNKNOWN;
    }
}

FileReplacement::NameCheck FileReplacement::name_check() {
    Platform& os = platform();
    FileStatus held;
    FileId named;
    if (os.file_status(held_.get(), held) != 0 || os.path_identity(named_path(), named) != 0)
        return NameCheck::UNKNOWN;
    return held.id == named ? NameCheck::HELD_FILE : NameCheck::OTHER_FILE;
}

HoldResult FileReplacement::hold(bool create_when_missing, OpenMode mode) {
    Platform& os = platform();
    std::optional<HostPath> found = os.final_path(named_path());
    if (!found) {
        if (os.last_error() != PlatformError::NOT_FOUND) return HoldResult::FAILED;
        return create_when_missing ? HoldResult::CANNOT_CREATE : HoldResult::MISSING;
    }
    target_ = *found;
    held_ = FileHandle(os.open_file(target_, mode, Sharing::DENY_READ_WRITE));
    if (!held_) {
        PlatformError why = os.last_error();
        if (why == PlatformError::LOCKED) return HoldResult::BUSY;
        if (why != PlatformError::NOT_FOUND) return HoldResult::FAILED;
        if (!create_when_missing) return HoldResult::MISSING;
        HostPath new_file;
        held_ = FileHandle(os.open_new_file(target_, new_file));
        if (!held_) {
            why = os.last_error();
            // Taken meanwhile: another process is starting the file at this moment.
            return why == PlatformError::EXISTS || why == PlatformError::LOCKED
                       ? HoldResult::BUSY
                       : HoldResult::CANNOT_CREATE;
        }
        created_ = true;
    }
    // Another process may have renamed its new file over the name between the open and
    // the lock; the file held is then a former one, and the newly created one is left
    // to whoever renamed over it.
    NameCheck named = name_check();
    if (named != NameCheck::HELD_FILE) {
        if (named == NameCheck::UNKNOWN && created_) (void)os.delete_file(target_);
        created_ = false;
        held_.reset();
        return named == NameCheck::OTHER_FILE ? HoldResult::BUSY : HoldResult::FAILED;
    }
    os.remove_temporaries(target_);
    return created_ ? HoldResult::CREATED : HoldResult::HELD;
}

bool FileReplacement::commit(std::span<const std::byte> contents) {
    if (!begin_commit()) return false;
    if (platform().write(replacement(), contents) != static_cast<long>(contents.size())) {
        error_ = platform().last_error();
        failure_ = CommitFailure::WRITE;
        abandon_commit();
        return false;
    }
    return finish_commit();
}

bool FileReplacement::begin_commit() {
    Platform& os = platform();
    abandon_commit();  // a replacement begun before is never left behind
    if (!replacement_.create_beside(target_)) {
        error_ = replacement_.error();
        failure_ =
            error_ == PlatformError::DENIED ? CommitFailure::DIRECTORY : CommitFailure::WRITE;
        return false;
    }
    if (os.copy_permissions(held_.get(), replacement_.handle()) != 0) {
        error_ = os.last_error();
        failure_ = CommitFailure::PERMISSIONS;
        abandon_commit();
        return false;
    }
    return true;
}

bool FileReplacement::finish_commit() {
    if (!replacement_.complete_as(target_)) {
        error_ = replacement_.error();
        failure_ = CommitFailure::WRITE;
        abandon_commit();
        return false;
    }
    committed_ = true;
    return true;
}
