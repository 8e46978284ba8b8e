// The one door to the operating system. Everything NIXBILL needs from DOS and the PC
// (files with sharing modes, directory search, stamps, time, the console, the tone) is
// declared here in DOS terms; one implementation per host fills it, and tests swap in
// one that injects faults. Nothing outside src/platform/ talks to the host directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// DOS sharing modes: DENY_WRITE lets others read, DENY_READ_WRITE excludes everyone,
// DENY_NONE lets everyone read and write (the report, which parallel runs append to).
enum class Sharing { DENY_WRITE, DENY_READ_WRITE, DENY_NONE };

enum class OpenMode {
    READ,        // an existing file, read only
    READ_WRITE,  // an existing file, read and write
    CREATE_NEW,  // read and write; fails when the name is taken in any case
    TRUNCATE,    // write only; created when missing, emptied once the lock is held
    APPEND,      // write at the end; created when missing
};

enum class Whence { START, CURRENT, END };

// Why the last failed call failed, as far as callers need to tell.
enum class PlatformError { NONE, NOT_FOUND, EXISTS, LOCKED, NO_SPACE, DENIED, FAILED };

using Handle = int;
inline constexpr Handle NO_HANDLE = -1;

// The address of a library's function, to be cast to its real type by the caller.
using LibraryFunction = void (*)();

// The exact name of a file on the host, as a directory search found it. Opening it
// involves no case-insensitive lookup and follows no symbolic link.
struct HostPath {
    std::string text;
};

// A path as the platform services take it: either a DOS path (drive, either separator,
// any case) or the exact host path of a directory entry. It converts implicitly, so
// that callers pass either kind of path where a path is wanted.
struct PathRef {
    // cppcheck-suppress noExplicitConstructor
    PathRef(std::string_view dos) : text(dos) {}
    // cppcheck-suppress noExplicitConstructor
    PathRef(const std::string& dos) : text(dos) {}
    // cppcheck-suppress noExplicitConstructor
    PathRef(const char* dos) : text(dos) {}
    // cppcheck-suppress noExplicitConstructor
    PathRef(const HostPath& host) : text(host.text), exact_host(true) {}
    std::string_view text;
    bool exact_host = false;
};

// Identity of a file independent of its name (device and inode on POSIX hosts).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// A file's date and time stamp at the host's full precision.
struct FileStamp {
    std::int64_t modified_sec = 0;
    std::int64_t modified_nsec = 0;
    std::int64_t accessed_sec = 0;
    std::int64_t accessed_nsec = 0;
};

// What an open file is: which file, how large, and when it was last written and read.
struct FileStatus {
    FileId id;
    std::int64_t size = 0;
    FileStamp stamp;
};

// Whether two states of a file are the same file, unchanged: same identity, size and
// modification time. Identity alone is not enough: a freed inode number is handed out
// again at once, so another file can carry it.
inline bool same_version(const FileStatus& a, const FileStatus& b) {
    return a.id == b.id && a.size == b.size && a.stamp.modified_sec == b.stamp.modified_sec &&
           a.stamp.modified_nsec == b.stamp.modified_nsec;
}

// One entry of a directory search: an ordinary file.
struct FindEntry {
    std::string name;       // the host name upper-cased (a-z only), in full
    std::int64_t size = 0;  // bytes; 64-bit so that a huge file never looks small
    HostPath host;          // every later open, copy and deletion uses this
    FileId id;
};

// One ordinary file of a directory as the search of the whole directory lists it: its
// names and its identity, which the host's listing gives without a question about the
// file itself. Its size and kind are learned when it is opened (open_listed_file).
struct DirectoryEntry {
    std::string name;       // the host name upper-cased (a-z only), in full
    std::string host_name;  // the exact name in the directory, which its opens use
    FileId id;              // as the listing gives it: the directory's device, the file's number
};

// A directory opened for a search: a handle that the opens of its files are relative
// to, so that no path is looked up again for each file, and its ordinary files sorted by
// name. `prefix` is the directory's exact host path with its closing separator (empty
// for the current directory): followed by an entry's host name, it is that file's exact
// host path, the one its copy and its deletion use.
struct DirectoryListing {
    Handle handle = NO_HANDLE;
    std::string prefix;
    std::vector<DirectoryEntry> entries;
    // The hidden entries that removals cut short by a kill may have left, seen by the
    // same search (empty where the host deletes in one step): finish_interrupted_removals
    // settles them.
    std::vector<std::string> interrupted_removals;
    // Only for a directory of a tree (open_tree_directory): the directory's own identity,
    // and the host names of its subdirectories (no links, no hidden ones), sorted by
    // their bytes.
    FileId id;
    std::vector<std::string> subdirectories;
};

