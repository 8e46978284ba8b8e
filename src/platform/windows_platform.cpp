// The platform over Windows, where the DOS services are native. How they are provided:
// - Paths: drive letters mean what they say; backslash and slash both separate; the file
//   system itself ignores case. Paths are UTF-8 inside the program (WTF-8 for a name
//   that holds a lone surrogate, so that every name comes back unchanged) and UTF-16
//   for the system, the command line too (wmain); a byte that is no UTF-8 is code page
//   437, the program's rule for bytes from outside. No path is cut short: one too long
//   for the classic limit is made absolute and given the "\\?\" prefix, so the host's
//   own limit of 32,767 characters applies, and a path beyond it fails like a missing
//   file.
// - Files: only a regular disk file is ever opened: a directory, a device (CON, NUL,
//   COM1) or a pipe given as a file fails at once like a missing one. A listed file is
//   opened without following a reparse point (a link put in its place). A file created
//   under a name that exists in no case gets it in lower case, as on Linux.
// - Sharing: the CreateFile sharing flags are the DOS sharing modes: DENY_WRITE shares
//   reading only, DENY_READ_WRITE shares nothing, DENY_NONE shares reading and writing
//   (an APPEND open has FILE_APPEND_DATA alone, so each write lands whole at the end,
//   whoever else appends at the same moment), so every Windows program that opens
//   the file is held off as DOS would hold it off, and a second open in this process
//   conflicts too. The check is part of the open, so a file is emptied only once held.
// - Directory search: regular files only (no directories, no reparse points); hidden and
//   system files are not yielded, as on DOS. An entry's name is its short 8.3 name where
//   the volume made one, else its long name upper-cased; it keeps the exact long path
//   that later opens use (its separators as typed). A pattern matches either name, as
//   Windows' own searches do. Entries are sorted by name, then long path.
// - Deleting an examined file: the file is opened exclusively by its long path, without
//   following a reparse point; only if it is the examined file, unchanged, is it marked
//   for deletion through that very handle, with the read-only attribute cleared first
//   (attribute 0x80, FILE_ATTRIBUTE_NORMAL). Nothing can take its name in between. Only
//   a name found empty once the handle is closed counts as a deletion.
// - Replacing a file: MoveFileEx with MOVEFILE_REPLACE_EXISTING and
//   MOVEFILE_WRITE_THROUGH after FlushFileBuffers. Windows refuses to replace a file
//   that is open, so the replacing process lets go of its own hold on the target right
//   before the rename: another process that opens the old file in that instant makes
//   the rename fail, and nothing is lost. Temporaries carry the hidden attribute.
// - Attributes and stamps: the real read-only, hidden, system and archive bits; the
//   last-write and last-access times at their full precision of 100 ns.
// - Threads: the last error is kept per thread and the handle numbers under a lock. The
//   processors are those of the process's affinity mask; a thread cannot have a handle
//   table of its own.
// - Programs: CreateProcessW with a command line quoted so that the C runtime's
//   parsing gives back exactly the arguments given, the environment block given, the
//   standard input from NUL, the output to a pipe or NUL, and an explicit list of the
//   handles it inherits (those three), so that nothing else of this process leaks into
//   it. A bare name is looked for in the given PATH's absolute folders (SearchPathW),
//   never in the current folder or the program's.
// - Console: UTF-8, except output to a file or a pipe of a process whose console has
//   output code page 437, decided once; a console window is written in UTF-16, so that
//   it shows every character. The tone is Beep(frequency, duration), none without a
//   console. The error stream is standard error, in the console's character set, and
//   the standard input is STD_INPUT_HANDLE; only the database tool uses them. NUL is
//   the empty device.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

// windows.h names the creation of a new file CREATE_NEW, as a macro that would take
// the place of the open mode of that name.
constexpr DWORD CREATE_NEW_FILE = CREATE_NEW;
#undef CREATE_NEW

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/platform.h"
#include "platform/temporary_name.h"
#include "platform/text_encoding.h"

namespace {

constexpr double TICKS_PER_SECOND = 18.2065;
constexpr double TIMER_CLOCK_HZ = 1193182.0;
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
constexpr UINT DOS_CODE_PAGE = 437;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FileDispositionInfoEx (Windows 10 1607 and later), which the headers name only for a
// program that requires such a Windows; an older one refuses it, and the plain
// disposition is used instead.
constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
// The attributes that DOS knows of a file.
constexpr DWORD DOS_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// Paths shorter than this are passed as they are; the classic limit is MAX_PATH, less
// room for a name that a directory path gets appended.
constexpr std::size_t CLASSIC_PATH_LIMIT = MAX_PATH - 12;
// FILETIME counts 100 ns from 1601; the stamps count from 1970.
constexpr std::int64_t FILETIME_PER_SECOND = 10000000;
constexpr std::int64_t FILETIME_UNIX_EPOCH = 116444736000000000;
constexpr std::size_t DIRECTORY_BUFFER_SIZE = 64 * 1024;

thread_local PlatformError last_platform_error = PlatformError::NONE;

PlatformError error_from_code(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS:
            return PlatformError::NONE;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_NOT_READY:
        case ERROR_DIRECTORY:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_CANT_RESOLVE_FILENAME:
            return PlatformError::NOT_FOUND;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return PlatformError::EXISTS;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return PlatformError::LOCKED;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return PlatformError::NO_SPACE;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD:
            return PlatformError::DENIED;
        default:
            return PlatformError::FAILED;
    }
}

int fail(PlatformError e) {
    last_platform_error = e;
    return -1;
}

int fail_with_last_error() {
    return fail(error_from_code(GetLastError()));
}

int succeed() {
    last_platform_error = PlatformError::NONE;
    return 0;
}

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// A text as Windows holds it (UTF-16, in which a surrogate may stand without its
// partner) as a text of the program: UTF-8, with such a surrogate in the three bytes
// that its code point would take (WTF-8), so that every name goes back to the system
// unchanged and no file can hide from the scan behind a name that would not.
std::string host_text(std::wstring_view wide) {
    std::string text;
    text.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(wide[i + 1]) - 0xDC00);
            ++i;
        }
        append_utf8(text, c);
    }
    return text;
}

