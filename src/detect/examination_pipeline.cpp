#include "detect/examination_pipeline.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <new>
#include <string_view>
#include <system_error>

namespace {

// Slots of the window. A disposal that stores and flushes a copy takes a millisecond or
// more, in which the workers examine a few thousand small files: a window of this many
// lets them go on meanwhile, in 512 KiB.
constexpr std::size_t WINDOW = 4096;
constexpr std::size_t WAKE_AHEAD = 64;
constexpr std::size_t ROOM_STEP = 256;
constexpr std::size_t NONE_AWAITED = SIZE_MAX;

// A number of decimal digits only; anything else names no number.
std::optional<std::size_t> parse_count(std::string_view text) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

WorkerPlan plan_scan_workers() {
    WorkerPlan plan;
    std::optional<std::string> named = platform().environment(THREADS_VARIABLE);
    std::optional<std::size_t> asked = named ? parse_count(*named) : std::nullopt;
    if (asked) {
        plan.workers = std::min(*asked, MAX_SCAN_WORKERS);
        plan.asked = true;
    } else {
        plan.workers = std::min<std::size_t>(platform().processor_count(), DEFAULT_SCAN_WORKERS);
    }
    return plan;
}

std::size_t scan_workers_for(const WorkerPlan& plan, std::size_t entries) {
    if (plan.workers < 2) return 0;
    if (!plan.asked && entries < PARALLEL_SCAN_FILES) return 0;
    return plan.workers;
}

EarlyListing::~EarlyListing() {
    join();
    if (!taken_ && result_ == 0) (void)platform().close(listing_.handle);
}

bool EarlyListing::start(const std::string& dos_directory) {
    directory_ = dos_directory;
    try {
        thread_ = std::thread([this] {
            try {
                result_ = platform().open_directory(directory_, listing_);
            } catch (const std::bad_alloc&) {
                if (listing_.handle != NO_HANDLE) (void)platform().close(listing_.handle);
                no_memory_ = true;
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void EarlyListing::join() {
    if (thread_.joinable()) thread_.join();
}

int EarlyListing::take(DirectoryListing& listing) {
    join();
    taken_ = true;
    if (no_memory_) throw std::bad_alloc();
    if (result_ == 0) listing = std::move(listing_);
    return result_;
}

bool ExaminationPipeline::start(const DirectoryListing& listing, const ExaminationRules& rules,
                                const std::vector<FileId>& own_files, std::size_t workers,
                                std::size_t buffer_size) {
    listing_ = &listing;
    rules_ = &rules;
    own_files_ = &own_files;
    try {
        note_twins();
        slots_ = std::make_unique<Slot[]>(WINDOW);
        workers_.resize(workers);
        for (Worker& w : workers_) {
            w.buffer = std::make_unique<std::byte[]>(buffer_size);
            w.keywords = start_keyword_test(rules.matcher);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (Worker& w : workers_) {
        try {
            threads_.emplace_back([this, &w, buffer_size] { work(w, buffer_size); });
        } catch (const std::system_error&) {
            break;  // the threads that started do the work
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    // A worker's table is a copy of the process's as it is when the worker takes it: a
    // file that the run's thread opened and closed by then would stay open, and locked,
    // in the copy. So no disposal begins before every worker has its own.
    int started = static_cast<int>(threads_.size());
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [&] { return workers_ready_.load() == started; });
    return started != 0;
}

// The file numbers of the listing in a table of their own, long enough to be mostly
// empty; an entry whose number another entry has goes to the run's thread.
void ExaminationPipeline::note_twins() {
    const std::vector<DirectoryEntry>& entries = listing_->entries;
    std::size_t size = std::bit_ceil(std::max<std::size_t>(2 * entries.size(), 16));
    std::vector<std::uint32_t> table(size, 0);  // entry number plus one, 0 when free
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FileId& id = entries[i].id;
        std::uint64_t mixed = (id.inode ^ (id.device << 32)) * 0x9E3779B97F4A7C15u;
        std::size_t at = static_cast<std::size_t>(mixed >> 20) & (size - 1);
        for (;; at = (at + 1) & (size - 1)) {
            std::uint32_t other = table[at];
            if (other == 0) {
                table[at] = static_cast<std::uint32_t>(i + 1);
                break;
            }
            if (entries[other - 1].id == id) {
                twins_.push_back(other - 1);
                twins_.push_back(static_cast<std::uint32_t>(i));
                break;
            }
        }
    }
    std::sort(twins_.begin(), twins_.end());
    twins_.erase(std::unique(twins_.begin(), twins_.end()), twins_.end());
}

bool ExaminationPipeline::for_run_thread(std::size_t i) const {
    return !twins_.empty() &&
           std::binary_search(twins_.begin(), twins_.end(), static_cast<std::uint32_t>(i));
}

// Each worker's handles are its own where the host allows it, so that the opens and
// closes of the workers do not queue for one table's lock; its copy of the directory's
// handle is the one it opens the files in.
void ExaminationPipeline::work(Worker& w, std::size_t buffer_size) {
    (void)platform().own_handle_table();
    workers_ready_.fetch_add(1);
    wake(woken_);
    DirectoryExaminer examiner{
        {rules_, &w.keywords, {w.buffer.get(), buffer_size}}, listing_->handle, own_files_};
    const std::vector<DirectoryEntry>& entries = listing_->entries;
    for (;;) {
        std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= entries.size()) return;
        // The entries before `i` are all taken by workers, so the run's thread, waiting
        // for the oldest of them, always has a worker to wait for.
        if (i >= taken_.load() + WINDOW) {
            std::unique_lock lock(mutex_);
            workers_waiting_.fetch_add(1);
            room_.wait(lock, [&] { return i < taken_.load() + WINDOW; });
            workers_waiting_.fetch_sub(1);
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        Slot& slot = slots_[i % WINDOW];
        slot.state = SlotState::EXAMINED;
        if (for_run_thread(i)) {
            slot.state = SlotState::FOR_RUN_THREAD;
        } else {
            try {
                slot.examination = examine_listed_file(examiner, entries[i]);
            } catch (const std::bad_alloc&) {
                slot.state = SlotState::NO_MEMORY;
            }
        }
        slot.filled.store(static_cast<std::uint32_t>(i + 1));
        if (awaited_entry_.load() == i) wake(woken_);
    }
}

// The run's thread that finds an examination missing sleeps until the one WAKE_AHEAD
// entries later is there (or the last one): the workers have most of those before it
// done by then, so it sleeps once for many files instead of once for each.
void ExaminationPipeline::wait_for(std::size_t i) {
    Slot& slot = slots_[i % WINDOW];
    auto want = static_cast<std::uint32_t>(i + 1);
    if (slot.filled.load() == want) return;
    // The examination may be that of a worker waiting for room.
    wake_workers();
    std::size_t ahead = std::min(i + WAKE_AHEAD, listing_->entries.size() - 1);
    for (std::size_t j : {ahead, i}) {
        Slot& awaited = slots_[j % WINDOW];
        auto awaited_fill = static_cast<std::uint32_t>(j + 1);
        std::unique_lock lock(mutex_);
        awaited_entry_.store(j);
        woken_.wait(lock, [&] { return awaited.filled.load() == awaited_fill; });
    }
    awaited_entry_.store(NONE_AWAITED);
}

// Workers that wait for room are woken when ROOM_STEP more slots are free, all at once,
// and when the run's thread itself has to wait, rather than one at each file taken.
void ExaminationPipeline::wake_workers() {
    if (workers_waiting_.load() != 0) wake(room_);
}

// Whoever waits checks its condition under the lock before it sleeps; taking the lock
// here, after the change it waits for, means that the wakeup cannot fall between.
void ExaminationPipeline::wake(std::condition_variable& waiting) {
    { std::lock_guard lock(mutex_); }
    waiting.notify_all();
}

std::optional<Examination> ExaminationPipeline::take(std::size_t i) {
    wait_for(i);
    const Slot& slot = slots_[i % WINDOW];
    SlotState state = slot.state;
    Examination x = slot.examination;
    taken_.store(i + 1);
    if ((i + 1) % ROOM_STEP == 0) wake_workers();
    if (state == SlotState::NO_MEMORY) throw std::bad_alloc();
    if (state == SlotState::FOR_RUN_THREAD) return std::nullopt;
    return x;
}

void ExaminationPipeline::stop() {
    if (threads_.empty()) return;
    stopping_.store(true);
    // Past every entry, so that no worker waits for room any more.
    taken_.store(listing_->entries.size() + WINDOW);
    wake(room_);
    for (std::thread& t : threads_)
        t.join();
    threads_.clear();
}
