// A platform for tests that passes every call to the host's and can make a call fail,
// the way SQLite's test VFS does: the Nth call of one service (or every one from the
// Nth on) among the calls that concern a chosen file. A failing write can also look like
// a full disk. A test can run an action of its own right before such a call (to swap a
// file at exactly that moment), learn which files the failed calls concerned, and skip
// the waits of retry loops. Calls from several threads are safe: each thread has its own
// last error, and a thread that takes a handle table of its own has its handles' paths
// apart from those of the others, whose handles may carry the same numbers.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

// One value per service of the platform that concerns a file.
enum class Service {
    OPEN,
    OPEN_NEW,
    OPEN_TEMPORARY,
    READ,
    WRITE,
    SEEK,
    SYNC,
    CLOSE,
    FILE_STATUS,
    SET_STAMP,
    COPY_PERMISSIONS,
    PATH_IDENTITY,
    PATH_KIND,
    FINAL_PATH,
    DELETE,
    REMOVE_EXAMINED,
    FINISH_REMOVALS,
    RENAME,
    REMOVE_TEMPORARIES,
    SYNC_DIRECTORY,
    FIND,
    OPEN_DIRECTORY,
    TAKE_SHARING,
    RUN_PROGRAM,  // concerns the program that arguments[0] names
    COUNT
};

// Which files a fault or an action is aimed at: a test of the path a call concerns. For
// a call on a handle that is the path it was opened with (the host path it was created
// under, for a new file or a temporary; the directory's host path and the file's name
// for a file of a listed directory); for a rename, the source. The open of a file of a
// listed directory counts as an OPEN; when it fails, the file is there but cannot be
// opened.
using PathMatch = std::function<bool(std::string_view path)>;

PathMatch any_path();
// The last part of the path is `name`, ignoring case.
PathMatch named(std::string name);
// The path holds `text`, ignoring case.
PathMatch containing(std::string text);

class FaultPlatform : public Platform {
public:
    explicit FaultPlatform(Platform& base = host_platform()) : base_(base) {}

    // The nth call (1-based) of the service that concerns a path `on` matches fails;
    // with `persistent`, every later one that it matches too.
    void fail(Service service, long nth, bool persistent = false, PathMatch on = any_path());
    void disk_full_on_write(bool full) { disk_full_ = full; }
    // Runs `action` right before the nth call (1-based) of the service on a matching path.
    void before(Service service, long nth, std::function<void()> action, PathMatch on = any_path());
    // wait_ms and wait_ticks return at once, so retry loops cost no time.
    void skip_waits(bool skip) { skip_waits_ = skip; }
    long calls(Service s) const;
    bool fault_reached() const { return fault_reached_; }
    // Every distinct path that a failed call concerned, in the order of their faults.
    const std::vector<std::string>& fault_paths() const { return fault_paths_; }

    void prepare_process() override { base_.prepare_process(); }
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
    std::vector<InterruptedRemoval> finish_interrupted_removals(DirectoryListing& listing) override;
    int rename_file(PathRef from, PathRef to) override;
    void remove_temporaries(const HostPath& target) override;
    int sync_directory(PathRef file) override;
    int find_files(std::string_view pattern, std::vector<FindEntry>& entries) override;
    int open_directory(std::string_view dos_directory, DirectoryListing& listing) override;
    OpenedEntry open_listed_file(Handle directory, const DirectoryEntry& entry) override;
    int take_sharing(Handle h, Sharing sharing) override;
    // A failed run has not started the program.
    int run_program(const ProgramCall& call, ProgramResult& result) override;
    LibraryFunction library_function(const char* library, const char* function) override {
        return base_.library_function(library, function);
    }
    PlatformError last_error() const override;
    unsigned processor_count() override { return base_.processor_count(); }
    bool own_handle_table() override;

    std::optional<std::string> environment(std::string_view name) override {
        return base_.environment(name);
    }
    std::string host_name() override { return base_.host_name(); }
    std::uint64_t process_id() override { return base_.process_id(); }
    DosDateTime current_date_time() override { return base_.current_date_time(); }
    std::int64_t calendar_seconds() override { return base_.calendar_seconds(); }
    std::int64_t monotonic_ms() override { return base_.monotonic_ms(); }
    void wait_ms(int ms) override {
        if (!skip_waits_) base_.wait_ms(ms);
    }
    void wait_ticks(int ticks) override {
        if (!skip_waits_) base_.wait_ticks(ticks);
    }
    void speaker_tone(unsigned divisor, int ticks) override { base_.speaker_tone(divisor, ticks); }
    long console_write(std::string_view bytes) override { return base_.console_write(bytes); }
    std::vector<FileId> console_files() override { return base_.console_files(); }
    long error_write(std::string_view bytes) override { return base_.error_write(bytes); }
    Handle standard_input() override { return base_.standard_input(); }
    Handle open_input(const HostPath& path) override { return base_.open_input(path); }
    bool console_is_terminal() override { return base_.console_is_terminal(); }
    bool error_is_terminal() override { return base_.error_is_terminal(); }
    int open_tree_directory(const HostPath& directory, DirectoryListing& listing) override {
        return base_.open_tree_directory(directory, listing);
    }
    bool console_is_utf8() override { return base_.console_is_utf8(); }
    [[noreturn]] void exit_process(int code) override {
        base_.exit_process(code);
        // Not reached; the compiler cannot see that through the virtual call.
        // cppcheck-suppress unreachableCode
        std::abort();
    }

private:
    struct Aim {
        Service service = Service::COUNT;
        long nth = 0;
        PathMatch on;
        long seen = 0;  // matching calls so far
    };

    // Counts the call, runs the action due before it, and tells whether it is the one
    // to fail; `path` names the file it concerns.
    bool hit(Service s, std::string_view path);
    bool hit(Service s, Handle h) { return hit(s, handle_path(h)); }
    std::string handle_path(Handle h);
    Handle opened(Handle h, std::string_view path);
    // A handle as one table of handles knows it: 0 is the process's table.
    using TableHandle = std::pair<int, Handle>;

    Platform& base_;
    mutable std::recursive_mutex mutex_;
    std::array<long, static_cast<int>(Service::COUNT)> calls_{};
    Aim fault_;
    bool persistent_ = false;
    bool disk_full_ = false;
    bool fault_reached_ = false;
    // Whether the calling thread's last call was failed here, and how.
    static inline thread_local bool injected_ = false;
    static inline thread_local PlatformError injected_error_ = PlatformError::FAILED;
    // The calling thread's table of handles, and the number the next new one gets.
    static inline thread_local int table_ = 0;
    int tables_ = 0;
    std::vector<std::string> fault_paths_;
    std::map<TableHandle, std::string> handle_paths_;
    Aim hook_;
    std::function<void()> action_;
    bool skip_waits_ = false;
};