// The character at `at` of host_text's UTF-8, a lone surrogate included; a length of 0
// where the bytes are no such character.
Utf8Character host_character_at(std::string_view text, std::size_t at) {
    Utf8Character c = utf8_character_at(text, at);
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (c.length == 0 && at + 3 <= text.size() && byte(0) == 0xED && byte(1) >= 0xA0 &&
        byte(1) <= 0xBF && (byte(2) & 0xC0) == 0x80)
        c = {static_cast<char32_t>(0xD000 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3};
    return c;
}

// The way back, for every path and text that goes to the system. A byte that begins no
// such character is read as code page 437, the program's rule for bytes from outside.
std::wstring system_text(std::string_view text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        Utf8Character c = host_character_at(text, at);
        if (c.length == 0) {
            std::string character = utf8_from_cp437(text.substr(at, 1));
            c = {utf8_character_at(character, 0).code, 1};
        }
        if (c.code >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((c.code - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((c.code - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(c.code);
        }
        at += c.length;
    }
    return wide;
}

// A name as it is shown: a surrogate without its partner becomes U+FFFD, which no
// output shows but as itself or "?", and which no list file holds.
std::string shown_text(std::wstring_view wide) {
    std::string text = host_text(wide);
    if (is_utf8(text)) return text;
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        Utf8Character c = host_character_at(text, at);
        append_utf8(shown, is_surrogate(c.code) ? 0xFFFD : c.code);
        at += c.length;
    }
    return shown;
}

// The CreateFile sharing flags of a DOS sharing mode.
DWORD share_of(Sharing sharing) {
    switch (sharing) {
        case Sharing::DENY_WRITE:
            return FILE_SHARE_READ;
        case Sharing::DENY_NONE:
            return FILE_SHARE_READ | FILE_SHARE_WRITE;
        case Sharing::DENY_READ_WRITE:
            break;
    }
    return 0;
}

// The path for the wide calls: as it stands while short, else absolute with the prefix
// that lifts the classic limit (which also turns off the separators' translation, so
// the absolute form is made first).
std::wstring system_path(std::string_view path) {
    std::wstring wide = system_text(path);
    if (wide.size() < CLASSIC_PATH_LIMIT || wide.starts_with(L"\\\\?\\")) return wide;
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return wide;
    std::wstring full(size, L'\0');
    DWORD written = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (written == 0 || written >= size) return wide;
    full.resize(written);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The last part of a path as Windows takes it for a device's name: upper-cased, without
// its extension and trailing blanks.
std::string device_name_of(std::string_view path) {
    std::size_t start = path.find_last_of("\\/:");
    std::string name = upper_case(path.substr(start == std::string_view::npos ? 0 : start + 1));
    name.resize(std::min(name.size(), name.find('.')));
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

// A DOS device name (CON, NUL, COM1...), which Windows opens in every directory and with
// any extension: such a device is no file, and opening a port could wait forever.
bool is_device_name(std::string_view path) {
    if (path.starts_with("\\\\.\\") || path.starts_with("//./")) return true;
    std::string name = device_name_of(path);
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" ||
        name == "CONOUT$")
        return true;
    return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) &&
           name[3] >= '0' && name[3] <= '9';
}

// A path that names no file: empty, a drive alone, or a device.
bool names_nothing(std::string_view path) {
    return path.empty() || (path.size() == 2 && path[1] == ':') || is_device_name(path);
}

std::int64_t filetime_ticks(const FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                     t.dwLowDateTime);
}

void stamp_from_filetime(const FILETIME& t, std::int64_t& sec, std::int64_t& nsec) {
    std::int64_t since_epoch = filetime_ticks(t) - FILETIME_UNIX_EPOCH;
    sec = since_epoch / FILETIME_PER_SECOND;
    nsec = since_epoch % FILETIME_PER_SECOND * 100;
    if (nsec < 0) {
        sec -= 1;
        nsec += 1000000000;
    }
}

FILETIME filetime_from_stamp(std::int64_t sec, std::int64_t nsec) {
    std::uint64_t ticks =
        static_cast<std::uint64_t>(sec * FILETIME_PER_SECOND + nsec / 100 + FILETIME_UNIX_EPOCH);
    return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

FileId id_of(DWORD volume_serial, std::uint64_t file_index) {
    return {volume_serial, file_index};
}

FileStatus status_of(const BY_HANDLE_FILE_INFORMATION& info) {
    FileStatus status;
    status.id = id_of(info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                            info.nFileSizeLow);
    stamp_from_filetime(info.ftLastWriteTime, status.stamp.modified_sec,
                        status.stamp.modified_nsec);
    stamp_from_filetime(info.ftLastAccessTime, status.stamp.accessed_sec,
                        status.stamp.accessed_nsec);
    return status;
}

bool is_regular(DWORD attributes) {
    return (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The directory part of a host path, with its closing separator; "" for a bare name.
std::string directory_of(const std::string& host) {
    std::size_t separator = host.find_last_of("\\/:");
    return separator == std::string::npos ? std::string() : host.substr(0, separator + 1);
}

std::string base_name_of(const std::string& host) {
    std::size_t separator = host.find_last_of("\\/:");
    return separator == std::string::npos ? host : host.substr(separator + 1);
}

// The open handles, numbered for the interface. A slot whose file was let go for its
// replacement (see rename_file) stays taken, empty, until its handle is closed.
class HandleTable {
public:
    Handle add(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto free_slot = std::find(slots_.begin(), slots_.end(), Slot{});
        if (free_slot == slots_.end()) {
            slots_.push_back({h, true, {}, false});
            return static_cast<Handle>(slots_.size() - 1);
        }
        *free_slot = {h, true, {}, false};
        return static_cast<Handle>(free_slot - slots_.begin());
    }
    HANDLE get(Handle h) {
        std::lock_guard<std::mutex> lock(mutex_);
        return valid(h) ? slots_[static_cast<std::size_t>(h)].handle : INVALID_HANDLE_VALUE;
    }
    // Frees the slot; false for a number that is no open handle.
    bool take(Handle h, HANDLE& system) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!valid(h)) return false;
        system = slots_[static_cast<std::size_t>(h)].handle;
        slots_[static_cast<std::size_t>(h)] = Slot{};
        return true;
    }
    // A directory's handle with the prefix that the paths of its files begin with.
    Handle add_directory(HANDLE h, std::string prefix) {
        Handle added = add(h);
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[static_cast<std::size_t>(added)].prefix = std::move(prefix);
        return added;
    }
    // A file that several processes append to at once (DENY_NONE): its writes take turns.
    void share_appends(Handle h) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (valid(h)) slots_[static_cast<std::size_t>(h)].shared_appends = true;
    }
    bool appends_shared(Handle h) {
        std::lock_guard<std::mutex> lock(mutex_);
        return valid(h) && slots_[static_cast<std::size_t>(h)].shared_appends;
    }
    std::string prefix_of(Handle h) {
        std::lock_guard<std::mutex> lock(mutex_);
        return valid(h) ? slots_[static_cast<std::size_t>(h)].prefix : std::string();
    }
    // Puts another system handle of the same file in the slot; the one it held goes to
    // `old`, for the caller to close.
    bool replace(Handle h, HANDLE fresh, HANDLE& old) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!valid(h)) return false;
        old = slots_[static_cast<std::size_t>(h)].handle;
        slots_[static_cast<std::size_t>(h)].handle = fresh;
        return true;
    }
    // Closes the system handles of this process's opens of the file, keeping their slots.
    void let_go(const FileId& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot& slot : slots_) {
            BY_HANDLE_FILE_INFORMATION info{};
            if (slot.handle == INVALID_HANDLE_VALUE ||
                !GetFileInformationByHandle(slot.handle, &info) || status_of(info).id != file)
                continue;
            CloseHandle(slot.handle);
            slot.handle = INVALID_HANDLE_VALUE;
        }
    }

