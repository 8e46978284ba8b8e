// The examinations of a directory's files made ahead by worker threads, for the one
// thread that reports them, the run's own, to take strictly in the listing's order.
// Workers take the listed entries in order, each into a slot of a bounded window, and
// never print, write, store or delete; a file is opened, locked and read only by the
// worker that examines it, exactly as the run's thread would. A file that another entry
// of the listing names too (a hard link) is left to the run's thread, so that its
// examination never meets the lock of a disposal. Also here: the directory's listing
// made on a thread of its own while the scan starts, and how many workers a scan gets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "detect/directory_examination.h"
#include "detect/examination.h"
#include "detect/keyword_prefilter.h"
#include "platform/platform.h"

// NIXBILL_THREADS: 0 or 1 is the run's thread alone; a larger number is that many
// workers (at most MAX_SCAN_WORKERS) for every directory. Unset, or not a number: the
// processors that the process may run on, at most DEFAULT_SCAN_WORKERS, and only for a
// directory of at least PARALLEL_SCAN_FILES entries, below which starting the threads
// costs more than they save.
inline constexpr const char* THREADS_VARIABLE = "NIXBILL_THREADS";
inline constexpr std::size_t MAX_SCAN_WORKERS = 64;
inline constexpr std::size_t DEFAULT_SCAN_WORKERS = 16;
inline constexpr std::size_t PARALLEL_SCAN_FILES = 256;

struct WorkerPlan {
    std::size_t workers = 0;  // below 2: the run's thread alone
    bool asked = false;       // named by NIXBILL_THREADS: for every directory
};

WorkerPlan plan_scan_workers();
// The workers for a listing of `entries` files: 0 for the run's thread alone.
std::size_t scan_workers_for(const WorkerPlan& plan, std::size_t entries);

// The listing of the directory to scan, made by a thread of its own while the run's
// thread starts the scan; what it found is taken where the scan would have listed.
class EarlyListing {
public:
    EarlyListing() = default;
    EarlyListing(const EarlyListing&) = delete;
    EarlyListing& operator=(const EarlyListing&) = delete;
    // Joins the thread; a listing not taken has its directory closed.
    ~EarlyListing();

    // false when no thread can be had: the scan then lists when it comes to it.
    bool start(const std::string& dos_directory);
    // Waits for the listing: open_directory's result, and the listing on success;
    // throws std::bad_alloc where the listing ran out of memory.
    int take(DirectoryListing& listing);

private:
    void join();

    std::string directory_;
    std::thread thread_;
    DirectoryListing listing_;
    int result_ = -1;
    bool no_memory_ = false;
    bool taken_ = false;
};

class ExaminationPipeline {
public:
    ExaminationPipeline() = default;
    ExaminationPipeline(const ExaminationPipeline&) = delete;
    ExaminationPipeline& operator=(const ExaminationPipeline&) = delete;
    ~ExaminationPipeline() { stop(); }

    // Starts up to `workers` workers over the listing, each with a disk buffer of
    // `buffer_size` bytes and a keyword test of its own over the rules' matcher; false,
    // with no thread left running, when neither their memory nor one thread can be had.
    bool start(const DirectoryListing& listing, const ExaminationRules& rules,
               const std::vector<FileId>& own_files, std::size_t workers, std::size_t buffer_size);
    // The examination of entry `i`, waited for; called for 0, 1, 2, ... in turn, each
    // once. Empty for an entry that the run's thread examines itself. Throws
    // std::bad_alloc where a worker's examination ran out of memory.
    std::optional<Examination> take(std::size_t i);
    // Stops the workers (one in the middle of an examination finishes it: its file is
    // closed) and joins them; idempotent.
    void stop();

private:
    enum class SlotState : std::uint8_t { EXAMINED, FOR_RUN_THREAD, NO_MEMORY };
    // One place of the window; `filled` is the number of the entry it holds plus one,
    // stored once the examination is there.
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> filled{0};
        SlotState state = SlotState::EXAMINED;
        Examination examination;
    };
    struct Worker {
        std::unique_ptr<std::byte[]> buffer;
        KeywordTest keywords;
    };

    void work(Worker& w, std::size_t buffer_size);
    bool for_run_thread(std::size_t i) const;
    void wait_for(std::size_t i);
    void wake_workers();
    void wake(std::condition_variable& waiting);
    void note_twins();

    const DirectoryListing* listing_ = nullptr;
    const ExaminationRules* rules_ = nullptr;
    const std::vector<FileId>* own_files_ = nullptr;
    std::vector<std::uint32_t> twins_;  // sorted: entries that share their file with another
    std::unique_ptr<Slot[]> slots_;
    std::vector<Worker> workers_;
    std::vector<std::thread> threads_;
    alignas(64) std::atomic<std::size_t> next_{0};   // the next entry a worker takes
    alignas(64) std::atomic<std::size_t> taken_{0};  // entries the run's thread took
    std::atomic<int> workers_ready_{0};              // workers with their handle tables
    std::atomic<int> workers_waiting_{0};
    std::atomic<std::size_t> awaited_entry_{SIZE_MAX};  // whose worker wakes the run's thread
    std::atomic<bool> stopping_{false};
    // Sleeps are a lock and condition variables: the run's thread waits on `woken_` for an
    // examination and for the workers' start, workers on `room_` for room in the window.
    std::mutex mutex_;
    std::condition_variable woken_;
    std::condition_variable room_;
};
