#include "sweep/sweep_engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "archive/archive_io.h"
#include "archive/upload_scan.h"
#include "detect/examination_limits.h"
#include "detect/scan.h"
#include "detect/source.h"
#include "session/exit_codes.h"

namespace {

// The walk stays this many directories per worker ahead of the output, at least
// MIN_WINDOW: enough to keep every worker busy, few enough that what waits stays small.
constexpr std::size_t WINDOW_PER_JOB = 4;
constexpr std::size_t MIN_WINDOW = 16;

// ---------------------------------------------------------------------------------
// Units and what they leave.

enum class UnitKind {
    DIRECTORY,  // a directory's own files
    IDENTIFY,   // another shard's directory: which of its files are this shard's archives
    ARCHIVE,
};

struct Unit;

// What the output puts out for a directory or an archive, at `key`, its path: a record,
// or an archive's unit, whose records stand in its place.
struct Emission {
    std::string key;
    ReportRecord record;
    std::shared_ptr<Unit> archive;
};

struct Unit {
    UnitKind kind = UnitKind::DIRECTORY;
    // Its place in the queue: the walk's order, an archive's right after its directory's.
    std::pair<std::uint64_t, std::uint64_t> order;
    DirectoryUnit directory;
    HostPath archive;
    FileId listed;
    UnitOutcome outcome;
    std::vector<Emission> emissions;  // once done, in the order of their keys
    bool done = false;                // under the engine's lock
};

using UnitRef = std::shared_ptr<Unit>;

struct ByOrder {
    bool operator()(const UnitRef& a, const UnitRef& b) const { return a->order < b->order; }
};

// What the walk leaves for the output to follow.
struct Mark {
    enum What { BEGIN, SUBDIRECTORY, END, FINISHED } what = FINISHED;
    UnitRef unit;     // BEGIN: the directory's unit, or none (nothing of it is this shard's)
    std::string key;  // SUBDIRECTORY: its path, with its separator
};

// FNV-1a: a hash that every machine computes alike from the bytes.
std::uint64_t path_hash(const std::string& path) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The kind of a file as -A would take it, from the bytes the examination read or the
// file itself (detect/examination.h's ArchiveTest).
FileKind sweep_file_kind(Handle file, std::int64_t size, std::span<const std::byte> whole) {
    if (file == NO_HANDLE) {
        MemoryInput input(whole);
        return upload_kind(input);
    }
    HandleInput input(file, static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)));
    return upload_kind(input);
}

bool record_before(const ReportRecord& a, const ReportRecord& b) {
    if (a.place.path != b.place.path) return a.place.path < b.place.path;
    if (!a.place.member || !b.place.member) return !a.place.member && b.place.member;
    return *a.place.member < *b.place.member;
}

// ---------------------------------------------------------------------------------

using ReachedDirectories = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// A directory reached twice (a bind mount that leads back into the tree, or one tree
// inside another), one of another file system than the tree's `device`, and the storage
// directory are not walked; any other is noted as reached.
bool passed_by(const SweepPlan& plan, const DirectoryListing& listing, std::uint64_t device,
               ReachedDirectories& reached) {
    if (listing.id.device != device && !plan.cross_file_systems) return true;
    if (plan.storage_known && listing.id == plan.storage_directory) return true;
    return !reached.insert({listing.id.device, listing.id.inode}).second;
}

class Engine {
public:
    Engine(const SweepPlan& plan, SweepShare& share, SweepSink& sink)
        : plan_(plan),
          share_(share),
          sink_(sink),
          window_(std::max(MIN_WINDOW, WINDOW_PER_JOB * plan.jobs)) {}

    void run();

private:
    void stop(std::thread& walker, std::vector<std::thread>& workers);
    // The walk.
    void walk();
    void walk_tree(const std::string& tree);
    void walk_directory(const std::string& open_path, const std::string& path,
                        std::uint64_t device);
    UnitRef directory_unit(DirectoryListing& listing, bool listed, const std::string& path);
    void leave(Mark mark);
    bool walk_stopped() {
        std::lock_guard hold(lock_);
        return stopping_;
    }

    // The workers.
    void work();
    void examine(Unit& unit, std::span<std::byte> buffer);
    void examine_directory(Unit& unit, std::span<std::byte> buffer);
    void identify_archives(Unit& unit);
    void add_archive(Unit& unit, const DirectoryEntry& entry, std::uint64_t index);
    void queue(UnitRef unit);