private:
    struct Slot {
        HANDLE handle = INVALID_HANDLE_VALUE;
        bool taken = false;
        std::string prefix;  // a directory's, for the opens of its files
        bool shared_appends = false;
        bool operator==(const Slot&) const = default;
    };
    bool valid(Handle h) const {
        return h >= 0 && static_cast<std::size_t>(h) < slots_.size() &&
               slots_[static_cast<std::size_t>(h)].taken;
    }

    std::mutex mutex_;
    std::vector<Slot> slots_;
};

// Closes a system handle when it goes out of scope.
struct SystemHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit SystemHandle(HANDLE handle) : h(handle) {}
    SystemHandle(const SystemHandle&) = delete;
    SystemHandle& operator=(const SystemHandle&) = delete;
    ~SystemHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    explicit operator bool() const { return h != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE released = h;
        h = INVALID_HANDLE_VALUE;
        return released;
    }
};

// The path with its last part in lower case, the name a created file gets: the same
// names as on Linux (the case of an existing file is its own, whatever is typed).
std::string with_lower_case_name(std::string_view path) {
    std::string text(path);
    std::size_t start = text.find_last_of("\\/:");
    for (std::size_t i = start == std::string::npos ? 0 : start + 1; i < text.size(); ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
    return text;
}

// An existing file as it is named, else a new one under its lower-case name; twice, for
// a file that another process created in between.
HANDLE open_or_create(std::string_view path, DWORD access, DWORD share, DWORD flags) {
    std::wstring existing = system_path(path);
    std::wstring created = system_path(with_lower_case_name(path));
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE h =
            CreateFileW(existing.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) return h;
        h = CreateFileW(created.c_str(), access, share, nullptr, CREATE_NEW_FILE, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

// Opens a file or directory only to look at it: no sharing conflict with any holder.
HANDLE open_for_attributes(const std::wstring& path, bool follow_links) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

bool identity_of(const std::wstring& path, bool follow_links, FileId& id, DWORD& attributes) {
    SystemHandle h(open_for_attributes(path, follow_links));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !GetFileInformationByHandle(h.h, &info)) return false;
    id = status_of(info).id;
    attributes = info.dwFileAttributes;
    return true;
}

struct FindCandidate {
    std::wstring long_name;
    std::wstring short_name;
    DWORD attributes = 0;
    std::int64_t size = 0;
    std::uint64_t file_index = 0;
};

std::wstring_view name_field(const WCHAR* name, DWORD bytes) {
    return {name, bytes / sizeof(WCHAR)};
}

// Whether a search yields the entry: a regular file, neither hidden nor system, as on DOS.
bool is_yielded(const FindCandidate& c) {
    constexpr DWORD NOT_YIELDED = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                  FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM;
    return (c.attributes & NOT_YIELDED) == 0;
}

// The name a search shows: the short 8.3 name where the volume made one, else the long
// name upper-cased.
std::string dos_name(const std::string& long_name, const std::string& short_name) {
    return upper_case(short_name.empty() ? long_name : short_name);
}

// The path a directory part is listed by: "" and "X:" and "DIR\" name their directory
// with a final ".".
std::string listing_path(const std::string& directory) {
    return directory.empty() || ends_with_separator(directory) ? directory + "." : directory;
}

HANDLE standard_output() {
    return GetStdHandle(STD_OUTPUT_HANDLE);
}

bool output_is_console() {
    static const bool console = [] {
        DWORD mode = 0;
        return GetConsoleMode(standard_output(), &mode) != 0;
    }();
    return console;
}

class WindowsPlatform final : public Platform {
public:
    void prepare_process() override;
    Handle open_file(PathRef path, OpenMode mode, Sharing sharing) override;
    Handle open_new_file(PathRef path, HostPath& created) override;
    Handle open_temporary(const HostPath& target, HostPath& created) override;
    long read(Handle h, std::span<std::byte> into) override;
    long write(Handle h, std::span<const std::byte> from) override;
    std::int64_t seek(Handle h, std::int64_t offset, Whence whence) override;
    int sync(Handle h) override;
    int close(Handle h) override;
    int file_status(Handle h, FileStatus& status) override;
    int set_file_stamp(Handle h, const FileStamp& stamp) override;
    int copy_permissions(Handle from, Handle to) override;
    int path_identity(PathRef path, FileId& id) override;
    PathKind path_kind(PathRef path) override;
    std::optional<HostPath> final_path(PathRef path) override;
    int delete_file(PathRef path) override;
    RemoveResult remove_examined_file(const HostPath& file, const FileStatus& examined) override;
    // The deletion is one mark on the handle that holds the file: a kill closes the
    // handle, and the system completes it; nothing is left half done.
    std::vector<InterruptedRemoval> finish_interrupted_removals(DirectoryListing&) override {
        return {};
    }
    int rename_file(PathRef from, PathRef to) override;
    void remove_temporaries(const HostPath& target) override;
    int sync_directory(PathRef file) override;
    int find_files(std::string_view pattern, std::vector<FindEntry>& entries) override;
    int open_directory(std::string_view dos_directory, DirectoryListing& listing) override;
    int open_tree_directory(const HostPath& directory, DirectoryListing& listing) override;
    OpenedEntry open_listed_file(Handle directory, const DirectoryEntry& entry) override;
    int take_sharing(Handle h, Sharing sharing) override;
    int run_program(const ProgramCall& call, ProgramResult& outcome) override;
    LibraryFunction library_function(const char* library, const char* function) override;
    PlatformError last_error() const override { return last_platform_error; }
    unsigned processor_count() override;
    // Windows keeps one handle table per process; the interface's own numbers are kept
    // in a table under a lock, which a thread cannot leave either.
    bool own_handle_table() override { return false; }

    std::optional<std::string> environment(std::string_view name) override;
    std::string host_name() override;
    std::uint64_t process_id() override { return GetCurrentProcessId(); }
    DosDateTime current_date_time() override;
    std::int64_t calendar_seconds() override;
    std::int64_t monotonic_ms() override { return static_cast<std::int64_t>(GetTickCount64()); }
    void wait_ms(int ms) override {
        if (ms > 0) Sleep(static_cast<DWORD>(ms));
    }
    void wait_ticks(int ticks) override {
        if (ticks > 0) wait_ms(ticks_to_ms(ticks));
    }
    void speaker_tone(unsigned divisor, int ticks) override;
    long console_write(std::string_view bytes) override;
    std::vector<FileId> console_files() override;
    long error_write(std::string_view bytes) override;
    bool error_is_terminal() override;
    char path_separator() const override { return '\\'; }
    // "C:" names the drive's current directory, "C:\\" its root: neither takes another
    // separator.
    std::string directory_prefix(std::string_view directory) const override {
        if (directory.empty()) return ".\\";
        if (ends_with_separator(directory)) return std::string(directory);
        return std::string(directory) + '\\';
    }
    Handle standard_input() override;
    Handle open_input(const HostPath& path) override;
    bool console_is_terminal() override;
    bool console_is_utf8() override;
    [[noreturn]] void exit_process(int code) override { std::exit(code); }

private:
    static int ticks_to_ms(int ticks) {
        return static_cast<int>(ticks * 1000.0 / TICKS_PER_SECOND + 0.5);
    }
    Handle fail_handle(PlatformError e) {
        fail(e);
        return NO_HANDLE;
    }
    Handle fail_handle_with_last_error() { return fail_handle(error_from_code(GetLastError())); }
    Handle adopt_regular(HANDLE h, bool exact_host);
    int read_directory(const std::string& directory, std::vector<FindCandidate>& found,
                       BY_HANDLE_FILE_INFORMATION& about, HANDLE* kept = nullptr,
                       DWORD open_flags = FILE_FLAG_BACKUP_SEMANTICS);
    void take_listing(const std::vector<FindCandidate>& found,
                      const BY_HANDLE_FILE_INFORMATION& about, HANDLE dir, std::string directory,
                      DirectoryListing& listing, std::vector<std::string>* subdirectories);

    HandleTable handles_;
};

void WindowsPlatform::prepare_process() {
    // A drive without a disk fails like a missing file instead of asking the user.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// Keeps an opened handle only when it is a regular disk file (and, for a listed file's
// exact path, no reparse point that took its place).
Handle WindowsPlatform::adopt_regular(HANDLE h, bool exact_host) {
    BY_HANDLE_FILE_INFORMATION info{};
    bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                   (!exact_host || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0);
    if (!regular) {
        CloseHandle(h);
        return fail_handle(PlatformError::NOT_FOUND);
    }
    succeed();
    return handles_.add(h);
}

Handle WindowsPlatform::open_file(PathRef path, OpenMode mode, Sharing sharing) {
    if (mode == OpenMode::CREATE_NEW) {
        HostPath created;
        return open_new_file(path, created);
    }
    if (names_nothing(path.text)) return fail_handle(PlatformError::NOT_FOUND);
    DWORD access = FILE_READ_ATTRIBUTES;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case OpenMode::READ:
            access |= GENERIC_READ;
            break;
        case OpenMode::READ_WRITE:
            access |= GENERIC_READ | GENERIC_WRITE;
            break;
        case OpenMode::CREATE_NEW:
        case OpenMode::TRUNCATE:
            access |= GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            break;
        case OpenMode::APPEND:
            // Append data without the right to write data: every write goes to the end.
            // Appenders that share the file take turns by a byte-range lock, which a
            // handle may take only with the right to read or write data.
            access |= FILE_GENERIC_WRITE & ~FILE_WRITE_DATA;
            if (sharing == Sharing::DENY_NONE) access |= FILE_READ_DATA;
            disposition = OPEN_ALWAYS;
            break;
    }
    DWORD share = share_of(sharing);
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (path.exact_host ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    std::wstring wide = system_path(path.text);
    HANDLE h = disposition == OPEN_ALWAYS
                   ? open_or_create(path.text, access, share, flags)
                   : CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // A directory refuses a file's open as access denied; it is no file at all.
        DWORD attributes = GetFileAttributesW(wide.c_str());
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return fail_handle(PlatformError::NOT_FOUND);
        return fail_handle(error_from_code(code));
    }
    // The sharing check came with the open, so the file is held before it is emptied.
    if (mode == OpenMode::TRUNCATE && GetFileType(h) == FILE_TYPE_DISK && !SetEndOfFile(h)) {
        PlatformError e = error_from_code(GetLastError());
        CloseHandle(h);
        return fail_handle(e);
    }
    Handle adopted = adopt_regular(h, path.exact_host);
    if (adopted != NO_HANDLE && mode == OpenMode::APPEND && sharing == Sharing::DENY_NONE)
        handles_.share_appends(adopted);
    return adopted;
}

Handle WindowsPlatform::open_new_file(PathRef path, HostPath& created) {
    if (names_nothing(path.text)) return fail_handle(PlatformError::NOT_FOUND);
    std::string name = with_lower_case_name(path.text);
    HANDLE h = CreateFileW(system_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW_FILE, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_handle_with_last_error();
    created.text = name;
    succeed();
    return handles_.add(h);
}

// The temporary may be given the target's access list, so it is opened with that right.
Handle WindowsPlatform::open_temporary(const HostPath& target, HostPath& created) {
    std::string prefix = directory_of(target.text) + temporary_prefix(base_name_of(target.text));
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        std::string name = prefix + temporary_suffix(GetCurrentProcessId());
        std::wstring wide = system_path(name);
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                               CREATE_NEW_FILE, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
        if (h == INVALID_HANDLE_VALUE) return fail_handle_with_last_error();
        created.text = name;
        succeed();
        return handles_.add(h);
    }
    return fail_handle(PlatformError::EXISTS);
}

void WindowsPlatform::remove_temporaries(const HostPath& target) {
    std::string directory = directory_of(target.text);
    std::string prefix = temporary_prefix(base_name_of(target.text));
    WIN32_FIND_DATAW data{};
    std::wstring pattern = system_path(directory + prefix + "*");
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        std::string name = host_text(data.cFileName);
        if (is_temporary_of(name, prefix)) DeleteFileW(system_path(directory + name).c_str());
    } while (FindNextFileW(search, &data));
    FindClose(search);
}

long WindowsPlatform::read(Handle h, std::span<std::byte> into) {
    DWORD count = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(into.size(), MAXDWORD));
    if (!ReadFile(handles_.get(h), into.data(), wanted, &count, nullptr)) {
        // A pipe whose writer has gone (the standard input) has come to its end.
        if (GetLastError() == ERROR_BROKEN_PIPE) return succeed();
        fail_with_last_error();
        return -1;
    }
    succeed();
    return static_cast<long>(count);
}

