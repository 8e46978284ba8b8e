// The platform over Linux. How the DOS services are provided here:
// - Paths: backslash and slash both separate; a drive "X:" is dropped. Each component is
//   looked up ignoring case: an exact entry wins, else the one entry equal ignoring case;
//   two or more such entries make the path not found, since guessing could pick the
//   wrong file (asked what such a path names, twins of which one is a directory name a
//   directory, only not which one). A file created under a name that exists in no case
//   gets it in lower case.
// - Files: every open is made without blocking and only a regular file is ever opened,
//   so a fifo, a device or a directory given as a file fails like a missing one instead
//   of hanging the run or being read.
// - Sharing: advisory flock(2) on the opened descriptor, taken without blocking: shared
//   for a read-only DENY_WRITE open, none for DENY_NONE, exclusive for everything else.
//   flock belongs to the open file description, so a second open in the same process
//   conflicts as on DOS. An APPEND open is O_APPEND: each write lands whole at the end,
//   whoever else appends to the file at the same moment.
//   A file emptied by its open is emptied only once the lock is held, and a file that a
//   failed open created is removed again, unless another process took its lock.
// - Directory search: regular files only (no links, directories or devices); a name
//   beginning with "." is hidden; a directory that may be read but not searched cannot
//   be read. Entries are sorted by their upper-cased names. The scan's search of a
//   whole directory takes names, kinds and file numbers from
//   getdents(2) alone (a stat only where the file system does not tell the kind), keeps
//   the directory open, and opens each file with openat(2) relative to it; the one
//   fstat(2) after that open gives its size and tells that it is still a regular file.
// - Deleting an examined file: it is opened and given a shared lock, then renamed to a
//   private hidden name in its directory, and only what then carries that name is
//   checked and unlinked, so a file put in its place at the last moment is never the one
//   deleted. The hidden name carries the examined identity and the file's own name
//   (src/platform/removal_name.h); the next scan of the directory takes the exclusive
//   lock of each such file, which it gets only once its remover is gone, and finishes
//   the removal or puts the file back. The read-only attribute does not stop an unlink
//   here, so the file's mode is left as it is.
// - Replacing a file: temporaries are hidden names beside the target that tell whose
//   they are, so the next holder of the target's lock removes those of a killed run.
// - Stamps: modification and access times at full precision.
// - Signals: SIGPIPE and SIGXFSZ are ignored, so a closed console or a file size limit
//   makes a write fail instead of killing the run in the middle of a disposal.
// - Tone: KIOCSOUND on a virtual console, else one BEL to the controlling terminal.
// - Console: standard output; the error stream is standard error and the standard
//   input is descriptor 0, which only the database tool uses.
// - Programs: posix_spawn with the arguments and environment given, standard input and
//   (unless captured through a pipe) output from and to /dev/null, every descriptor
//   above 2 closed in the child, and the signals this process ignores (SIGPIPE) set
//   back to their defaults. A bare name is looked up in the given PATH's absolute
//   folders only, never in the current one.
// - Threads: the last error is kept per thread. The processors are those of the
//   affinity mask (sched_getaffinity); a thread's own handle table is unshare(2) with
//   CLONE_FILES, a copy of the process's descriptor table that its opens and closes
//   then change without the lock that all threads of one table share.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <linux/kd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <random>

#include "platform/dos_path.h"
#include "platform/linux_platform.h"
#include "platform/platform.h"
#include "platform/removal_name.h"
#include "platform/temporary_name.h"

namespace {

constexpr double TICKS_PER_SECOND = 18.2065;
constexpr mode_t NEW_FILE_MODE = 0666;  // read and write, as the umask allows
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;

PlatformError error_from_errno(int e) {
    switch (e) {
        case 0:
            return PlatformError::NONE;
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
        case ENXIO:  // a fifo opened for writing that no one reads
            return PlatformError::NOT_FOUND;
        case EEXIST:
            return PlatformError::EXISTS;
        case EWOULDBLOCK:
            return PlatformError::LOCKED;
        case ENOSPC:
        case EDQUOT:
            return PlatformError::NO_SPACE;
        case EACCES:
        case EPERM:
            return PlatformError::DENIED;
        default:
            return PlatformError::FAILED;
    }
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

std::string join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The one entry of `dir` equal to `name` ignoring case; empty when there is none or
// more than one (ambiguous is never guessed).
std::string unique_case_match(const std::string& dir, std::string_view name, int& matches) {
    matches = 0;
    std::string found;
    DirPtr d(opendir(dir.empty() ? "." : dir.c_str()));
    if (!d) return found;
    while (dirent* e = readdir(d.get())) {
        if (equal_ignoring_case(e->d_name, name)) {
            ++matches;
            found = e->d_name;
        }
    }
    return matches == 1 ? found : std::string();
}

// An open descriptor owned by one place inside this file.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Room for every entry of the directory, reserved before the search: the directory's
// size in bytes bounds its number of entries on the usual file systems (ext4 needs at
// least 12 bytes per entry, tmpfs counts 20). Reserved pages that no entry fills are
// never touched and so never resident, and the vector does not grow by copying itself,
// which would hold its old and its new block at once.
template <class Entry>
void reserve_for_directory(const struct stat& dir, std::vector<Entry>& entries) {
    constexpr std::size_t MIN_ENTRY_BYTES = 12;
    constexpr std::size_t MAX_RESERVED_ENTRIES = std::size_t{1} << 18;
    if (dir.st_size <= 0) return;
    std::size_t bound = static_cast<std::size_t>(dir.st_size) / MIN_ENTRY_BYTES;
    try {
        entries.reserve(entries.size() + std::min(bound, MAX_RESERVED_ENTRIES));
    } catch (const std::bad_alloc&) {
        // Then the vector grows as it goes.
    }
}

// Calls visit(name, type, file number) for every entry of an open directory, as
// getdents(2) gives them, many to a call; false when the listing failed part-way (a
// listing cut short would pass for a directory without those files).
template <class Visit>
bool list_directory(int dir_fd, Visit visit) {
    constexpr std::size_t LISTING_BLOCK = 64 * 1024;
    std::unique_ptr<char[]> block(new char[LISTING_BLOCK]);
    for (;;) {
        ssize_t n = getdents64(dir_fd, block.get(), LISTING_BLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(block.get() + at);
            visit(e->d_name, e->d_type, e->d_ino);
            at += e->d_reclen;
        }
    }
}

// The first eight bytes of a name as a number that orders as the bytes do (a shorter
// name is padded with zeros, which no name holds).
std::uint64_t name_prefix(const std::string& name) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        prefix = prefix << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    }
    return prefix;
}