    // The output.
    Mark next_mark();
    void wait_done(const UnitRef& unit);
    void put_out_until(std::vector<Emission>& emissions, std::size_t& at, const std::string* key);
    void put_out_unit(const UnitRef& unit);

    const SweepPlan& plan_;
    SweepShare& share_;
    SweepSink& sink_;
    const std::size_t window_;

    std::mutex lock_;
    std::condition_variable changed_;  // a mark left, a unit done, room in the window
    std::condition_variable work_;     // a unit queued, or the end
    std::deque<Mark> marks_;
    std::size_t ahead_ = 0;  // BEGIN marks left and not yet followed
    std::set<UnitRef, ByOrder> queue_;
    bool stopping_ = false;
    std::uint64_t next_order_ = 0;

    ReachedDirectories reached_;  // the walk's only
    std::uint64_t tree_device_ = 0;
};

void Engine::leave(Mark mark) {
    std::unique_lock hold(lock_);
    if (mark.what == Mark::BEGIN) {
        changed_.wait(hold, [&] { return ahead_ < window_ || stopping_; });
        ++ahead_;
    }
    marks_.push_back(std::move(mark));
    changed_.notify_all();
}

void Engine::queue(UnitRef unit) {
    std::lock_guard hold(lock_);
    queue_.insert(std::move(unit));
    work_.notify_one();
}

void Engine::walk() {
    for (const std::string& tree : plan_.trees)
        walk_tree(tree);
    leave({Mark::FINISHED, nullptr, {}});
}

// A tree is named as its operand says, a link in its last part followed only when the
// operand ends in a separator (as the shell's "tree/" asks).
void Engine::walk_tree(const std::string& tree) {
    tree_device_ = 0;
    walk_directory(tree.empty() ? "." : tree, platform().directory_prefix(tree), 0);
}

UnitRef Engine::directory_unit(DirectoryListing& listing, bool listed, const std::string& path) {
    auto unit = std::make_shared<Unit>();
    unit->directory.path = path;
    unit->directory.listed = listed;
    unit->directory.archive_test = sweep_file_kind;
    if (listed) unit->directory.listing = std::move(listing);
    unit->order = {next_order_++, 0};
    if (in_shard(path, plan_.shard, plan_.shards)) return unit;
    // Another shard's directory: only the files that hash to this shard are asked about.
    unit->kind = UnitKind::IDENTIFY;
    if (!listed) return nullptr;
    const DirectoryListing& l = unit->directory.listing;
    bool any = std::any_of(l.entries.begin(), l.entries.end(), [&](const DirectoryEntry& e) {
        return in_shard(entry_path(l, e).text, plan_.shard, plan_.shards);
    });
    if (!any) {
        (void)platform().close(l.handle);
        return nullptr;
    }
    return unit;
}

void Engine::walk_directory(const std::string& open_path, const std::string& path,
                            std::uint64_t device) {
    if (walk_stopped()) return;
    DirectoryListing listing;
    bool listed = platform().open_tree_directory(HostPath{open_path}, listing) == 0;
    if (listed) {
        if (device == 0) tree_device_ = listing.id.device;
        if (passed_by(plan_, listing, tree_device_, reached_)) {
            (void)platform().close(listing.handle);
            return;
        }
    }
    std::vector<std::string> subdirectories = std::move(listing.subdirectories);
    listing.prefix = path;
    UnitRef unit = directory_unit(listing, listed, path);
    if (unit) queue(unit);
    leave({Mark::BEGIN, unit, {}});
    for (const std::string& name : subdirectories) {
        std::string sub = path + name + platform().path_separator();
        leave({Mark::SUBDIRECTORY, nullptr, sub});
        walk_directory(path + name, sub, tree_device_);
    }
    leave({Mark::END, nullptr, {}});
}

// ---------------------------------------------------------------------------------