// Appenders of one file take turns through an exclusive lock of one byte far past any
// end of file, which no write touches: Windows appends whole writes by itself, but Wine
// and network shares may not, and two writes at one end would overwrite each other.
constexpr DWORD TURN_LOCK_OFFSET_HIGH = 0x7FFFFFFF;

class AppendTurn {
public:
    AppendTurn(HANDLE h, bool shared) : h_(h) {
        overlapped_.OffsetHigh = TURN_LOCK_OFFSET_HIGH;
        held_ = shared && LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &overlapped_);
    }
    ~AppendTurn() {
        if (held_) UnlockFileEx(h_, 0, 1, 0, &overlapped_);
    }
    AppendTurn(const AppendTurn&) = delete;
    AppendTurn& operator=(const AppendTurn&) = delete;

private:
    HANDLE h_;
    OVERLAPPED overlapped_{};
    bool held_ = false;
};

long WindowsPlatform::write(Handle h, std::span<const std::byte> from) {
    HANDLE system = handles_.get(h);
    AppendTurn turn(system, handles_.appends_shared(h));
    std::size_t done = 0;
    while (done < from.size()) {
        DWORD count = 0;
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(from.size() - done, MAXDWORD));
        if (!WriteFile(system, from.data() + done, wanted, &count, nullptr) || count == 0) {
            DWORD code = GetLastError();
            fail(count == 0 && code == ERROR_SUCCESS ? PlatformError::NO_SPACE
                                                     : error_from_code(code));
            return done > 0 ? static_cast<long>(done) : -1;
        }
        done += count;
    }
    succeed();
    return static_cast<long>(done);
}