// What opening a listed file found.
enum class EntryState {
    OPEN,        // open for reading, without its sharing yet; `status` is the file's
    UNOPENABLE,  // an ordinary file that cannot be opened; `status` is still the file's
    NOT_A_FILE,  // no longer an ordinary file: gone, or something else put in its place
};

struct OpenedEntry {
    EntryState state = EntryState::NOT_A_FILE;
    Handle handle = NO_HANDLE;  // only in state OPEN
    FileStatus status;          // in states OPEN and UNOPENABLE
};

// The exact host path of a listed file.
inline HostPath entry_path(const DirectoryListing& listing, const DirectoryEntry& entry) {
    return HostPath{listing.prefix + entry.host_name};
}

struct DosDateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
};

enum class RemoveResult { REMOVED, CHANGED, FAILED };

// A program to run to its end (run_program), its arguments handed to it one by one as
// they are: no shell and no wildcard expansion sees them.
struct ProgramCall {
    // arguments[0] names the program: a host path (absolute, or relative with a
    // separator in it); a bare name is looked for in the PATH of `environment` (its
    // absolute folders only) with `search_path`, and never in the current folder.
    std::vector<std::string> arguments;
    bool search_path = false;
    // The whole of its environment, "NAME=value" each; nothing of this process's own.
    std::vector<std::string> environment;
    // Its standard output and error, together, into `output` (the first output_limit
    // bytes of them; the rest is read and dropped); otherwise they go to the null device.
    // Its standard input is the null device.
    bool capture_output = false;
    std::size_t output_limit = 64 * 1024;
};

struct ProgramResult {
    bool exited = false;  // it ran and exited; `exit_code` is its status
    int exit_code = -1;
    std::string output;
};

// What a path names in the end, through symbolic links.
enum class PathKind {
    NOTHING,          // no entry, or none that can be reached
    NOT_A_DIRECTORY,  // an entry that is no directory
    DIRECTORY,        // a directory
    // No entry spells its last part exactly, but several match it ignoring case, one of
    // them at least a directory: it names a directory, only not which one.
    TWIN_DIRECTORIES,
};

// What a run did with a file whose removal a killed run had begun and not finished.
enum class RecoveryOutcome {
    COMPLETED,      // still the examined file, unchanged: its removal is completed
    PUT_BACK,       // no longer the examined file: it is back under its name
    NOT_COMPLETED,  // the examined file, which could not be removed
    NOT_PUT_BACK,   // another file, which could not go back (its name is taken)
};

struct InterruptedRemoval {
    std::string name;         // the file's own name in its directory
    std::string hidden_name;  // where it lies while it is neither removed nor back
    RecoveryOutcome outcome = RecoveryOutcome::COMPLETED;
};

// The services. Calls returning int give 0 on success and -1 on failure, with
// last_error() telling why; read and write return a count, negative on error. Every
// service may be called from several threads at once.
class Platform {
public:
    virtual ~Platform() = default;

    // Called once before anything else: a write that the host refuses (a closed pipe, a
    // file size limit) then fails as an error instead of ending the process.
    virtual void prepare_process() = 0;

    [[nodiscard]] virtual Handle open_file(PathRef path, OpenMode mode, Sharing sharing) = 0;
    // Creates a file that exists in no case yet, held exclusively; its host path goes to
    // `created`, so that only this very file is ever removed again.
    [[nodiscard]] virtual Handle open_new_file(PathRef path, HostPath& created) = 0;
    // Creates a new, exclusively held file with a unique hidden name beside `target` (a
    // host path), which remove_temporaries recognises as one of that target's.
    [[nodiscard]] virtual Handle open_temporary(const HostPath& target, HostPath& created) = 0;
    [[nodiscard]] virtual long read(Handle h, std::span<std::byte> into) = 0;
    [[nodiscard]] virtual long write(Handle h, std::span<const std::byte> from) = 0;
    [[nodiscard]] virtual std::int64_t seek(Handle h, std::int64_t offset, Whence whence) = 0;
    [[nodiscard]] virtual int sync(Handle h) = 0;
    virtual int close(Handle h) = 0;
    [[nodiscard]] virtual int file_status(Handle h, FileStatus& status) = 0;
    [[nodiscard]] virtual int set_file_stamp(Handle h, const FileStamp& stamp) = 0;
    // Gives `to` the permissions, owner and group of `from`; fails rather than leave
    // `to` open to more users than `from` is.
    [[nodiscard]] virtual int copy_permissions(Handle from, Handle to) = 0;