void Engine::work() {
    std::unique_ptr<std::byte[]> buffer(new std::byte[EXAMINATION_BUFFER_SIZE]);
    std::span<std::byte> disk_buffer(buffer.get(), EXAMINATION_BUFFER_SIZE);
    // The process's one table of handles: the walk opens the directories that the
    // workers examine, so a worker's own copy of the table would not hold them.
    for (;;) {
        UnitRef unit;
        {
            std::unique_lock hold(lock_);
            work_.wait(hold, [&] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;
            unit = *queue_.begin();
            queue_.erase(queue_.begin());
        }
        try {
            examine(*unit, disk_buffer);
        } catch (const std::bad_alloc&) {
            // The scan reports its own; this is the sweep's bookkeeping around it.
            unit->outcome.code = EXIT_NO_MEMORY;
        }
        std::lock_guard hold(lock_);
        unit->done = true;
        changed_.notify_all();
    }
}

void Engine::examine(Unit& unit, std::span<std::byte> buffer) {
    switch (unit.kind) {
        case UnitKind::DIRECTORY:
            examine_directory(unit, buffer);
            break;
        case UnitKind::IDENTIFY:
            identify_archives(unit);
            break;
        case UnitKind::ARCHIVE: {
            std::unique_ptr<Source> source = archive_unit_source(unit.archive, unit.listed);
            (void)scan_unit(*source, share_, buffer, unit.outcome);
            source.reset();
            std::sort(unit.outcome.records.begin(), unit.outcome.records.end(), record_before);
            for (ReportRecord& r : unit.outcome.records)
                unit.emissions.push_back({r.place.path, std::move(r), nullptr});
            unit.outcome.records.clear();
            break;
        }
    }
}

void Engine::add_archive(Unit& unit, const DirectoryEntry& entry, std::uint64_t index) {
    HostPath path = entry_path(unit.directory.listing, entry);
    if (!in_shard(path.text, plan_.shard, plan_.shards)) return;
    auto archive = std::make_shared<Unit>();
    archive->kind = UnitKind::ARCHIVE;
    archive->order = {unit.order.first, index + 1};
    archive->archive = path;
    archive->listed = entry.id;
    unit.emissions.push_back({path.text, {}, archive});
    queue(archive);
}

void Engine::examine_directory(Unit& unit, std::span<std::byte> buffer) {
    DirectoryUnit& d = unit.directory;
    // The listing's prefix stays, for the archives' paths, after the source took it.
    std::string prefix = d.listing.prefix;
    std::unique_ptr<Source> source = directory_unit_source(d);
    (void)scan_unit(*source, share_, buffer, unit.outcome);
    source.reset();
    if (d.listed) (void)platform().close(d.listing.handle);  // never taken
    d.listing.prefix = prefix;
    for (ReportRecord& r : unit.outcome.records)
        unit.emissions.push_back({r.place.path, std::move(r), nullptr});
    unit.outcome.records.clear();
    std::uint64_t index = 0;
    for (const DirectoryEntry& entry : d.archives)
        add_archive(unit, entry, index++);
    std::stable_sort(unit.emissions.begin(), unit.emissions.end(),
                     [](const Emission& a, const Emission& b) { return a.key < b.key; });
}

// The files of another shard's directory that hash to this shard are asked what they
// are, as the directory's own shard asks; those that are archives are this shard's.
void Engine::identify_archives(Unit& unit) {
    DirectoryListing& listing = unit.directory.listing;
    std::uint64_t index = 0;
    const std::vector<FileId>& own = share_.own_files;
    for (const DirectoryEntry& entry : listing.entries) {
        if (!in_shard(entry_path(listing, entry).text, plan_.shard, plan_.shards) ||
            std::find(own.begin(), own.end(), entry.id) != own.end())
            continue;
        // Read without a sharing mode, as the directory's own shard tells it: that shard
        // may hold the file right then.
        OpenedEntry opened = platform().open_listed_file(listing.handle, entry);
        FileHandle h(opened.handle);
        if (opened.state != EntryState::OPEN ||
            platform().take_sharing(h.get(), Sharing::DENY_NONE) != 0)
            continue;  // its directory's shard reports it
        if (sweep_file_kind(h.get(), opened.status.size, {}) == FileKind::ARCHIVE) {
            unit.directory.archives.push_back(entry);
        }
    }
    for (const DirectoryEntry& entry : unit.directory.archives)
        add_archive(unit, entry, index++);
    std::sort(unit.emissions.begin(), unit.emissions.end(),
              [](const Emission& a, const Emission& b) { return a.key < b.key; });
    (void)platform().close(listing.handle);
}

// ---------------------------------------------------------------------------------

Mark Engine::next_mark() {
    std::unique_lock hold(lock_);
    while (marks_.empty()) {
        hold.unlock();
        sink_.waiting();
        hold.lock();
        changed_.wait_for(hold, std::chrono::milliseconds(PROGRESS_TICK_MS),
                          [&] { return !marks_.empty(); });
    }
    Mark mark = std::move(marks_.front());
    marks_.pop_front();
    if (mark.what == Mark::BEGIN) {
        --ahead_;
        changed_.notify_all();
    }
    return mark;
}

void Engine::wait_done(const UnitRef& unit) {
    std::unique_lock hold(lock_);
    while (!unit->done) {
        hold.unlock();
        sink_.waiting();
        hold.lock();
        changed_.wait_for(hold, std::chrono::milliseconds(PROGRESS_TICK_MS),
                          [&] { return unit->done; });
    }
}

void Engine::put_out_unit(const UnitRef& unit) {
    wait_done(unit);
    if (unit->kind != UnitKind::IDENTIFY)
        sink_.unit_examined(unit->kind == UnitKind::ARCHIVE, unit->outcome);
}

// What a directory (or an archive) has before `key` (a subdirectory's path), or all of
// it; an archive's unit stands for its records.
void Engine::put_out_until(std::vector<Emission>& emissions, std::size_t& at,
                           const std::string* key) {
    for (; at < emissions.size() && (!key || emissions[at].key < *key); ++at) {
        Emission& e = emissions[at];
        if (!e.archive) {
            sink_.record(e.record);
            continue;
        }
        put_out_unit(e.archive);
        std::size_t inner = 0;
        put_out_until(e.archive->emissions, inner, nullptr);
        e.archive.reset();  // its results go as soon as they are out
    }
}

void Engine::run() {
    std::vector<std::thread> workers;
    std::thread walker;
    struct Open {
        UnitRef unit;
        std::size_t at = 0;
    };
    try {
        std::vector<Open> open;  // the directories on the way down
        for (unsigned i = 0; i < std::max(1u, plan_.jobs); ++i)
            workers.emplace_back([this] { work(); });
        walker = std::thread([this] { walk(); });
        for (Mark mark = next_mark(); mark.what != Mark::FINISHED; mark = next_mark()) {
            switch (mark.what) {
                case Mark::BEGIN:
                    sink_.directory_walked();
                    if (mark.unit) put_out_unit(mark.unit);
                    open.push_back({mark.unit, 0});
                    break;
                case Mark::SUBDIRECTORY:
                    if (open.back().unit)
                        put_out_until(open.back().unit->emissions, open.back().at, &mark.key);
                    break;
                case Mark::END:
                    if (open.back().unit)
                        put_out_until(open.back().unit->emissions, open.back().at, nullptr);
                    open.pop_back();
                    break;
                case Mark::FINISHED:
                    break;
            }
        }
    } catch (...) {
        stop(walker, workers);
        throw;
    }
    stop(walker, workers);
}

// The walk and the workers end (a worker in the middle of a unit finishes it: no file is
// left half done) and are joined.
void Engine::stop(std::thread& walker, std::vector<std::thread>& workers) {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
        work_.notify_all();
        changed_.notify_all();
    }
    if (walker.joinable()) walker.join();
    for (std::thread& w : workers)
        w.join();
}