std::int64_t WindowsPlatform::seek(Handle h, std::int64_t offset, Whence whence) {
    DWORD method = whence == Whence::START     ? FILE_BEGIN
                   : whence == Whence::CURRENT ? FILE_CURRENT
                                               : FILE_END;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(handles_.get(h), distance, &at, method)) return fail_with_last_error();
    succeed();
    return static_cast<std::int64_t>(at.QuadPart);
}

int WindowsPlatform::sync(Handle h) {
    return FlushFileBuffers(handles_.get(h)) ? succeed() : fail_with_last_error();
}

int WindowsPlatform::close(Handle h) {
    HANDLE system = INVALID_HANDLE_VALUE;
    if (!handles_.take(h, system)) return fail(PlatformError::FAILED);
    // A hold that was let go for the file's replacement has nothing left to close.
    if (system == INVALID_HANDLE_VALUE) return succeed();
    return CloseHandle(system) ? succeed() : fail_with_last_error();
}

int WindowsPlatform::file_status(Handle h, FileStatus& status) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handles_.get(h), &info)) return fail_with_last_error();
    status = status_of(info);
    return succeed();
}

int WindowsPlatform::set_file_stamp(Handle h, const FileStamp& stamp) {
    FILETIME accessed = filetime_from_stamp(stamp.accessed_sec, stamp.accessed_nsec);
    FILETIME modified = filetime_from_stamp(stamp.modified_sec, stamp.modified_nsec);
    return SetFileTime(handles_.get(h), nullptr, &accessed, &modified) ? succeed()
                                                                       : fail_with_last_error();
}

// The attributes (the temporary's hidden one goes) and the access list of the original,
// so that the new file is open to no one the old one was closed to. The owner stays the
// updater's: giving a file away takes a privilege.
int WindowsPlatform::copy_permissions(Handle from, Handle to) {
    HANDLE original = handles_.get(from);
    HANDLE copy = handles_.get(to);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(original, &info)) return fail_with_last_error();
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = info.dwFileAttributes & DOS_ATTRIBUTES;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(copy, FileBasicInfo, &basic, sizeof basic))
        return fail_with_last_error();
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(original, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                        nullptr, &descriptor) != ERROR_SUCCESS)
        return fail(PlatformError::DENIED);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    // An access list of its own stays its own; an inherited one is inherited again.
    SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
    DWORD rc = SetSecurityInfo(copy, SE_FILE_OBJECT, which, nullptr, nullptr, acl, nullptr);
    LocalFree(descriptor);
    return rc == ERROR_SUCCESS ? succeed() : fail(PlatformError::DENIED);
}

int WindowsPlatform::path_identity(PathRef path, FileId& id) {
    if (names_nothing(path.text)) return fail(PlatformError::NOT_FOUND);
    DWORD attributes = 0;
    if (!identity_of(system_path(path.text), !path.exact_host, id, attributes))
        return fail_with_last_error();
    return succeed();
}