const std::string& host_key(const FindEntry& e) {
    return e.host.text;
}

const std::string& host_key(const DirectoryEntry& e) {
    return e.host_name;
}

// Sorts by name, then host name. The sort moves small keys, whose prefixes settle most
// comparisons without a look at the entries; the entries are then moved into place
// once, cycle by cycle, so no second vector of them is ever held.
template <class Entry>
void sort_entries(std::vector<Entry>& entries) {
    struct Key {
        std::uint64_t prefix;
        std::size_t index;
    };
    std::vector<Key> keys(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys[i] = {name_prefix(entries[i].name), i};
    std::sort(keys.begin(), keys.end(), [&entries](const Key& a, const Key& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const Entry& x = entries[a.index];
        const Entry& y = entries[b.index];
        int order = x.name.compare(y.name);
        return order != 0 ? order < 0 : host_key(x) < host_key(y);
    });
    // keys[i].index is the entry that belongs at i.
    for (std::size_t start = 0; start < keys.size(); ++start) {
        if (keys[start].index == start) continue;
        Entry moving = std::move(entries[start]);
        std::size_t at = start;
        while (keys[at].index != start) {
            std::size_t from = keys[at].index;
            entries[at] = std::move(entries[from]);
            keys[at].index = at;
            at = from;
        }
        entries[at] = std::move(moving);
        keys[at].index = at;
    }
}

// The directory part of a host path, with its closing slash; "" for a bare name.
std::string directory_of(const std::string& host) {
    std::size_t slash = host.find_last_of('/');
    return slash == std::string::npos ? std::string() : host.substr(0, slash + 1);
}

std::string base_name_of(const std::string& host) {
    std::size_t slash = host.find_last_of('/');
    return slash == std::string::npos ? host : host.substr(slash + 1);
}

// Renames without ever replacing a file that has the new name; falls back to a link and
// an unlink where the file system does not offer the flag.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
    return unlinkat(from_dir, from, 0);
}