// The count walks as the walk does, without units.
void count_tree(const SweepPlan& plan, const std::string& open_path, std::uint64_t device,
                ReachedDirectories& reached, std::uint64_t& count, const std::atomic<bool>& stop) {
    if (stop) return;
    DirectoryListing listing;
    if (platform().open_tree_directory(HostPath{open_path}, listing) != 0) {
        ++count;
        return;
    }
    (void)platform().close(listing.handle);
    if (device == 0) device = listing.id.device;
    if (passed_by(plan, listing, device, reached)) return;
    ++count;
    std::string prefix = platform().directory_prefix(open_path);
    for (const std::string& name : listing.subdirectories)
        count_tree(plan, prefix + name, device, reached, count, stop);
}

}  // namespace

bool in_shard(const std::string& path, std::uint32_t shard, std::uint32_t shards) {
    return shards <= 1 || path_hash(path) % shards == shard - 1;
}

void run_sweep_engine(const SweepPlan& plan, SweepShare& share, SweepSink& sink) {
    Engine engine(plan, share, sink);
    engine.run();
}

std::uint64_t count_directories(const SweepPlan& plan, const std::atomic<bool>& stop) {
    ReachedDirectories reached;
    std::uint64_t count = 0;
    for (const std::string& tree : plan.trees)
        count_tree(plan, tree.empty() ? "." : tree, 0, reached, count, stop);
    return count;
}