// The file system ignores case, so a path never names twins that differ only in it.
PathKind WindowsPlatform::path_kind(PathRef path) {
    std::string text(path.text);
    // "X:" alone is the drive's current directory, as DOS has it.
    if (text.size() == 2 && text[1] == ':') text += '.';
    if (text.empty()) return PathKind::NOTHING;
    DWORD attributes = GetFileAttributesW(system_path(text).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::NOTHING;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::DIRECTORY
                                                   : PathKind::NOT_A_DIRECTORY;
}

// A path that leads through a link (a symbolic link or a junction on the way) is the
// path the system finally opens; any other is itself.
std::optional<HostPath> WindowsPlatform::final_path(PathRef path) {
    if (names_nothing(path.text)) {
        fail(PlatformError::NOT_FOUND);
        return std::nullopt;
    }
    std::wstring wide = system_path(path.text);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return HostPath{std::string(path.text)};
        fail(error_from_code(code));
        return std::nullopt;
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return HostPath{std::string(path.text)};
    SystemHandle h(open_for_attributes(wide, true));
    if (!h) {
        fail_with_last_error();
        return std::nullopt;
    }
    DWORD size = GetFinalPathNameByHandleW(h.h, nullptr, 0, FILE_NAME_NORMALIZED);
    std::wstring final_name(size, L'\0');
    DWORD written =
        size == 0 ? 0
                  : GetFinalPathNameByHandleW(h.h, final_name.data(), size, FILE_NAME_NORMALIZED);
    if (written == 0 || written >= size) {
        fail(PlatformError::FAILED);
        return std::nullopt;
    }
    final_name.resize(written);
    succeed();
    return HostPath{host_text(final_name)};
}

int WindowsPlatform::delete_file(PathRef path) {
    if (names_nothing(path.text)) return fail(PlatformError::NOT_FOUND);
    return DeleteFileW(system_path(path.text).c_str()) ? succeed() : fail_with_last_error();
}

// Marks an open file for deletion: at once where the file system offers POSIX semantics
// (the name goes with the call, which tells whether it could), else when its handle is
// closed.
bool mark_for_deletion(HANDLE h) {
    FILE_DISPOSITION_INFO_EX at_once{FILE_DISPOSITION_FLAG_DELETE |
                                     FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (SetFileInformationByHandle(h, DISPOSITION_INFO_EX, &at_once, sizeof at_once)) return true;
    FILE_DISPOSITION_INFO on_close{TRUE};
    return SetFileInformationByHandle(h, FileDispositionInfo, &on_close, sizeof on_close);
}

// Whether the name no longer holds the file, after its handle was closed. A deletion on
// close that the file system could not carry out is told to no one (Wine, in a folder
// that its user may not write, says it is done and keeps the file), so the name is
// looked at once more; another file under it means that this one went.
bool name_let_go(const std::wstring& path, const FileId& file) {
    SystemHandle h(open_for_attributes(path, false));
    if (!h) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(h.h, &info) && status_of(info).id != file;
}

// Held exclusively through one handle from the check to the deletion: no other process
// can have the file open, and its name cannot be given to another file meanwhile. Only
// a name found empty afterwards counts as a deletion.
RemoveResult WindowsPlatform::remove_examined_file(const HostPath& file,
                                                   const FileStatus& examined) {
    std::wstring wide = system_path(file.text);
    BY_HANDLE_FILE_INFORMATION info{};
    {
        SystemHandle h(CreateFileW(wide.c_str(),
                                   DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h) {
            PlatformError e = error_from_code(GetLastError());
            fail(e);
            return e == PlatformError::NOT_FOUND || e == PlatformError::LOCKED
                       ? RemoveResult::CHANGED
                       : RemoveResult::FAILED;
        }
        if (!GetFileInformationByHandle(h.h, &info) || !is_regular(info.dwFileAttributes) ||
            !same_version(status_of(info), examined)) {
            fail(PlatformError::NONE);
            return RemoveResult::CHANGED;
        }
        // The read-only attribute would refuse the deletion: attribute 0x80 clears it.
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        bool cleared = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
                       SetFileInformationByHandle(h.h, FileBasicInfo, &basic, sizeof basic);
        if (!cleared || !mark_for_deletion(h.h)) {
            fail_with_last_error();
            if (cleared && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
                basic.FileAttributes = info.dwFileAttributes;
                SetFileInformationByHandle(h.h, FileBasicInfo, &basic, sizeof basic);
            }
            return RemoveResult::FAILED;
        }
    }
    if (!name_let_go(wide, examined.id)) {
        // Kept as it was, its read-only attribute again included.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(wide.c_str(), info.dwFileAttributes & DOS_ATTRIBUTES);
        fail(PlatformError::DENIED);
        return RemoveResult::FAILED;
    }
    succeed();
    return RemoveResult::REMOVED;
}

// Windows does not replace a file that is open, so this process lets go of its own
// opens of the target first (the replacement's holder); the rename then fails only if
// another process opened the old file in the meantime.
int WindowsPlatform::rename_file(PathRef from, PathRef to) {
    if (names_nothing(from.text) || names_nothing(to.text)) return fail(PlatformError::NOT_FOUND);
    std::wstring source = system_path(from.text);
    std::wstring target = system_path(to.text);
    FileId held;
    DWORD attributes = 0;
    if (identity_of(target, true, held, attributes)) handles_.let_go(held);
    return MoveFileExW(source.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? succeed()
               : fail_with_last_error();
}

// A directory's entries are written through by the file system's journal, and a rename
// by MOVEFILE_WRITE_THROUGH; Windows has no flush of a directory itself. What is left is
// to tell a directory that is not there.
int WindowsPlatform::sync_directory(PathRef file) {
    std::string directory = directory_of(std::string(file.text));
    if (directory.empty() || ends_with_separator(directory)) directory += '.';
    return is_directory(directory) ? succeed() : fail(PlatformError::NOT_FOUND);
}

// Every entry of the directory, with its short name, attributes, size and file index,
// from one handle of the directory, and what the handle tells of the directory itself:
// its volume serial number completes the identities. Opened with
// FILE_FLAG_OPEN_REPARSE_POINT, a junction or a link in the directory's place is the
// reparse point itself, which is no directory to list.
int WindowsPlatform::read_directory(const std::string& directory, std::vector<FindCandidate>& found,
                                    BY_HANDLE_FILE_INFORMATION& about, HANDLE* kept,
                                    DWORD open_flags) {
    SystemHandle dir(CreateFileW(system_path(directory).c_str(), FILE_LIST_DIRECTORY, SHARE_ALL,
                                 nullptr, OPEN_EXISTING, open_flags, nullptr));
    bool own_reparse_point = (open_flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    if (!dir || !GetFileInformationByHandle(dir.h, &about) ||
        !(about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (own_reparse_point && (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
        return fail(dir ? PlatformError::NOT_FOUND : error_from_code(GetLastError()));
    std::vector<std::uint64_t> buffer(DIRECTORY_BUFFER_SIZE / sizeof(std::uint64_t));
    FILE_INFO_BY_HANDLE_CLASS which = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(dir.h, which, buffer.data(),
                                        static_cast<DWORD>(DIRECTORY_BUFFER_SIZE))) {
        which = FileIdBothDirectoryInfo;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
            found.push_back({std::wstring(name_field(e->FileName, e->FileNameLength)),
                             std::wstring(name_field(e->ShortName, e->ShortNameLength)),
                             e->FileAttributes, static_cast<std::int64_t>(e->EndOfFile.QuadPart),
                             static_cast<std::uint64_t>(e->FileId.QuadPart)});
            if (e->NextEntryOffset == 0) break;
            bytes += e->NextEntryOffset;
        }
    }
    // A listing cut short by an error would pass for a directory without those files.
    if (GetLastError() != ERROR_NO_MORE_FILES) return fail_with_last_error();
    if (kept) *kept = dir.release();
    return succeed();
}

int WindowsPlatform::find_files(std::string_view pattern, std::vector<FindEntry>& entries) {
    SplitPath parts = split_path(pattern);
    std::string directory = parts.drive + parts.directory;
    std::string name_pattern = parts.name + parts.extension;
    std::vector<FindCandidate> found;
    BY_HANDLE_FILE_INFORMATION about{};
    if (read_directory(listing_path(directory), found, about) != 0) return -1;
    DWORD volume_serial = about.dwVolumeSerialNumber;
    bool every_name = name_pattern == "*.*";  // the scan's pattern; no need to match it
    for (const FindCandidate& c : found) {
        if (!is_yielded(c)) continue;
        std::string long_name = shown_text(c.long_name);
        std::string short_name = shown_text(c.short_name);
        // As on Windows, a pattern matches an entry by either of its names.
        if (!every_name && !wildcard_match(name_pattern, long_name) &&
            !(short_name.size() > 0 && wildcard_match(name_pattern, short_name)))
            continue;
        FindEntry entry;
        entry.name = dos_name(long_name, short_name);
        entry.size = c.size;
        entry.host.text = directory + host_text(c.long_name);
        entry.id = id_of(volume_serial, c.file_index);
        // A volume that lists no file index (0) is asked for the file's own identity,
        // which the run's own files are told by.
        DWORD attributes = 0;
        if (c.file_index == 0)
            (void)identity_of(system_path(entry.host.text), false, entry.id, attributes);
        entries.push_back(std::move(entry));
    }
    // Sorted so that every run over the same directory goes the same way.
    std::sort(entries.begin(), entries.end(), [](const FindEntry& a, const FindEntry& b) {
        int order = a.name.compare(b.name);
        return order != 0 ? order < 0 : a.host.text < b.host.text;
    });
    return succeed();
}

// The scan's search of a whole directory: the same listing as find_files, from a handle
// of the directory that stays open. Windows' calls open no file relative to a
// directory's handle, so each file is opened by the directory's path and its name; the
// handle keeps the directory from being removed or renamed meanwhile.
int WindowsPlatform::open_directory(std::string_view dos_directory, DirectoryListing& listing) {
    std::string directory(dos_directory);
    std::vector<FindCandidate> found;
    BY_HANDLE_FILE_INFORMATION about{};
    HANDLE dir = INVALID_HANDLE_VALUE;
    if (read_directory(listing_path(directory), found, about, &dir) != 0) return -1;
    take_listing(found, about, dir, directory, listing, nullptr);
    return succeed();
}

// A directory of a tree, by its host path: its subdirectories are listed too, and
// neither a junction nor a link below the tree is gone into; the tree's own last part
// is followed only when its path ends in a separator, as "tree\" asks.
int WindowsPlatform::open_tree_directory(const HostPath& directory, DirectoryListing& listing) {
    std::string path = directory.text.empty() ? "." : directory.text;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!ends_with_separator(path)) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    std::vector<FindCandidate> found;
    BY_HANDLE_FILE_INFORMATION about{};
    HANDLE dir = INVALID_HANDLE_VALUE;
    if (read_directory(listing_path(path), found, about, &dir, flags) != 0) return -1;
    take_listing(found, about, dir, directory.text, listing, &listing.subdirectories);
    listing.id = status_of(about).id;
    std::sort(listing.subdirectories.begin(), listing.subdirectories.end());
    return succeed();
}

// The ordinary files of a directory read whole, sorted by their DOS names, and its
// subdirectories where they are asked for: no reparse point, no hidden or system one
// (a volume's own, such as System Volume Information), never "." or "..".
void WindowsPlatform::take_listing(const std::vector<FindCandidate>& found,
                                   const BY_HANDLE_FILE_INFORMATION& about, HANDLE dir,
                                   std::string directory, DirectoryListing& listing,
                                   std::vector<std::string>* subdirectories) {
    constexpr DWORD NO_SUBDIRECTORY =
        FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    // A directory part that ends in "." or ".." takes a separator before the names.
    if (!directory.empty() && !ends_with_separator(directory)) directory += '\\';
    for (const FindCandidate& c : found) {
        if (subdirectories && (c.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(c.attributes & NO_SUBDIRECTORY) && c.long_name != L"." && c.long_name != L"..") {
            subdirectories->push_back(host_text(c.long_name));
        }
        if (!is_yielded(c)) continue;
        DirectoryEntry entry;
        entry.host_name = host_text(c.long_name);
        entry.name = dos_name(shown_text(c.long_name), shown_text(c.short_name));
        entry.id = id_of(about.dwVolumeSerialNumber, c.file_index);
        listing.entries.push_back(std::move(entry));
    }
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) {
                  int order = a.name.compare(b.name);
                  return order != 0 ? order < 0 : a.host_name < b.host_name;
              });
    listing.prefix = directory;
    listing.handle = handles_.add_directory(dir, directory);
}

// Opened only to be looked at (the attributes need no sharing), without following a
// reparse point put in the file's place; take_sharing opens it for reading.
OpenedEntry WindowsPlatform::open_listed_file(Handle directory, const DirectoryEntry& entry) {
    OpenedEntry opened;
    std::wstring path = system_path(handles_.prefix_of(directory) + entry.host_name);
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, SHARE_ALL, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        PlatformError e = error_from_code(GetLastError());
        fail(e);
        WIN32_FILE_ATTRIBUTE_DATA data{};
        // An ordinary file that refuses even this open is there all the same.
        if (e != PlatformError::NOT_FOUND &&
            GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
            is_regular(data.dwFileAttributes)) {
            opened.state = EntryState::UNOPENABLE;
            opened.status.id = entry.id;
            opened.status.size = static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
            stamp_from_filetime(data.ftLastWriteTime, opened.status.stamp.modified_sec,
                                opened.status.stamp.modified_nsec);
            stamp_from_filetime(data.ftLastAccessTime, opened.status.stamp.accessed_sec,
                                opened.status.stamp.accessed_nsec);
        }
        return opened;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        !is_regular(info.dwFileAttributes)) {
        CloseHandle(h);
        fail(PlatformError::NOT_FOUND);
        return opened;
    }
    opened.state = EntryState::OPEN;
    opened.status = status_of(info);
    opened.handle = handles_.add(h);
    succeed();
    return opened;
}

// Windows asks for the sharing with the open, so the file is opened again, for reading
// and with the mode, through the handle that the listed file's open gave (the same
// file, whatever has happened to its name since).
int WindowsPlatform::take_sharing(Handle h, Sharing sharing) {
    DWORD share = share_of(sharing);
    HANDLE fresh = ReOpenFile(handles_.get(h), GENERIC_READ | FILE_READ_ATTRIBUTES, share,
                              FILE_FLAG_OPEN_REPARSE_POINT);
    if (fresh == INVALID_HANDLE_VALUE) return fail_with_last_error();
    HANDLE old = INVALID_HANDLE_VALUE;
    if (!handles_.replace(h, fresh, old)) {
        CloseHandle(fresh);
        return fail(PlatformError::FAILED);
    }
    CloseHandle(old);
    return succeed();
}

// The processors of the process's affinity mask (which start /affinity narrows), within
// its processor group; the active processors of every group when the mask is unknown.
unsigned WindowsPlatform::processor_count() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0) {
        unsigned count = 0;
        for (DWORD_PTR bits = process_mask; bits != 0; bits &= bits - 1)
            ++count;
        return count;
    }
    DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active > 0 ? static_cast<unsigned>(active) : 1;
}

std::optional<std::string> WindowsPlatform::environment(std::string_view name) {
    std::wstring wide_name = system_text(name);
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (written >= size) return std::nullopt;
    value.resize(written);
    return host_text(value);
}

// The DNS host name, as UTF-16 from the system and so always valid UTF-8 here.
std::string WindowsPlatform::host_name() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return {};
    name.resize(size);
    return host_text(name);
}

DosDateTime WindowsPlatform::current_date_time() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute};
}