int rename_no_replace(const std::string& from, const std::string& to) {
    return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

FileStatus status_of(const struct stat& st) {
    return {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
            static_cast<std::int64_t>(st.st_size),
            {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_atim.tv_sec, st.st_atim.tv_nsec}};
}

// One hidden file of a removal that a killed run began, settled once no live run holds
// it: the exclusive lock is had only when the remover's shared one is gone (with its
// process) and no other run is settling it. `place` is the directory it lies in, `file`
// its name there, `name` its own name in the directory `dir`. Nothing when it cannot be
// had or is no longer what the hidden name was given to.
std::optional<RecoveryOutcome> settle_hidden_file(int dir, int place, const std::string& file,
                                                  const std::string& name,
                                                  const FileStatus& examined) {
    Descriptor fd(
        openat(place, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {
    }, at_name{};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        fstatat(place, file.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        at_name.st_dev != st.st_dev || at_name.st_ino != st.st_ino)
        return std::nullopt;
    // A rename made as a link and an unlink, cut between the two: the file is under its
    // name already.
    if (fstatat(dir, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        at_name.st_dev == st.st_dev && at_name.st_ino == st.st_ino) {
        (void)unlinkat(place, file.c_str(), 0);
        return RecoveryOutcome::PUT_BACK;
    }
    if (same_version(status_of(st), examined)) {
        return unlinkat(place, file.c_str(), 0) == 0 ? RecoveryOutcome::COMPLETED
                                                     : RecoveryOutcome::NOT_COMPLETED;
    }
    return rename_no_replace_at(place, file.c_str(), dir, name.c_str()) == 0
               ? RecoveryOutcome::PUT_BACK
               : RecoveryOutcome::NOT_PUT_BACK;
}

// A hidden entry of the directory `dir` that a removal left: the file itself, or the
// directory that holds it under its own name (whose lock its remover holds, so that an
// empty one is taken for a leftover only once no live run is about to fill it).
std::optional<InterruptedRemoval> finish_removal(int dir, const std::string& hidden,
                                                 const RemovalRecord& record) {
    if (!record.name.empty()) {
        std::optional<RecoveryOutcome> outcome =
            settle_hidden_file(dir, dir, hidden, record.name, record.examined);
        if (!outcome) return std::nullopt;
        return InterruptedRemoval{record.name, hidden, *outcome};
    }
    Descriptor holder(openat(dir, hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (holder.get() < 0 || flock(holder.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    std::vector<std::string> inside;
    bool listed = list_directory(holder.get(), [&](const char* name, unsigned char, ino_t) {
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) inside.emplace_back(name);
    });
    if (!listed) return std::nullopt;
    // Empty: killed before its rename or after its unlink, with nothing to tell.
    if (inside.empty()) {
        (void)unlinkat(dir, hidden.c_str(), AT_REMOVEDIR);
        return std::nullopt;
    }
    if (inside.size() != 1 || !is_removable_name(inside[0])) return std::nullopt;
    std::optional<RecoveryOutcome> outcome =
        settle_hidden_file(dir, holder.get(), inside[0], inside[0], record.examined);
    if (!outcome) return std::nullopt;
    if (*outcome == RecoveryOutcome::COMPLETED || *outcome == RecoveryOutcome::PUT_BACK)
        (void)unlinkat(dir, hidden.c_str(), AT_REMOVEDIR);
    return InterruptedRemoval{inside[0], hidden + "/" + inside[0], *outcome};
}

// A file put back under its name, as the listing of its directory would have had it;
// false when it is listed already (it never left its name) or is not there after all.
bool relist(DirectoryListing& listing, const std::string& name) {
    if (std::any_of(listing.entries.begin(), listing.entries.end(),
                    [&](const DirectoryEntry& e) { return e.host_name == name; }))
        return false;
    struct stat st {};
    if (fstatat(listing.handle, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return false;
    listing.entries.push_back({upper_case(name), name, status_of(st).id});
    return true;
}

constexpr int MAX_LINK_HOPS = 40;

LockCall lock_call = ::flock;

// The flock(2) lock of a sharing mode: none for DENY_NONE, shared for a read-only
// DENY_WRITE open, exclusive for every other.
constexpr int NO_LOCK = 0;
int lock_of(OpenMode mode, Sharing sharing) {
    if (sharing == Sharing::DENY_NONE) return NO_LOCK;
    return (mode == OpenMode::READ && sharing == Sharing::DENY_WRITE) ? LOCK_SH : LOCK_EX;
}

int take_lock(int fd, int lock) {
    return lock == NO_LOCK ? 0 : lock_call(fd, lock | LOCK_NB);
}

class LinuxPlatform final : public Platform {
public:
    void prepare_process() override;
    Handle open_file(PathRef path, OpenMode mode, Sharing sharing) override;
    Handle open_new_file(PathRef path, HostPath& created) override;
    Handle open_temporary(const HostPath& target, HostPath& created) override;
    long read(Handle h, std::span<std::byte> into) override;
    long write(Handle h, std::span<const std::byte> from) override;
    std::int64_t seek(Handle h, std::int64_t offset, Whence whence) override;
    int sync(Handle h) override { return result(fsync(h)); }
    int close(Handle h) override { return result(::close(h)); }
    int file_status(Handle h, FileStatus& status) override;
    int set_file_stamp(Handle h, const FileStamp& stamp) override;
    int copy_permissions(Handle from, Handle to) override;
    int path_identity(PathRef path, FileId& id) override;
    PathKind path_kind(PathRef path) override;
    std::optional<HostPath> final_path(PathRef path) override;
    int delete_file(PathRef path) override;
    RemoveResult remove_examined_file(const HostPath& file, const FileStatus& examined) override;
    std::vector<InterruptedRemoval> finish_interrupted_removals(DirectoryListing& listing) override;
    int rename_file(PathRef from, PathRef to) override;
    void remove_temporaries(const HostPath& target) override;
    int sync_directory(PathRef file) override;
    int find_files(std::string_view pattern, std::vector<FindEntry>& entries) override;
    int open_directory(std::string_view dos_directory, DirectoryListing& listing) override;
    int open_tree_directory(const HostPath& directory, DirectoryListing& listing) override;
    OpenedEntry open_listed_file(Handle directory, const DirectoryEntry& entry) override;
    int take_sharing(Handle h, Sharing sharing) override {
        return result(take_lock(h, lock_of(OpenMode::READ, sharing)));
    }
    int run_program(const ProgramCall& call, ProgramResult& result) override;
    LibraryFunction library_function(const char* library, const char* function) override;
    PlatformError last_error() const override { return error_; }
    unsigned processor_count() override;
    bool own_handle_table() override;

    std::optional<std::string> environment(std::string_view name) override;
    std::string host_name() override;
    std::uint64_t process_id() override { return static_cast<std::uint64_t>(getpid()); }
    DosDateTime current_date_time() override;
    std::int64_t calendar_seconds() override { return static_cast<std::int64_t>(time(nullptr)); }
    std::int64_t monotonic_ms() override;
    void wait_ms(int ms) override;
    void wait_ticks(int ticks) override;
    void speaker_tone(unsigned divisor, int ticks) override;
    long console_write(std::string_view bytes) override;
    std::vector<FileId> console_files() override;
    long error_write(std::string_view bytes) override;
    Handle standard_input() override { return STDIN_FILENO; }
    Handle open_input(const HostPath& path) override {
        int fd = ::open(path.text.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) (void)result_of_errno();
        return fd < 0 ? NO_HANDLE : fd;
    }
    bool console_is_terminal() override {
        static const bool terminal = isatty(STDOUT_FILENO) == 1;  // asked on every write
        return terminal;
    }
    bool error_is_terminal() override { return isatty(STDERR_FILENO) == 1; }
    bool console_is_utf8() override;
    [[noreturn]] void exit_process(int code) override { std::exit(code); }

private:
    int result(int rc) {
        error_ = rc == 0 ? PlatformError::NONE : error_from_errno(errno);
        return rc == 0 ? 0 : -1;
    }
    int fail(PlatformError e) {
        error_ = e;
        return -1;
    }
    int result_of_errno() { return fail(error_from_errno(errno)); }
    Handle fail_handle(PlatformError e) {
        error_ = e;
        return NO_HANDLE;
    }
    std::optional<std::string> resolve(PathRef path, bool may_create);
    std::optional<std::string> resolve_directory(std::string_view dos_directory);
    PathKind twin_kind(std::string_view dos);
    int open_directory_descriptor(std::string_view pattern, std::string& host, struct stat& st);
    int list_directory_entries(Descriptor& fd, const std::string& dir,
                               const struct stat& dir_status, DirectoryListing& listing,
                               bool subdirectories);
    int open_descriptor(const std::string& host, int flags, bool& created);
    Handle lock_new(int fd, const std::string& host, HostPath& created);
    RemoveResult remove_hidden(const struct stat& held, const std::string& file,
                               const std::string& hidden_path);
    RemoveResult removal_failed() {
        error_ = error_from_errno(errno);
        return RemoveResult::FAILED;
    }

    // Per thread, as errno is: a worker's failed open must not change what the run's
    // thread is told about its own last call.
    static inline thread_local PlatformError error_ = PlatformError::NONE;
};

void LinuxPlatform::prepare_process() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// Maps a DOS path onto an existing host path, component by component, ignoring case.
// With may_create, a final component that exists in no case becomes its lower-case form,
// and one that several entries match ignoring case counts as taken. A path that names
// nothing (empty, or a drive alone) is not found.
std::optional<std::string> LinuxPlatform::resolve(PathRef path, bool may_create) {
    if (path.exact_host) return std::string(path.text);
    std::string_view dos = path.text;
    if (dos.size() >= 2 && dos[1] == ':') dos.remove_prefix(2);
    std::string host = (!dos.empty() && is_separator(dos.front())) ? "/" : "";
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= dos.size(); ++i) {
        if (i == dos.size() || is_separator(dos[i])) {
            if (i > start) parts.push_back(dos.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.empty()) {
        if (host.empty()) {
            fail(PlatformError::NOT_FOUND);
            return std::nullopt;
        }
        return host;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        bool last = i + 1 == parts.size();
        std::string exact = join(host, part);
        struct stat st {};
        if (part == "." || part == ".." || lstat(exact.c_str(), &st) == 0) {
            host = exact;
            continue;
        }
        if (errno != ENOENT) {
            fail(error_from_errno(errno));
            return std::nullopt;
        }
        int matches = 0;
        std::string found = unique_case_match(host, part, matches);
        if (matches == 1) {
            host = join(host, found);
        } else if (matches == 0 && last && may_create) {
            host = join(host, lower_case(part));
        } else {
            fail(last && may_create ? PlatformError::EXISTS : PlatformError::NOT_FOUND);
            return std::nullopt;
        }
    }
    return host;
}

std::optional<std::string> LinuxPlatform::resolve_directory(std::string_view dos_directory) {
    std::string_view rest = dos_directory;
    if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
    if (rest.empty()) return std::string();
    return resolve(PathRef(dos_directory), false);
}

// Opens without creating first, so that "created" is known exactly: only a file that
// this open brought into being may be removed again when its lock cannot be had.
int LinuxPlatform::open_descriptor(const std::string& host, int flags, bool& created) {
    created = false;
    if (!(flags & O_CREAT)) return ::open(host.c_str(), flags);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(host.c_str(), flags & ~O_CREAT);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(host.c_str(), flags | O_EXCL, NEW_FILE_MODE);
        if (fd >= 0 || errno != EEXIST) {
            created = fd >= 0;
            return fd;
        }
    }
    return -1;
}

Handle LinuxPlatform::open_file(PathRef path, OpenMode mode, Sharing sharing) {
    if (mode == OpenMode::CREATE_NEW) {
        HostPath created;
        return open_new_file(path, created);
    }
    bool creates = mode == OpenMode::TRUNCATE || mode == OpenMode::APPEND;
    // A directory entry's exact host path is a HostPath's string, so it ends in a
    // terminator: opened as it stands, it needs no copy (the scan opens every file so).
    bool as_listed = path.exact_host && !creates;
    std::optional<std::string> host;
    if (!as_listed) {
        host = resolve(path, creates);
        if (!host) return NO_HANDLE;
    }
    // Never waiting for a fifo's other end, and never taking a terminal as the console.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (mode) {
        case OpenMode::READ:
            flags |= O_RDONLY;
            break;
        case OpenMode::READ_WRITE:
            flags |= O_RDWR;
            break;
        case OpenMode::CREATE_NEW:
        case OpenMode::TRUNCATE:
            flags |= O_WRONLY | O_CREAT;
            break;
        case OpenMode::APPEND:
            flags |= O_WRONLY | O_CREAT | O_APPEND;
            break;
    }
    // A listed file swapped for a link since the search is not followed.
    if (path.exact_host) flags |= O_NOFOLLOW;
    bool created = false;
    int fd = as_listed ? ::open(path.text.data(), flags) : open_descriptor(*host, flags, created);
    if (fd < 0) return fail_handle(error_from_errno(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail_handle(PlatformError::NOT_FOUND);
    }
    if (take_lock(fd, lock_of(mode, sharing)) != 0) {
        int e = errno;
        ::close(fd);
        // Only a process that opened the new file between its creation and this lock can
        // hold it: that process is using it now (and may have renamed another file to
        // this name since), so the file is then left to it.
        if (created && e != EWOULDBLOCK) unlink(host->c_str());
        return fail_handle(error_from_errno(e));
    }
    if (mode == OpenMode::TRUNCATE && ftruncate(fd, 0) != 0) {
        int e = errno;
        ::close(fd);
        return fail_handle(error_from_errno(e));
    }
    error_ = PlatformError::NONE;
    return fd;
}

// Takes the lock of a file just created exclusively; a file whose lock another process
// took in the meantime is left to that process.
Handle LinuxPlatform::lock_new(int fd, const std::string& host, HostPath& created) {
    if (lock_call(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e != EWOULDBLOCK) unlink(host.c_str());
        return fail_handle(error_from_errno(e));
    }
    created.text = host;
    error_ = PlatformError::NONE;
    return fd;
}

Handle LinuxPlatform::open_new_file(PathRef path, HostPath& created) {
    std::optional<std::string> host = resolve(path, true);
    if (!host) return NO_HANDLE;
    int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (path.exact_host) flags |= O_NOFOLLOW;
    int fd = ::open(host->c_str(), flags, NEW_FILE_MODE);
    if (fd < 0) return fail_handle(error_from_errno(errno));
    return lock_new(fd, *host, created);
}

Handle LinuxPlatform::open_temporary(const HostPath& target, HostPath& created) {
    std::string prefix = directory_of(target.text) + temporary_prefix(base_name_of(target.text));
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        std::string name = prefix + temporary_suffix(static_cast<unsigned long>(getpid()));
        int fd =
            ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, NEW_FILE_MODE);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return fail_handle(error_from_errno(errno));
        return lock_new(fd, name, created);
    }
    return fail_handle(PlatformError::EXISTS);
}

void LinuxPlatform::remove_temporaries(const HostPath& target) {
    std::string dir = directory_of(target.text);
    std::string prefix = temporary_prefix(base_name_of(target.text));
    DirPtr d(opendir(dir.empty() ? "." : dir.c_str()));
    if (!d) return;
    while (dirent* e = readdir(d.get())) {
        if (is_temporary_of(e->d_name, prefix)) unlinkat(dirfd(d.get()), e->d_name, 0);
    }
}

long LinuxPlatform::read(Handle h, std::span<std::byte> into) {
    for (;;) {
        ssize_t n = ::read(h, into.data(), into.size());
        if (n >= 0 || errno != EINTR) {
            error_ = n >= 0 ? PlatformError::NONE : error_from_errno(errno);
            return static_cast<long>(n);
        }
    }
}

long LinuxPlatform::write(Handle h, std::span<const std::byte> from) {
    std::size_t done = 0;
    while (done < from.size()) {
        ssize_t n = ::write(h, from.data() + done, from.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n == 0 ? PlatformError::NO_SPACE : error_from_errno(errno);
            return done > 0 ? static_cast<long>(done) : -1;
        }
        done += static_cast<std::size_t>(n);
    }
    error_ = PlatformError::NONE;
    return static_cast<long>(done);
}

std::int64_t LinuxPlatform::seek(Handle h, std::int64_t offset, Whence whence) {
    int w = whence == Whence::START ? SEEK_SET : whence == Whence::CURRENT ? SEEK_CUR : SEEK_END;
    off_t at = lseek(h, static_cast<off_t>(offset), w);
    error_ = at >= 0 ? PlatformError::NONE : error_from_errno(errno);
    return static_cast<std::int64_t>(at);
}

int LinuxPlatform::file_status(Handle h, FileStatus& status) {
    struct stat st {};
    if (fstat(h, &st) != 0) return result(-1);
    status = status_of(st);
    return result(0);
}

int LinuxPlatform::set_file_stamp(Handle h, const FileStamp& stamp) {
    timespec times[2] = {
        {static_cast<time_t>(stamp.accessed_sec), static_cast<long>(stamp.accessed_nsec)},
        {static_cast<time_t>(stamp.modified_sec), static_cast<long>(stamp.modified_nsec)}};
    return result(futimens(h, times));
}

// The owner first, since a change of owner clears the set-id bits that the mode then
// sets. Only root may give a file away: otherwise the file stays the updater's (who may
// write the original), with the original's group and mode, so no one else gains access;
// a group that cannot be kept is a failure.
int LinuxPlatform::copy_permissions(Handle from, Handle to) {
    struct stat original {
    }, copy{};
    if (fstat(from, &original) != 0 || fstat(to, &copy) != 0) return result(-1);
    if ((original.st_uid != copy.st_uid || original.st_gid != copy.st_gid) &&
        fchown(to, original.st_uid, original.st_gid) != 0) {
        if (errno != EPERM) return result(-1);
        if (original.st_gid != copy.st_gid &&
            fchown(to, static_cast<uid_t>(-1), original.st_gid) != 0) {
            return fail(PlatformError::DENIED);
        }
    }
    return result(fchmod(to, original.st_mode & 07777));
}

int LinuxPlatform::path_identity(PathRef path, FileId& id) {
    std::optional<std::string> host = resolve(path, false);
    if (!host) return -1;
    struct stat st {};
    int rc = path.exact_host ? lstat(host->c_str(), &st) : stat(host->c_str(), &st);
    if (rc != 0) return result(-1);
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return result(0);
}

PathKind LinuxPlatform::path_kind(PathRef path) {
    if (std::optional<std::string> host = resolve(path, false)) {
        struct stat st {};
        if (stat(host->c_str(), &st) != 0) return PathKind::NOTHING;
        return S_ISDIR(st.st_mode) ? PathKind::DIRECTORY : PathKind::NOT_A_DIRECTORY;
    }
    return path.exact_host ? PathKind::NOTHING : twin_kind(path.text);
}

// A path that the lookup could not map: its last part may be matched ignoring case by
// several entries, none spelled exactly so, which no guess may choose between.
PathKind LinuxPlatform::twin_kind(std::string_view dos) {
    std::size_t cut = dos.find_last_of("\\/");
    if (cut == std::string_view::npos) cut = dos.size() >= 2 && dos[1] == ':' ? 1 : cut;
    std::string_view last = cut == std::string_view::npos ? dos : dos.substr(cut + 1);
    std::string_view parent = cut == std::string_view::npos ? "" : dos.substr(0, cut + 1);
    if (last.empty() || last == "." || last == "..") return PathKind::NOTHING;
    std::optional<std::string> dir = resolve_directory(parent);
    if (!dir) return PathKind::NOTHING;
    DirPtr d(opendir(dir->empty() ? "." : dir->c_str()));
    if (!d) return PathKind::NOTHING;
    int matches = 0;
    bool directory = false;
    while (dirent* e = readdir(d.get())) {
        if (!equal_ignoring_case(e->d_name, last)) continue;
        ++matches;
        struct stat st {};
        if (fstatat(dirfd(d.get()), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
            directory = true;
    }
    if (matches < 2) return PathKind::NOTHING;
    return directory ? PathKind::TWIN_DIRECTORIES : PathKind::NOT_A_DIRECTORY;
}

std::optional<HostPath> LinuxPlatform::final_path(PathRef path) {
    std::optional<std::string> host = resolve(path, true);
    if (!host) return std::nullopt;
    std::string at = *host;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return HostPath{at};
            fail(error_from_errno(errno));
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) return HostPath{at};
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = readlink(at.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            fail(PlatformError::FAILED);
            return std::nullopt;
        }
        target.resize(static_cast<std::size_t>(n));
        at = target.front() == '/' ? target : directory_of(at) + target;
    }
    fail(PlatformError::NOT_FOUND);
    return std::nullopt;
}

int LinuxPlatform::delete_file(PathRef path) {
    // An exact host path is a HostPath's string, which ends in a terminator: it needs no
    // copy, and so no memory, which may be all gone when a destructor removes its file.
    if (path.exact_host) return result(unlink(path.text.data()));
    std::optional<std::string> host = resolve(path, false);
    if (!host) return -1;
    return result(unlink(host->c_str()));
}

// The examined file is opened and its shared lock taken before it is renamed to a private
// hidden name; from then on nothing else can be put under the name that is checked and
// unlinked, and the lock tells every other run that a live one is at work on it. What
// carries the private name must be that very file, unchanged and not held exclusively by
// another process; otherwise it goes back under its name (never over a file that has
// taken the name meanwhile) and is kept. The private name says what a run that finds it
// after a kill needs to know (finish_interrupted_removals).
RemoveResult LinuxPlatform::remove_examined_file(const HostPath& file, const FileStatus& examined) {
    Descriptor fd(
        ::open(file.text.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        int e = errno;
        error_ = error_from_errno(e);
        bool other = e == ENOENT || e == ELOOP || e == EACCES || e == EPERM || e == ENXIO;
        return other ? RemoveResult::CHANGED : RemoveResult::FAILED;
    }
    struct stat st {};
    if (flock(fd.get(), LOCK_SH | LOCK_NB) != 0 || fstat(fd.get(), &st) != 0 ||
        !S_ISREG(st.st_mode) || !same_version(status_of(st), examined)) {
        error_ = PlatformError::NONE;
        return RemoveResult::CHANGED;
    }
    std::string dir = directory_of(file.text);
    std::string name = base_name_of(file.text);
    RemovalName hidden = removal_name(static_cast<unsigned long>(getpid()), examined, name);
    // A name too long to be carried in the hidden one keeps it in a hidden directory,
    // locked so that no other run takes it for one that a killed run left empty.
    bool in_directory = !hidden.carries_name;
    std::string hidden_path = dir + hidden.hidden;
    if (in_directory && mkdir(hidden_path.c_str(), 0700) != 0) return removal_failed();
    Descriptor holder(
        in_directory ? ::open(hidden_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                     : -1);
    if (in_directory) {
        if (holder.get() < 0 || flock(holder.get(), LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            (void)rmdir(hidden_path.c_str());
            errno = e;
            return removal_failed();
        }
        hidden_path += "/" + name;
    }
    RemoveResult outcome = remove_hidden(st, file.text, hidden_path);
    if (in_directory) (void)rmdir((dir + hidden.hidden).c_str());
    return outcome;
}

// The steps after the examined file, held as `held`, is checked: the rename to the hidden
// path, the check that this is what now carries it, the unlink.
RemoveResult LinuxPlatform::remove_hidden(const struct stat& held, const std::string& file,
                                          const std::string& hidden_path) {
    if (rename_no_replace(file, hidden_path) != 0) {
        int e = errno;
        error_ = error_from_errno(e);
        return e == ENOENT ? RemoveResult::CHANGED : RemoveResult::FAILED;
    }
    // Another file put under the name between the open and the rename is what was
    // renamed then, and it goes back.
    struct stat at_hidden {};
    RemoveResult outcome = RemoveResult::CHANGED;
    error_ = PlatformError::NONE;
    if (lstat(hidden_path.c_str(), &at_hidden) == 0 && at_hidden.st_dev == held.st_dev &&
        at_hidden.st_ino == held.st_ino) {
        outcome = unlink(hidden_path.c_str()) == 0 ? RemoveResult::REMOVED : RemoveResult::FAILED;
        if (outcome == RemoveResult::FAILED) error_ = error_from_errno(errno);
    }
    if (outcome != RemoveResult::REMOVED) (void)rename_no_replace(hidden_path, file);
    return outcome;
}

// The hidden names came with the listing, so a directory that holds none costs nothing
// more. A file put back joins the listing as its search would have found it.
std::vector<InterruptedRemoval> LinuxPlatform::finish_interrupted_removals(
    DirectoryListing& listing) {
    std::vector<InterruptedRemoval> done;
    try {
        bool put_back = false;
        for (const std::string& hidden : listing.interrupted_removals) {
            std::optional<RemovalRecord> record = read_removal_name(hidden);
            if (!record) continue;
            std::optional<InterruptedRemoval> r = finish_removal(listing.handle, hidden, *record);
            if (!r) continue;
            if (r->outcome == RecoveryOutcome::PUT_BACK) put_back |= relist(listing, r->name);
            done.push_back(std::move(*r));
        }
        if (put_back) sort_entries(listing.entries);
    } catch (const std::bad_alloc&) {
        // What is left waits for a run with the memory for it.
    }
    listing.interrupted_removals.clear();
    // In the order of the names, as the scan then lists the files.
    std::sort(done.begin(), done.end(),
              [](const InterruptedRemoval& a, const InterruptedRemoval& b) {
                  return a.name != b.name ? a.name < b.name : a.hidden_name < b.hidden_name;
              });
    error_ = PlatformError::NONE;
    return done;
}

int LinuxPlatform::rename_file(PathRef from, PathRef to) {
    std::optional<std::string> source = resolve(from, false);
    if (!source) return -1;
    std::optional<std::string> target = resolve(to, true);
    if (!target) return -1;
    return result(rename(source->c_str(), target->c_str()));
}

int LinuxPlatform::sync_directory(PathRef file) {
    std::optional<std::string> host = resolve(file, true);
    if (!host) return -1;
    std::string dir = directory_of(*host);
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return result(-1);
    int rc = fsync(fd);
    int e = errno;
    ::close(fd);
    errno = e;
    return result(rc);
}

// Opens the directory part of a DOS pattern for listing; its host path goes to `host`
// ("" for the current directory) and its status to `st`. A descriptor, or -1.
int LinuxPlatform::open_directory_descriptor(std::string_view pattern, std::string& host,
                                             struct stat& st) {
    SplitPath parts = split_path(pattern);
    std::optional<std::string> dir = resolve_directory(parts.drive + parts.directory);
    if (!dir) return -1;
    Descriptor fd(::open(dir->empty() ? "." : dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return result(-1);
    // A directory that may be read but not searched lists its names, but none of its
    // files can be opened or even asked about: it would pass for one without files.
    struct stat searched {};
    if (fstatat(fd.get(), ".", &searched, 0) != 0) return result(-1);
    host = std::move(*dir);
    return fd.release();
}

int LinuxPlatform::find_files(std::string_view pattern, std::vector<FindEntry>& entries) {
    std::string dir;
    struct stat dir_status {};
    Descriptor fd(open_directory_descriptor(pattern, dir, dir_status));
    if (fd.get() < 0) return -1;
    SplitPath parts = split_path(pattern);
    std::string name_pattern = parts.name + parts.extension;
    reserve_for_directory(dir_status, entries);
    bool every_name = name_pattern == "*.*";  // the scan's pattern; no need to match it
    bool listed = list_directory(fd.get(), [&](const char* name, unsigned char, ino_t) {
        if (name[0] == '.' || (!every_name && !wildcard_match(name_pattern, name))) return;
        struct stat st {};
        if (fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        FindEntry entry;
        entry.name = upper_case(name);
        entry.size = static_cast<std::int64_t>(st.st_size);
        entry.host.text = join(dir, name);
        entry.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        entries.push_back(std::move(entry));
    });
    if (!listed) return result(-1);
    // Sorted so that every run over the same directory goes the same way; two host names
    // that differ only in case keep their host order.
    sort_entries(entries);
    return result(0);
}

// No stat per entry: getdents gives each entry's kind and file number, and the file's
// identity is that number on the directory's device (a file of a directory lies on the
// directory's file system). Only where the file system leaves the kind unknown is the
// entry asked about. A tree's directory keeps its subdirectories' names too.
int LinuxPlatform::list_directory_entries(Descriptor& fd, const std::string& dir,
                                          const struct stat& dir_status, DirectoryListing& listing,
                                          bool subdirectories) {
    auto device = static_cast<std::uint64_t>(dir_status.st_dev);
    reserve_for_directory(dir_status, listing.entries);
    bool listed = list_directory(fd.get(), [&](const char* name, unsigned char type, ino_t number) {
        if (name[0] == '.') {
            if (std::string_view(name).starts_with(REMOVAL_PREFIX))
                listing.interrupted_removals.emplace_back(name);
            return;
        }
        FileId id{device, static_cast<std::uint64_t>(number)};
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            if (S_ISDIR(st.st_mode)) type = DT_DIR;
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
            id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        }
        if (type == DT_DIR) {
            if (subdirectories) listing.subdirectories.emplace_back(name);
            return;
        }
        if (type != DT_REG) return;
        listing.entries.push_back({upper_case(name), name, id});
    });
    if (!listed) return result(-1);
    sort_entries(listing.entries);
    std::sort(listing.subdirectories.begin(), listing.subdirectories.end());
    listing.prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    listing.id = {device, static_cast<std::uint64_t>(dir_status.st_ino)};
    listing.handle = fd.release();
    return result(0);
}

int LinuxPlatform::open_directory(std::string_view dos_directory, DirectoryListing& listing) {
    std::string dir;
    struct stat dir_status {};
    Descriptor fd(open_directory_descriptor(std::string(dos_directory) + "*.*", dir, dir_status));
    if (fd.get() < 0) return -1;
    return list_directory_entries(fd, dir, dir_status, listing, false);
}

// By the path as it is: the walk names each directory by the host names it listed.
int LinuxPlatform::open_tree_directory(const HostPath& directory, DirectoryListing& listing) {
    const std::string& dir = directory.text;
    Descriptor fd(
        ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dir_status {};
    if (fd.get() < 0 || fstat(fd.get(), &dir_status) != 0) return result(-1);
    // As for the scan's directory: one that may be read but not searched cannot be read.
    struct stat searched {};
    if (fstatat(fd.get(), ".", &searched, 0) != 0) return result(-1);
    return list_directory_entries(fd, dir, dir_status, listing, true);
}

// What cannot be opened is still an ordinary file when its entry says so, and then its
// size decides what the scan does with it, as for any other; a file that is no longer
// regular is no candidate, as the listing would have had it.
OpenedEntry LinuxPlatform::open_listed_file(Handle directory, const DirectoryEntry& entry) {
    OpenedEntry opened;
    const char* name = entry.host_name.c_str();
    struct stat st {};
    Descriptor fd(
        openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() >= 0 && fstat(fd.get(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            fail(PlatformError::NOT_FOUND);
            return opened;
        }
        opened.state = EntryState::OPEN;
        opened.status = status_of(st);
        opened.handle = fd.release();
        error_ = PlatformError::NONE;
        return opened;
    }
    error_ = error_from_errno(errno);
    if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        opened.state = EntryState::UNOPENABLE;
        opened.status = status_of(st);
    }
    return opened;
}

// The processors of the affinity mask, which taskset and cgroups' cpusets narrow; the
// online count only when the mask is larger than the set the call can take.
unsigned LinuxPlatform::processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// Every open and close takes the lock of the table it changes; threads that open and
// close file after file in one shared table spend their time waiting on it.
// ThreadSanitizer keeps one record per descriptor number for the whole process, and would
// take the descriptors of one number in two tables for one descriptor used by two
// threads at once; its builds keep the one table.
bool LinuxPlatform::own_handle_table() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return unshare(CLONE_FILES) == 0;
#endif
}

std::optional<std::string> LinuxPlatform::environment(std::string_view name) {
    const char* value = getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string LinuxPlatform::host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

DosDateTime LinuxPlatform::current_date_time() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
}

std::int64_t LinuxPlatform::monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void LinuxPlatform::wait_ms(int ms) {
    if (ms <= 0) return;
    timespec length{ms / 1000, (ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &length, &length) == EINTR) {
    }
}

void LinuxPlatform::wait_ticks(int ticks) {
    if (ticks > 0) wait_ms(static_cast<int>(ticks * 1000.0 / TICKS_PER_SECOND + 0.5));
}

void LinuxPlatform::speaker_tone(unsigned divisor, int ticks) {
    int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return;  // no terminal: nothing sounds, nothing is waited
    if (ioctl(tty, KIOCSOUND, static_cast<unsigned long>(divisor)) == 0) {
        wait_ticks(ticks);
        ioctl(tty, KIOCSOUND, 0UL);
    } else {
        ssize_t ignored = ::write(tty, "\a", 1);
        (void)ignored;
    }
    ::close(tty);
}

// The program to start: a path as it is, a bare name in the absolute folders of the
// PATH that the program's environment gives.
std::optional<std::string> program_path(const ProgramCall& call) {
    const std::string& name = call.arguments[0];
    if (name.find('/') != std::string::npos) return name;
    if (!call.search_path || name.empty()) return std::nullopt;
    std::string_view path;
    for (const std::string& variable : call.environment) {
        if (variable.starts_with("PATH=")) path = std::string_view(variable).substr(5);
    }
    while (!path.empty()) {
        std::size_t colon = path.find(':');
        std::string_view folder = path.substr(0, colon);
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
        if (!folder.starts_with('/')) continue;  // empty or relative: the current folder
        std::string candidate = join(std::string(folder), name);
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& t : texts)
        out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// The child's standard streams: input from /dev/null, output and errors to the pipe's
// writing end or to /dev/null; nothing else of this process's descriptors.
bool child_streams(posix_spawn_file_actions_t& actions, int output) {
    bool ok =
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
    if (output >= 0) {
        ok = ok && posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) == 0 &&
             posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO) == 0;
    } else {
        ok = ok &&
             posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) ==
                 0 &&
             posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0;
    }
    return ok && posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
}

// Signals that this process ignores would stay ignored in the child: set back.
bool child_signals(posix_spawnattr_t& attributes) {
    sigset_t defaults;
    sigset_t none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&none);
    return posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
           posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
           posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) ==
               0;
}

// Reads the pipe to its end, keeping the first `limit` bytes.
void read_output(int fd, std::string& output, std::size_t limit) {
    char piece[4096];
    for (;;) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::size_t keep =
            std::min(static_cast<std::size_t>(n), limit - std::min(limit, output.size()));
        output.append(piece, keep);
    }
}

long write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? static_cast<long>(done) : -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

long LinuxPlatform::console_write(std::string_view bytes) {
    return write_all(STDOUT_FILENO, bytes);
}

int LinuxPlatform::run_program(const ProgramCall& call, ProgramResult& outcome) {
    outcome = ProgramResult{};
    if (call.arguments.empty()) return fail(PlatformError::FAILED);
    std::optional<std::string> program = program_path(call);
    if (!program) return fail(PlatformError::NOT_FOUND);
    int pipe_ends[2] = {-1, -1};
    if (call.capture_output && pipe2(pipe_ends, O_CLOEXEC) != 0) return result_of_errno();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    std::vector<char*> argv = c_strings(call.arguments);
    std::vector<char*> envp = c_strings(call.environment);
    pid_t child = -1;
    int spawned = ENOMEM;
    if (child_streams(actions, pipe_ends[1]) && child_signals(attributes))
        spawned =
            posix_spawn(&child, program->c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
    if (spawned == 0 && pipe_ends[0] >= 0)
        read_output(pipe_ends[0], outcome.output, call.output_limit);
    if (pipe_ends[0] >= 0) ::close(pipe_ends[0]);
    if (spawned != 0) return fail(error_from_errno(spawned));
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return result_of_errno();
    }
    if (!WIFEXITED(status)) return fail(PlatformError::FAILED);
    outcome.exited = true;
    outcome.exit_code = WEXITSTATUS(status);
    return result(0);
}

std::vector<FileId> LinuxPlatform::console_files() {
    std::vector<FileId> files;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) files.push_back(status_of(st).id);
    }
    return files;
}

LibraryFunction LinuxPlatform::library_function(const char* library, const char* function) {
    // Loaded for good (a second dlopen only counts up) and resolved at once, so that a
    // missing function is told here and not at its first call.
    void* loaded = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!loaded) return nullptr;
    return reinterpret_cast<LibraryFunction>(dlsym(loaded, function));
}

long LinuxPlatform::error_write(std::string_view bytes) {
    return write_all(STDERR_FILENO, bytes);
}

bool LinuxPlatform::console_is_utf8() {
    static const bool utf8 = [] {
        setlocale(LC_CTYPE, "");
        const char* codeset = nl_langinfo(CODESET);
        return codeset && std::strcmp(codeset, "UTF-8") == 0;
    }();
    return utf8;
}

}  // namespace

LockCall use_lock_call(LockCall call) {
    LockCall previous = lock_call;
    lock_call = call;
    return previous;
}

std::string_view host_file_name(const HostPath& path) {
    std::string_view host = path.text;
    std::size_t slash = host.find_last_of('/');
    return slash == std::string_view::npos ? host : host.substr(slash + 1);
}

std::vector<std::string> command_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// The device itself (character device 1, 3), under whatever name leads to it.
bool names_null_device(std::string_view path) {
    struct stat st {};
    return stat(std::string(path).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
           major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

Platform& host_platform() {
    static LinuxPlatform linux_platform;
    return linux_platform;
}