    // The file a path names, followed through symbolic links (identity only).
    [[nodiscard]] virtual int path_identity(PathRef path, FileId& id) = 0;
    // What the path names, looked up as the opens look it up.
    [[nodiscard]] virtual PathKind path_kind(PathRef path) = 0;
    [[nodiscard]] bool is_directory(PathRef path) { return path_kind(path) == PathKind::DIRECTORY; }
    // The host path of the file that `path` names in the end, through every symbolic
    // link; for a file that does not exist, where it would be created.
    [[nodiscard]] virtual std::optional<HostPath> final_path(PathRef path) = 0;
    [[nodiscard]] virtual int delete_file(PathRef path) = 0;
    // Deletes the listed file only if it is still the examined one, with no window in
    // which another file put in its place could be deleted instead; CHANGED when the
    // name now holds another file (or another process holds it), which is kept. Where
    // the host deletes in more than one step, what a kill between them leaves says what
    // finish_interrupted_removals needs to know.
    [[nodiscard]] virtual RemoveResult remove_examined_file(const HostPath& file,
                                                            const FileStatus& examined) = 0;
    // Finishes the removals that killed runs left half done in a listed directory, each
    // once no live run holds it: the examined file, unchanged, is removed; any other goes
    // back under its name (never over a file that has that name now) and into the
    // listing, in its place. Says what it did with each, in the order of the files'
    // names.
    [[nodiscard]] virtual std::vector<InterruptedRemoval> finish_interrupted_removals(
        DirectoryListing& listing) = 0;
    [[nodiscard]] virtual int rename_file(PathRef from, PathRef to) = 0;
    // Removes the temporaries that runs killed while replacing `target` left beside it;
    // called only by the holder of the target's exclusive lock.
    virtual void remove_temporaries(const HostPath& target) = 0;
    // Flushes the directory that holds `file` so that a creation or rename in it lasts.
    [[nodiscard]] virtual int sync_directory(PathRef file) = 0;
    // Ordinary files matching a DOS pattern (directory part and wildcards), sorted by
    // name; -1 when the directory cannot be read.
    [[nodiscard]] virtual int find_files(std::string_view pattern,
                                         std::vector<FindEntry>& entries) = 0;
    // The search of a whole directory (a DOS directory path, empty for the current one)
    // that the scan walks: the directory stays open, and its ordinary files are listed
    // without a question about each file where the host's listing tells their kind; -1
    // when the directory cannot be read. The caller closes listing.handle.
    [[nodiscard]] virtual int open_directory(std::string_view dos_directory,
                                             DirectoryListing& listing) = 0;
    // A directory of a tree that a walk goes through, by its exact host path (no drive
    // rule, no case twins, and a symbolic link in its last part is not followed): listed
    // as open_directory lists one, with its identity and its subdirectories too. -1 when
    // it cannot be read; a host without such a walk fails it always.
    [[nodiscard]] virtual int open_tree_directory(const HostPath& directory,
                                                  DirectoryListing& listing);
    // Opens a file of an open directory for reading, relative to its handle, without
    // following a link and without waiting. The sharing is not asked for yet, so that
    // the status that comes with the open can decide whether the file is read at all.
    [[nodiscard]] virtual OpenedEntry open_listed_file(Handle directory,
                                                       const DirectoryEntry& entry) = 0;
    // Asks for a sharing mode on a file opened without one (open_listed_file); fails,
    // with LOCKED when another holder's sharing conflicts, where an open with that mode
    // would have failed.
    [[nodiscard]] virtual int take_sharing(Handle h, Sharing sharing) = 0;

    // Runs a program and waits for its end; inherits none of this process's handles.
    // -1 when it cannot be started (NOT_FOUND: no such program) or did not exit (killed
    // by a signal: FAILED, with result.exited false); 0 whatever its exit status.
    [[nodiscard]] virtual int run_program(const ProgramCall& call, ProgramResult& result) = 0;

    // Why the calling thread's last failed call failed: each thread has its own.
    virtual PlatformError last_error() const = 0;