std::int64_t WindowsPlatform::calendar_seconds() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return (filetime_ticks(now) - FILETIME_UNIX_EPOCH) / FILETIME_PER_SECOND;
}

// The tone of the DOS program's timer divisor, for as many ticks; Beep waits until it ends.
void WindowsPlatform::speaker_tone(unsigned divisor, int ticks) {
    if (divisor == 0 || ticks <= 0 || GetConsoleWindow() == nullptr) return;
    Beep(static_cast<DWORD>(TIMER_CLOCK_HZ / divisor + 0.5),
         static_cast<DWORD>(ticks_to_ms(ticks)));
}

// A console takes its text in UTF-16, which shows every character whatever its code
// page; a file or a pipe gets the bytes.
long write_stream(HANDLE out, bool console, UINT code_page, std::string_view bytes) {
    if (console) {
        int length = static_cast<int>(bytes.size());
        int size = MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
        if (size > 0) MultiByteToWideChar(code_page, 0, bytes.data(), length, wide.data(), size);
        DWORD written = 0;
        if (!wide.empty() &&
            !WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr))
            return -1;
        return static_cast<long>(bytes.size());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, MAXDWORD));
        if (!WriteFile(out, bytes.data() + done, wanted, &written, nullptr) || written == 0)
            return done > 0 ? static_cast<long>(done) : -1;
        done += written;
    }
    return static_cast<long>(done);
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) != 0;
}

std::vector<FileId> WindowsPlatform::console_files() {
    std::vector<FileId> files;
    for (DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(stream);
        BY_HANDLE_FILE_INFORMATION info{};
        if (h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
            GetFileInformationByHandle(h, &info))
            files.push_back(status_of(info).id);
    }
    return files;
}

// The code page that the texts for the console are in (console_is_utf8).
UINT console_code_page(bool utf8) {
    return utf8 ? CP_UTF8 : DOS_CODE_PAGE;
}

long WindowsPlatform::console_write(std::string_view bytes) {
    return write_stream(standard_output(), output_is_console(),
                        console_code_page(console_is_utf8()), bytes);
}

// The error stream's texts are in the console's character set too.
long WindowsPlatform::error_write(std::string_view bytes) {
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    return write_stream(errors, is_console(errors), console_code_page(console_is_utf8()), bytes);
}

