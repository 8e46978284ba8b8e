// The directory as a source: its ordinary files, listed in the order of their
// upper-cased names, examined on the run's thread or ahead by worker threads, copied
// and deleted by their exact host paths, only while they are still the files that were
// examined.
#include <memory>
#include <new>
#include <optional>

#include "detect/directory_examination.h"
#include "detect/examination_pipeline.h"
#include "detect/scan.h"
#include "detect/source.h"
#include "platform/dos_path.h"
#include "platform/text_encoding.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

// What killed runs left half removed in the directory is finished, or put back into
// the listing to be examined with the rest; a line says which.
void finish_interrupted_removals(ScanState& scan, DirectoryListing& listing) {
    for (const InterruptedRemoval& r : platform().finish_interrupted_removals(listing)) {
        std::string shown = printable_name(upper_case(r.name));
        std::string hidden = printable_name(r.hidden_name);
        switch (r.outcome) {
            case RecoveryOutcome::COMPLETED:
                report_line(
                    format_text("   Completed the removal of %s, interrupted by an earlier run.",
                                shown.c_str()));
                break;
            case RecoveryOutcome::PUT_BACK:
                report_line(format_text(
                    "   %s, whose removal an earlier run did not finish, is back in place.",
                    shown.c_str()));
                break;
            case RecoveryOutcome::NOT_COMPLETED:
                ++scan.ads_in_place;
                report_line(
                    format_text("   ERROR: Unable to complete the removal of %s, "
                                "interrupted by an earlier run; it is kept as %s.",
                                shown.c_str(), hidden.c_str()));
                break;
            case RecoveryOutcome::NOT_PUT_BACK:
                report_line(
                    format_text("   ERROR: %s, whose removal an earlier run did not "
                                "finish, cannot be put back; it is kept as %s.",
                                shown.c_str(), hidden.c_str()));
                break;
        }
    }
}

class DirectorySource final : public Source {
public:
    explicit DirectorySource(const std::string& scan_dir) : scan_dir_(scan_dir) {}
    // A sweep's unit: the directory listed by the walk, examined on the unit's thread.
    explicit DirectorySource(DirectoryUnit& unit) : scan_dir_(unit.path), unit_(&unit) {}
    ~DirectorySource() override {
        pipeline_.reset();  // its workers use the listing's directory
        if (listed_) (void)platform().close(listing_.handle);
    }

    // With workers, the directory is listed while the databases are loaded and the
    // matcher is built; what the listing found is looked at where it is made otherwise.
    void prepare() override {
        if (unit_) return;  // a sweep runs its units side by side instead
        plan_ = plan_scan_workers();
        listing_early_ = plan_.workers >= 2 && early_.start(scan_dir_);
    }

    std::string processing_line() const override {
        if (scan_dir_.empty()) return "   Processing current directory for BBS ads...\n";
        return format_text("   Processing '%s' for BBS ads...\n", upper_case(scan_dir_).c_str());
    }

    int list(ScanState& scan) override {
        int listed = unit_            ? take_unit_listing()
                     : listing_early_ ? early_.take(listing_)
                                      : platform().open_directory(scan_dir_, listing_);
        // A directory that cannot be read is no empty upload: what it holds passes unseen.
        if (listed != 0) {
            report_unreadable_directory();
            return EXIT_DIRECTORY_UNREADABLE;
        }
        listed_ = true;
        // A dry run changes nothing, not even what a killed run left.
        if (!scan.sweep || !scan.sweep->dry_run) finish_interrupted_removals(scan, listing_);
        keywords_ = start_keyword_test(scan.rules.matcher);
        examiner_ = {{&scan.rules, &keywords_, scan.buffer}, listing_.handle, &scan.own_files};
        if (unit_) examiner_.archive_test = unit_->archive_test;
        start_workers(scan);
        return 0;
    }

    std::size_t candidates() const override { return listing_.entries.size(); }

    Examination examine(ScanState&, std::size_t i) override {
        std::optional<Examination> x;
        if (pipeline_) x = pipeline_->take(i);
        if (!x) x = examine_listed_file(examiner_, listing_.entries[i]);
        if (x->archive) unit_->archives.push_back(listing_.entries[i]);
        return *x;
    }

    std::string shown_name(std::size_t i) const override {
        return printable_name(listing_.entries[i].name);
    }
    std::string listed_name(std::size_t i) const override {
        return list_file_name(listing_.entries[i].name);
    }

    int store_copy(std::size_t i, const Examination& x, const std::string& copy_path,
                   std::span<std::byte> buffer) override {
        return copy_with_timestamp(path_of(i), x.examined, copy_path, buffer);
    }

    std::string dispose(std::size_t i, const Examination& x, const std::string& shown) override {
        return delete_examined(path_of(i), x.examined, shown);
    }

    ReportPlace report_place(std::size_t i) const override { return {path_of(i).text, {}}; }
    std::string report_path() const override { return scan_dir_.empty() ? "." : scan_dir_; }

    int refuse(ScanState&, std::size_t, const Examination&) override {
        return EXIT_FILE_OPEN_FAILED;  // a directory's candidate never refuses the scan
    }

    void stop() override { pipeline_.reset(); }

    int no_memory(ScanState&) override {
        console_write("ERROR: Unable to allocate heap memory for the directory scan.\n");
        return EXIT_NO_MEMORY;
    }

private:
    HostPath path_of(std::size_t i) const { return entry_path(listing_, listing_.entries[i]); }

    int take_unit_listing() {
        if (!unit_->listed) return -1;
        listing_ = std::move(unit_->listing);
        unit_->listed = false;
        return 0;
    }

    void report_unreadable_directory() const {
        if (scan_dir_.empty()) {
            console_write("ERROR: Unable to read the current directory.\n");
        } else {
            console_print("ERROR: Unable to read directory '%s'.\n", upper_case(scan_dir_).c_str());
        }
    }

    // On the heap, where its cache-line alignment holds in every build (the stack frames
    // of a sanitized build need not keep it); without its memory, no workers.
    void start_workers(const ScanState& scan) {
        if (unit_) return;
        std::size_t workers = scan_workers_for(plan_, listing_.entries.size());
        if (workers == 0) return;
        pipeline_.reset(new (std::nothrow) ExaminationPipeline);
        if (pipeline_ &&
            !pipeline_->start(listing_, scan.rules, scan.own_files, workers, scan.buffer.size()))
            pipeline_.reset();
    }

    std::string scan_dir_;
    WorkerPlan plan_;
    EarlyListing early_;
    bool listing_early_ = false;
    DirectoryListing listing_;
    bool listed_ = false;
    KeywordTest keywords_;
    DirectoryExaminer examiner_;
    std::unique_ptr<ExaminationPipeline> pipeline_;
    DirectoryUnit* unit_ = nullptr;
};

}  // namespace

std::unique_ptr<Source> directory_unit_source(DirectoryUnit& unit) {
    return std::make_unique<DirectorySource>(unit);
}

int scan_for_ads(const std::string& scan_dir, const std::string& list_path,
                 std::span<std::byte> buffer) {
    DirectorySource source(scan_dir);
    return scan_source(source, list_path, buffer);
}
