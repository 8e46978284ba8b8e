// A platform for tests that passes every call to the host's and can make the Nth call
// of one service fail (or every call from the Nth on), the way SQLite's test VFS does.
// A failing write can also look like a full disk. A test can also run an action of its
// own right before the Nth call of a service (to swap a file at exactly that moment),
// learn which file the failed call concerned, and skip the waits of retry loops.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

enum class Service {
    OPEN, READ, WRITE, SEEK, SYNC, CLOSE, IDENTITY, STAMP, ATTRIBUTES, DELETE, RENAME, FIND,
    COUNT
};

class FaultPlatform : public Platform {
public:
    explicit FaultPlatform(Platform& base = host_platform()) : base_(base) {}

    // The nth call (1-based) of the service fails; with `persistent`, every later one too.
    void fail(Service service, long nth, bool persistent = false) {
        target_ = service;
        fail_at_ = nth;
        persistent_ = persistent;
    }
    void disk_full_on_write(bool full) { disk_full_ = full; }
    // Runs `action` right before the nth call (1-based) of the service goes on.
    void before(Service service, long nth, std::function<void()> action) {
        hook_service_ = service;
        hook_at_ = nth;
        hook_ = std::move(action);
    }
    // wait_ms and wait_ticks return at once, so retry loops cost no time.
    void skip_waits(bool skip) { skip_waits_ = skip; }
    long calls(Service s) const { return calls_[static_cast<int>(s)]; }
    bool fault_reached() const { return fault_reached_; }
    // The path of the file that the first failed call concerned (for a call on a
    // handle, the path it was opened with); empty before any fault.
    const std::string& fault_path() const { return fault_path_; }
    // Every distinct path that a failed call concerned, in the order of their faults.
    const std::vector<std::string>& fault_paths() const { return fault_paths_; }

    Handle open_file(PathRef path, OpenMode mode, Sharing sharing) override;
    Handle open_temporary(PathRef beside, HostPath& created) override;
    long read(Handle h, std::span<std::byte> into) override;
    long write(Handle h, std::span<const std::byte> from) override;
    std::int64_t seek(Handle h, std::int64_t offset, Whence whence) override;
    int sync(Handle h) override;
    int close(Handle h) override;
    int file_identity(Handle h, FileId& id) override;
    int path_identity(PathRef path, FileId& id) override;
    int get_file_stamp(Handle h, FileStamp& stamp) override;
    int set_file_stamp(Handle h, const FileStamp& stamp) override;
    int set_file_attributes(PathRef path, unsigned attributes) override;
    int delete_file(PathRef path) override;
    int rename_file(PathRef from, PathRef to) override;
    int sync_directory(PathRef file) override;
    int find_files(std::string_view pattern, std::vector<FindEntry>& entries) override;
    PlatformError last_error() const override { return injected_ ? injected_error_ : base_.last_error(); }

    std::optional<std::string> environment(std::string_view name) override { return base_.environment(name); }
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
    bool console_is_terminal() override { return base_.console_is_terminal(); }
    bool console_is_utf8() override { return base_.console_is_utf8(); }
    [[noreturn]] void exit_process(int code) override {
        base_.exit_process(code);
        std::abort();
    }

private:
    // Counts the call, runs the hook due before it, and tells whether it is the one to
    // fail; `path` names the file it concerns.
    bool hit(Service s, std::string_view path = {});
    bool hit(Service s, Handle h) { return hit(s, handle_path(h)); }
    std::string handle_path(Handle h) const;
    Handle opened(Handle h, std::string_view path);

    Platform& base_;
    std::array<long, static_cast<int>(Service::COUNT)> calls_{};
    Service target_ = Service::COUNT;
    long fail_at_ = 0;
    bool persistent_ = false;
    bool disk_full_ = false;
    bool fault_reached_ = false;
    bool injected_ = false;
    PlatformError injected_error_ = PlatformError::FAILED;
    std::string fault_path_;
    std::vector<std::string> fault_paths_;
    std::map<Handle, std::string> handle_paths_;
    Service hook_service_ = Service::COUNT;
    long hook_at_ = 0;
    std::function<void()> hook_;
    bool skip_waits_ = false;
};