// A console window draws a progress bar only where it takes the terminal's sequences
// (which a tool's bar erases its line with); an older console gets lines instead.
bool WindowsPlatform::error_is_terminal() {
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(errors, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(errors, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

Handle WindowsPlatform::open_input(const HostPath& path) {
    HANDLE h = CreateFileW(system_path(path.text).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        (void)fail_with_last_error();
        return NO_HANDLE;
    }
    return handles_.add(h);
}

// The standard input as a handle of the table, added once and never closed.
Handle WindowsPlatform::standard_input() {
    static const Handle input = handles_.add(GetStdHandle(STD_INPUT_HANDLE));
    return input;
}

// One argument as the C runtime and CommandLineToArgvW take it apart again: in quotes
// when it holds a blank, a tab or a quote (or is empty), a quote escaped by a
// backslash, and the backslashes before a quote or the closing quote doubled.
std::wstring quoted_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::wstring command_line(const std::vector<std::string>& arguments) {
    // The program's own name is read up to its closing quote, without escapes.
    std::wstring line = L"\"" + system_text(arguments[0]) + L"\"";
    for (std::size_t i = 1; i < arguments.size(); ++i)
        line += L" " + quoted_argument(system_text(arguments[i]));
    return line;
}

std::wstring environment_block(const std::vector<std::string>& environment) {
    std::wstring block;
    for (const std::string& variable : environment)
        block += system_text(variable) + L'\0';
    block += L'\0';
    return block + L'\0';
}

bool absolute_folder(std::wstring_view folder) {
    return (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) ||
           folder.starts_with(L"\\\\");
}

// The program to start: a path as it is; a bare name in the absolute folders of the
// PATH that the program's environment gives.
std::optional<std::wstring> program_path(const ProgramCall& call) {
    std::wstring name = system_text(call.arguments[0]);
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
    if (!call.search_path || name.empty()) return std::nullopt;
    std::wstring folders;
    for (const std::string& variable : call.environment) {
        if (variable.size() > 5 &&
            equal_ignoring_case(std::string_view(variable).substr(0, 5), "PATH="))
            folders = system_text(std::string_view(variable).substr(5));
    }
    std::wstring_view rest = folders;
    while (!rest.empty()) {
        std::size_t semicolon = rest.find(L';');
        std::wstring folder(rest.substr(0, semicolon));
        rest =
            semicolon == std::wstring_view::npos ? std::wstring_view() : rest.substr(semicolon + 1);
        if (!absolute_folder(folder)) continue;
        std::wstring found(MAX_PATH * 4, L'\0');
        DWORD length = SearchPathW(folder.c_str(), name.c_str(), L".exe",
                                   static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (length > 0 && length < found.size()) {
            found.resize(length);
            return found;
        }
    }
    return std::nullopt;
}

// The child's three standard handles, inheritable: NUL for input, a pipe or NUL for
// output and errors; `reader` gets the pipe's other end.
bool child_handles(bool capture, SystemHandle& input, SystemHandle& output, SystemHandle& reader) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    input.h = CreateFileW(L"NUL", GENERIC_READ, SHARE_ALL, &inherit, OPEN_EXISTING, 0, nullptr);
    if (!input) return false;
    if (!capture) {
        output.h =
            CreateFileW(L"NUL", GENERIC_WRITE, SHARE_ALL, &inherit, OPEN_EXISTING, 0, nullptr);
        return static_cast<bool>(output);
    }
    HANDLE read_end = INVALID_HANDLE_VALUE;
    HANDLE write_end = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
    reader.h = read_end;
    output.h = write_end;
    return SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0) != 0;
}

void read_pipe(HANDLE pipe, std::string& output, std::size_t limit) {
    char piece[4096];
    DWORD got = 0;
    while (ReadFile(pipe, piece, sizeof piece, &got, nullptr) && got > 0) {
        std::size_t keep = std::min<std::size_t>(got, limit - std::min(limit, output.size()));
        output.append(piece, keep);
    }
}

// Starts the program with exactly the two handles given inherited.
bool start_program(const std::wstring& program, std::wstring& line, std::wstring& environment,
                   HANDLE input, HANDLE output, PROCESS_INFORMATION& process) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::byte> list_bytes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    HANDLE inherited[2] = {input, output};
    bool started = false;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, nullptr, nullptr)) {
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input;
        startup.StartupInfo.hStdOutput = output;
        startup.StartupInfo.hStdError = output;
        startup.lpAttributeList = list;
        started = CreateProcessW(
                      program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                      environment.data(), nullptr, &startup.StartupInfo, &process) != 0;
    }
    DeleteProcThreadAttributeList(list);
    return started;
}

int WindowsPlatform::run_program(const ProgramCall& call, ProgramResult& outcome) {
    outcome = ProgramResult{};
    if (call.arguments.empty()) return fail(PlatformError::FAILED);
    std::optional<std::wstring> program = program_path(call);
    if (!program) return fail(PlatformError::NOT_FOUND);
    std::wstring line = command_line(call.arguments);
    std::wstring block = environment_block(call.environment);
    SystemHandle input(INVALID_HANDLE_VALUE);
    SystemHandle output(INVALID_HANDLE_VALUE);
    SystemHandle reader(INVALID_HANDLE_VALUE);
    if (!child_handles(call.capture_output, input, output, reader)) return fail_with_last_error();
    PROCESS_INFORMATION process{};
    bool started = start_program(*program, line, block, input.h, output.h, process);
    DWORD start_error = GetLastError();
    // Only the child holds the pipe's writing end now: its end is the pipe's end.
    CloseHandle(output.release());
    if (!started) return fail(error_from_code(start_error));
    CloseHandle(process.hThread);
    if (reader) read_pipe(reader.h, outcome.output, call.output_limit);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    bool exited = GetExitCodeProcess(process.hProcess, &code) != 0;
    CloseHandle(process.hProcess);
    if (!exited) return fail_with_last_error();
    outcome.exited = true;
    outcome.exit_code = static_cast<int>(code);
    return succeed();
}

// Searched for in the system's folders only, never in the current one.
LibraryFunction WindowsPlatform::library_function(const char* library, const char* function) {
    HMODULE loaded =
        LoadLibraryExW(system_text(library).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!loaded) return nullptr;
    return reinterpret_cast<LibraryFunction>(GetProcAddress(loaded, function));
}

bool WindowsPlatform::console_is_terminal() {
    return output_is_console();
}

// A console window shows every character (it is written in UTF-16). Output to a file or
// a pipe is UTF-8, what the rest of Windows reads, unless the process has a console of
// code page 437, whose programs (type, more, a batch file's FOR) then read it.
bool WindowsPlatform::console_is_utf8() {
    static const bool utf8 = output_is_console() || GetConsoleWindow() == nullptr ||
                             GetConsoleOutputCP() != DOS_CODE_PAGE;
    return utf8;
}

}  // namespace

std::string_view host_file_name(const HostPath& path) {
    std::string_view host = path.text;
    std::size_t separator = host.find_last_of("\\/:");
    return separator == std::string_view::npos ? host : host.substr(separator + 1);
}

Platform& host_platform() {
    static WindowsPlatform windows_platform;
    return windows_platform;
}

std::vector<std::string> command_arguments(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(host_text(argv[i]));
    return args;
}

// NUL in any folder and with any extension, as Windows opens it, or \\.\NUL.
bool names_null_device(std::string_view path) {
    return device_name_of(path) == "NUL";
}
