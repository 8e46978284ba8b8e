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

// DOS sharing modes: DENY_WRITE lets others read, DENY_READ_WRITE excludes everyone.
enum class Sharing { DENY_WRITE, DENY_READ_WRITE };

enum class OpenMode {
    READ,        // an existing file, read only
    READ_WRITE,  // an existing file, read and write
    CREATE,      // read and write; created when missing, never emptied
    CREATE_NEW,  // read and write; fails when the name is taken in any case
    TRUNCATE,    // write only; created when missing, emptied once the lock is held
    APPEND,      // write at the end; created when missing
};

enum class Whence { START, CURRENT, END };

// Why the last failed call failed, as far as callers need to tell.
enum class PlatformError { NONE, NOT_FOUND, EXISTS, LOCKED, NO_SPACE, FAILED };

using Handle = int;
inline constexpr Handle NO_HANDLE = -1;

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

inline constexpr unsigned ATTRIBUTE_READ_ONLY = 0x01;
inline constexpr unsigned ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr unsigned ATTRIBUTE_NORMAL = 0x80;

// One entry of a directory search: an ordinary file.
struct FindEntry {
    std::string name;       // the host name upper-cased (a-z only), in full
    std::int64_t size = 0;  // bytes; 64-bit so that a huge file never looks small
    FileStamp stamp;
    unsigned attributes = 0;
    HostPath host;  // every later open, copy and deletion uses this
    FileId id;
};

struct DosDateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
};

// The services. Calls returning int give 0 on success and -1 on failure, with
// last_error() telling why; read and write return a count, negative on error.
class Platform {
public:
    virtual ~Platform() = default;

    virtual Handle open_file(PathRef path, OpenMode mode, Sharing sharing) = 0;
    // Creates a new, exclusively held file with a unique name in the directory of
    // `beside`; its host path goes to `created`.
    virtual Handle open_temporary(PathRef beside, HostPath& created) = 0;
    virtual long read(Handle h, std::span<std::byte> into) = 0;
    virtual long write(Handle h, std::span<const std::byte> from) = 0;
    virtual std::int64_t seek(Handle h, std::int64_t offset, Whence whence) = 0;
    virtual int sync(Handle h) = 0;
    virtual int close(Handle h) = 0;
    virtual int file_identity(Handle h, FileId& id) = 0;
    virtual int path_identity(PathRef path, FileId& id) = 0;
    virtual int get_file_stamp(Handle h, FileStamp& stamp) = 0;
    virtual int set_file_stamp(Handle h, const FileStamp& stamp) = 0;

    virtual int set_file_attributes(PathRef path, unsigned attributes) = 0;
    virtual int delete_file(PathRef path) = 0;
    virtual int rename_file(PathRef from, PathRef to) = 0;
    // Flushes the directory that holds `file` so that a creation or rename in it lasts.
    virtual int sync_directory(PathRef file) = 0;
    // Ordinary files matching a DOS pattern (directory part and wildcards), sorted by name.
    virtual int find_files(std::string_view pattern, std::vector<FindEntry>& entries) = 0;

    virtual PlatformError last_error() const = 0;

    virtual std::optional<std::string> environment(std::string_view name) = 0;
    virtual DosDateTime current_date_time() = 0;
    virtual std::int64_t calendar_seconds() = 0;
    virtual std::int64_t monotonic_ms() = 0;
    virtual void wait_ms(int ms) = 0;
    virtual void wait_ticks(int ticks) = 0;
    virtual void speaker_tone(unsigned divisor, int ticks) = 0;

    virtual long console_write(std::string_view bytes) = 0;
    virtual bool console_is_terminal() = 0;
    virtual bool console_is_utf8() = 0;
    [[noreturn]] virtual void exit_process(int code) = 0;
};

// The platform the program runs on: the host's, unless a test swapped in another.
Platform& platform();
void use_platform(Platform& p);

// The host implementation, for wrappers that add faults on top of it.
Platform& host_platform();