    // The number of processors that this process may run on, at least 1.
    virtual unsigned processor_count() = 0;
    // Gives the calling thread a table of handles of its own, a copy of the process's as
    // it is now, so that its opens and closes do not wait on those of other threads; the
    // handles it opens from then on are its own, and the copies go when it ends. False
    // where the host has no such thing (the thread then shares the process's handles,
    // which works the same, only slower).
    virtual bool own_handle_table() = 0;

    virtual std::optional<std::string> environment(std::string_view name) = 0;
    // The machine's name as the host gives it (bytes, in no promised encoding; empty when
    // it has none) and this process's number: with the start time, what tells one run
    // apart from every other.
    virtual std::string host_name() = 0;
    virtual std::uint64_t process_id() = 0;
    virtual DosDateTime current_date_time() = 0;
    virtual std::int64_t calendar_seconds() = 0;
    virtual std::int64_t monotonic_ms() = 0;
    virtual void wait_ms(int ms) = 0;
    virtual void wait_ticks(int ticks) = 0;
    virtual void speaker_tone(unsigned divisor, int ticks) = 0;

    virtual long console_write(std::string_view bytes) = 0;
    // The files that standard output and standard error write to, where they are files:
    // the console's own, which no other output of the run may overwrite.
    virtual std::vector<FileId> console_files() = 0;
    // The error stream, apart from the console: only a tool that follows the Unix
    // conventions (standard output for results, standard error for messages) uses it.
    virtual long error_write(std::string_view bytes) = 0;
    // The standard input, to read like a file opened for reading; never closed.
    virtual Handle standard_input() = 0;
    // A text to read from start to end whatever it is (a file, a pipe, a terminal, a
    // device such as /dev/fd/3), by its host path exactly and through links, without
    // sharing: only a tool that follows the host's conventions reads its input so.
    [[nodiscard]] virtual Handle open_input(const HostPath& path) = 0;
    virtual bool console_is_terminal() = 0;
    // The separator that the host writes between the parts of a path it makes, and a
    // directory's path as the prefix of its entries' paths: with one closing separator,
    // "./" for "" (a drive's own "C:" stays as it is on Windows).
    virtual char path_separator() const { return '/'; }
    virtual std::string directory_prefix(std::string_view directory) const;
    // Whether standard error is a terminal, where a tool that follows the Unix conventions
    // shows its progress; false where the host cannot tell.
    virtual bool error_is_terminal() { return false; }
    virtual bool console_is_utf8() = 0;
    // A function of a shared library (a host file name such as "libarchive.so.13"),
    // which stays loaded for the rest of the process; nullptr when either cannot be had.
    virtual LibraryFunction library_function(const char* library, const char* function) = 0;
    // Only the run sequence calls this, after the operation has returned: it skips the
    // destructors of everything still alive.
    [[noreturn]] virtual void exit_process(int code) = 0;
};

// The file's own name in its directory: the last part of its host path, as the host
// separates the parts.
std::string_view host_file_name(const HostPath& path);

// The arguments after the program's name as the program's texts, from what the entry
// point was given: on Linux the bytes as they are; on Windows the wide command line of
// wmain in UTF-8, since main's would be in the ANSI code page, which cannot hold every
// name.
#ifdef _WIN32
std::vector<std::string> command_arguments(int argc, wchar_t** argv);
#else
std::vector<std::string> command_arguments(int argc, char** argv);
#endif

// How the host's text files end their lines: CR LF on Windows, LF on Linux.
#ifdef _WIN32
inline constexpr std::string_view HOST_LINE_END = "\r\n";
#else
inline constexpr std::string_view HOST_LINE_END = "\n";
#endif

// Whether the path names the system's empty device (NUL on Windows, /dev/null on Linux),
// which a tool may take as an empty input although it is no file.
bool names_null_device(std::string_view path);

// The platform the program runs on: the host's, unless a test swapped in another.
Platform& platform();
void use_platform(Platform& p);

// The host implementation, for wrappers that add faults on top of it.
Platform& host_platform();

// An open handle owned by one place: closed when it goes out of scope, unless released.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(Handle h) : handle_(h) {}
    FileHandle(FileHandle&& other) noexcept : handle_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != NO_HANDLE; }
    Handle release() {
        Handle h = handle_;
        handle_ = NO_HANDLE;
        return h;
    }
    // Closes now and tells whether the close succeeded (a write may fail only there).
    [[nodiscard]] int close() {
        Handle h = release();
        return h == NO_HANDLE ? 0 : platform().close(h);
    }
    void reset() {
        if (handle_ != NO_HANDLE) platform().close(release());
    }

private:
    Handle handle_ = NO_HANDLE;
};
