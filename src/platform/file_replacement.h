// Files written so that no reader ever sees them half done, after git's tempfile and
// lockfile. NewFile is a file this run brings into being: created exclusively, filled,
// flushed with its directory entry, and kept only once complete, removed otherwise.
// FileReplacement holds an existing file exclusively and replaces it whole by a new one
// written beside it; until it commits, its destructor rolls everything back. Both speak
// only to the platform interface, so they work the same on every host.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

class NewFile {
public:
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // Creates `path`, which must exist in no case yet (PlatformError::EXISTS otherwise).
    [[nodiscard]] bool create(PathRef path);
    // Creates a temporary beside `target`, to take its place later.
    [[nodiscard]] bool create_beside(const HostPath& target);
    Handle handle() const { return handle_.get(); }
    // Why the last step failed.
    PlatformError error() const { return error_; }

    // Flushes the file, closes it and flushes its directory entry; the file is kept.
    [[nodiscard]] bool complete();
    // The same, with the file renamed over `target` before the directory is flushed.
    [[nodiscard]] bool complete_as(const HostPath& target);
    // Closes and removes the file now, unless it was completed.
    void discard();

private:
    bool finish();

    FileHandle handle_;
    HostPath path_;
    bool created_ = false;
    bool kept_ = false;
    PlatformError error_ = PlatformError::NONE;
};

enum class HoldResult {
    HELD,           // the existing file is held
    CREATED,        // it did not exist: an empty one was created and is held
    MISSING,        // it does not exist, and creating it was not asked for
    CANNOT_CREATE,  // it does not exist and cannot be created (no such directory, say)
    BUSY,           // another process holds it, or is replacing it right now
    FAILED,         // it cannot be opened for another reason
};

enum class CommitFailure {
    NONE,
    WRITE,        // the new file could not be written, flushed or renamed into place
    DIRECTORY,    // no new file may be made in the target's directory
    PERMISSIONS,  // the new file could not be given the old one's group
};

class FileReplacement {
public:
    // `path` is a DOS path; a symbolic link is followed to the file it names in the end,
    // which is the one replaced, in its own directory.
    explicit FileReplacement(std::string_view path) : path_(path) {}
    // The same for a host path, looked up exactly as it is (no drive rule, no case
    // twins), as a tool that follows the host's conventions names its files.
    explicit FileReplacement(const HostPath& path) : path_(path.text), exact_host_(true) {}
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    // Takes the file exclusively and makes sure that its name still names the file held
    // (another process may have just replaced it). Removes what killed runs left beside it.
    // The held file is open for reading and writing, or with OpenMode::READ for reading
    // only, which its permissions need not allow writing (the replacement is a new file).
    [[nodiscard]] HoldResult hold(bool create_when_missing, OpenMode mode = OpenMode::READ_WRITE);
    // The held file, to read what it holds now; NO_HANDLE when nothing is held.
    Handle handle() const { return held_.get(); }

    // Writes the new contents beside the file with its permissions, owner and group,
    // flushes them and renames them over it. The old file stays whole until the rename.
    [[nodiscard]] bool commit(std::span<const std::byte> contents);
    // The same in pieces, for contents too large to hold in memory: begin_commit makes
    // the new file beside the held one, the caller writes it through replacement(), and
    // finish_commit flushes it and renames it over the old one; abandon_commit, or the
    // destructor, removes it again and leaves the old file as it was.
    [[nodiscard]] bool begin_commit();
    Handle replacement() const { return replacement_.handle(); }
    [[nodiscard]] bool finish_commit();
    void abandon_commit() { replacement_.discard(); }
    CommitFailure failure() const { return failure_; }
    // Lets the file go without replacing it, as if it had never been held.
    void release() { held_.reset(); }
    // The file held, by its host path: where its link, if any, leads.
    const HostPath& target() const { return target_; }
    // Why the step that failed the commit failed, as the platform told it.
    PlatformError error() const { return error_; }

private:
    enum class NameCheck { HELD_FILE, OTHER_FILE, UNKNOWN };
    NameCheck name_check();
    NameCheck name_check_on_the_way_out();

    // The path as the platform takes it: a DOS path, or the exact host path.
    PathRef named_path() const {
        return exact_host_ ? PathRef(host_path_) : PathRef(std::string_view(path_));
    }

    std::string path_;
    bool exact_host_ = false;
    HostPath host_path_{path_};
    HostPath target_;
    FileHandle held_;
    NewFile replacement_;
    bool created_ = false;
    bool committed_ = false;
    CommitFailure failure_ = CommitFailure::NONE;
    PlatformError error_ = PlatformError::NONE;
};
