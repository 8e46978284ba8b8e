/*
 * Receives the sweep's events and turns them into counts, result and error lines, report objects,
 * log sections and progress. Log sections and result lines are gathered in memory and written in
 * batches, so finish() has to come after the last event to write what is left. Every result or
 * error line first removes the progress line from the screen. Failures are remembered rather than
 * thrown: those of the log and the units decide the exit status, those of standard output come
 * back from finish().
 */
#include "sweep/sweep_output.h"

#include "config/configuration.h"
#include "platform/dos_path.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"
#include "session/report_file.h"

namespace {

constexpr const char* TOOL = "nixbill-sweep";
// The bar is redrawn at most this often; without a terminal a line comes this often.
constexpr std::int64_t BAR_REDRAW_MS = 200;
constexpr std::int64_t PROGRESS_LINE_MS = 5000;
constexpr int BAR_WIDTH = 24;
// A live run holds the log for as long as it scans; the sweep waits for it longer than
// a run would (three attempts), since what it has to write is done already.
constexpr int LOG_ATTEMPTS = 60;
constexpr int LOG_RETRY_WAIT_MS = 1000;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;
// The units' sections of the log go in one hold at most this often (or once this many
// bytes wait): a hold for every unit, back to back, would keep the log held a good part
// of the time on a fast sweep, and a live run that tried at those moments would fail.
constexpr std::int64_t LOG_BATCH_MS = 250;
constexpr std::size_t LOG_BATCH_BYTES = 64 * 1024;

// Hours appear only from 3600 seconds on: 3725 gives "1:02:05", 125 gives "2:05".
std::string minutes_and_seconds(std::int64_t seconds) {
    if (seconds >= 3600)
        return format_text("%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                           static_cast<long long>(seconds / 60 % 60),
                           static_cast<long long>(seconds % 60));
    return format_text("%lld:%02lld", static_cast<long long>(seconds / 60),
                       static_cast<long long>(seconds % 60));
}

std::string match_of(const ReportRecord& r) {
    // Keyword sets are numbered from 0 in the record and from 1 for a person.
    if (r.kind == MATCH_FINGERPRINT) return "fingerprint";
    return format_text("keyword set %d", r.set + 1);
}

// Where a record is, for a person: the path, and a member's name after it.
std::string place_of(const ReportRecord& r) {
    std::string place = printable_name(r.place.path);
    if (r.place.member) place += ": " + printable_name(*r.place.member);
    return place;
}

}  // namespace

// Starting shown_ms_ at the start time holds the first progress back for one full interval. It is
// copied from start_ms_, which must therefore stay declared before it in the class.
SweepOutput::SweepOutput(bool dry_run, bool report_all, ProgressForm progress)
    : dry_run_(dry_run),
      report_all_(report_all),
      progress_(progress),
      start_ms_(platform().monotonic_ms()),
      shown_ms_(start_ms_) {}

double SweepOutput::elapsed_seconds() const {
    return static_cast<double>(platform().monotonic_ms() - start_ms_) / 1000.0;
}

void SweepOutput::directory_walked() {
    ++counts_.walked;
    // Batches are also checked for age here and in waiting(), so that sections do not stay in
    // memory while no further unit comes to push them out.
    if (!pending_log_.empty() && platform().monotonic_ms() - log_written_ms_ >= LOG_BATCH_MS)
        (void)flush_log();
    show_progress(false);
}

void SweepOutput::unit_examined(bool archive, const UnitOutcome& outcome) {
    if (archive) {
        ++counts_.archives;
        // Members count twice on purpose of the totals: an archive with 12 checked adds 12 here
        // and 12 to files_checked, a directory with 12 files only the latter.
        counts_.members += static_cast<std::uint64_t>(outcome.files_checked);
    } else {
        ++counts_.directories;
    }
    counts_.files_checked += static_cast<std::uint64_t>(outcome.files_checked);
    counts_.ads_found += static_cast<std::uint64_t>(outcome.ads_found);
    if (outcome.code >= FIRST_FAILURE_CODE) counts_.failed = true;
    if (!dry_run_ && !settings.log_file.empty()) {
        take_session_stamp();
        pending_log_ += log_text(session_header());
        pending_log_ += outcome.capture.log;
        if (pending_log_.size() >= LOG_BATCH_BYTES) (void)flush_log();
    }
    show_progress(false);
}

void SweepOutput::record(const ReportRecord& r) {
    bool noted = r.verdict == ReportVerdict::AD || r.verdict == ReportVerdict::ERROR;
    if (r.verdict == ReportVerdict::AD)
        result_line(place_of(r) + ": " + match_of(r) + ", " + r.action.value_or(""));
    // A record adds at most one error: a message counts whatever the verdict, so an ad with a
    // message is both a result line and an error. An ERROR without a message is counted but prints
    // nothing.
    if (r.message) {
        ++counts_.errors;
        error_line(std::string(TOOL) + ": " + place_of(r) + ": " + *r.message);
    } else if (r.verdict == ReportVerdict::ERROR) {
        ++counts_.errors;
    }
    if (report_is_open() && (noted || report_all_)) report_write(report_object(r));
}

void SweepOutput::waiting() {
    if (!pending_log_.empty() && platform().monotonic_ms() - log_written_ms_ >= LOG_BATCH_MS)
        (void)flush_log();
    show_progress(false);
}

// Failure outranks findings: a dry run with three ads and one error gives 2, not 1. Ask after
// finish(), whose last log flush can still set `failed`.
int SweepOutput::exit_status() const {
    if (counts_.failed || counts_.errors != 0) return 2;
    return dry_run_ && counts_.ads_found != 0 ? 1 : 0;
}

// Unlike unit_examined, this tests neither for a dry run nor for an empty log_file, so the caller
// has to. Sections already waiting go in first, which keeps the log in order.
bool SweepOutput::write_log_section(std::string_view lines) {
    take_session_stamp();
    pending_log_ += log_text(session_header());
    pending_log_ += lines;
    return flush_log();
}

bool SweepOutput::flush_log() {
    if (pending_log_.empty()) return true;
    log_written_ms_ = platform().monotonic_ms();
    Stream* log = nullptr;
    for (int attempt = 0; attempt < LOG_ATTEMPTS && !log; ++attempt) {
        log = open_stream(settings.log_file, "at", Sharing::DENY_WRITE);
        if (log) break;
        // Waiting gives no permission.
        if (platform().last_error() == PlatformError::DENIED) break;
        waiting();
        platform().wait_ms(LOG_RETRY_WAIT_MS);
    }
    std::string lines;
    // The sections are taken out whether or not the log was opened; a failure loses them, and a
    // later flush begins with new ones.
    lines.swap(pending_log_);
    if (!log) {
        error_line(std::string(TOOL) + ": " + printable_name(settings.log_file) +
                   ": the session log cannot be opened and locked; lines are missing from it");
        counts_.failed = true;
        return false;
    }
    bool written = stream_write(log, lines);
    // The close comes first in the test so that the stream is closed even after a failed write;
    // buffered lines may also fail only at the close.
    if (close_stream(log) == 0 && written) return true;
    error_line(std::string(TOOL) + ": " + printable_name(settings.log_file) +
               ": the session log could not be written whole");
    counts_.failed = true;
    return false;
}

void SweepOutput::result_line(std::string_view line) {
    clear_progress();
    output_ += console_text(line);
    output_ += '\n';
    // With a bar each line is written at once, since the bar is redrawn below it; otherwise lines
    // wait for 64 KiB, an error line or finish().
    if (output_.size() >= OUTPUT_BUFFER_SIZE || progress_ == ProgressForm::BAR) {
        if (platform().console_write(output_) != static_cast<long>(output_.size()))
            output_failed_ = true;
        output_.clear();
    }
}

void SweepOutput::error_line(std::string_view line) {
    clear_progress();
    // Waiting results go out before the error, so that the two streams keep the order of the
    // events where they share a screen.
    if (!output_.empty()) {
        if (platform().console_write(output_) != static_cast<long>(output_.size()))
            output_failed_ = true;
        output_.clear();
    }
    (void)platform().error_write(console_text(std::string(line) + "\n"));
}

// The log goes first because its flush may itself print errors or progress, which the steps after
// it then clean up.
bool SweepOutput::finish() {
    (void)flush_log();
    clear_progress();
    if (!output_.empty() && platform().console_write(output_) != static_cast<long>(output_.size()))
        output_failed_ = true;
    output_.clear();
    return !output_failed_;
}

std::string SweepOutput::progress_text() const {
    std::int64_t elapsed_ms = platform().monotonic_ms() - start_ms_;
    std::int64_t seconds = elapsed_ms / 1000;
    // Read once, so that the bar, the total and the time left agree even if the counting thread
    // stores its number meanwhile. Zero means not known yet.
    std::uint64_t total = total_directories.load();
    auto rate = static_cast<long long>(elapsed_ms > 0 ? static_cast<double>(counts_.files_checked) *
                                                            1000.0 / static_cast<double>(elapsed_ms)
                                                      : 0.0);
    std::string left;
    // No estimate without a total, before the first directory, or when the walk has passed the
    // count. With 250 of 1000 directories after 60 seconds, done is 0.25 and 60 * 0.75 / 0.25
    // leaves 180 seconds, "3:00".
    if (total != 0 && counts_.walked != 0 && counts_.walked <= total) {
        double done = static_cast<double>(counts_.walked) / static_cast<double>(total);
        auto remaining =
            static_cast<std::int64_t>(static_cast<double>(seconds) * (1 - done) / done);
        left = minutes_and_seconds(remaining);
    }
    auto walked = static_cast<unsigned long long>(counts_.walked);
    auto files = static_cast<unsigned long long>(counts_.files_checked);
    auto ads = static_cast<unsigned long long>(counts_.ads_found);
    std::string of_total =
        total != 0 ? format_text("/%llu", static_cast<unsigned long long>(total)) : "";
    if (progress_ == ProgressForm::LINES) {
        return format_text(
            "%s: %llu%s directories, %llu files, %llu ads, %lld files/s, %s elapsed%s", TOOL,
            walked, of_total.c_str(), files, ads, rate, minutes_and_seconds(seconds).c_str(),
            left.empty() ? "" : (", about " + left + " left").c_str());
    }
    std::string bar = "[";
    // 500 of 1000 directories fill 12 of the 24 places. The cap at the total keeps BAR_WIDTH -
    // filled from going negative, which as a size would be huge.
    int filled =
        total != 0
            ? static_cast<int>(BAR_WIDTH * std::min<std::uint64_t>(counts_.walked, total) / total)
            : 0;
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), total != 0 ? '.' : '?');
    bar += "]";
    return format_text("%s %llu%s dirs  %llu files  %llu ads  %lld files/s  %s%s", bar.c_str(),
                       walked, of_total.c_str(), files, ads, rate,
                       minutes_and_seconds(seconds).c_str(),
                       left.empty() ? "" : ("  ETA " + left).c_str());
}

void SweepOutput::show_progress(bool now) {
    if (progress_ == ProgressForm::NONE) return;
    std::int64_t ms = platform().monotonic_ms();
    std::int64_t every = progress_ == ProgressForm::BAR ? BAR_REDRAW_MS : PROGRESS_LINE_MS;
    if (!now && ms - shown_ms_ < every) return;
    shown_ms_ = ms;
    std::string text = progress_text();
    if (progress_ == ProgressForm::LINES) {
        (void)platform().error_write(text + "\n");
        return;
    }
    (void)platform().error_write("\r" + text + "\x1b[K");
    // Set for the bar alone: it stays on an unfinished line that must be erased before other text,
    // while the LINES form ends its own.
    progress_on_screen_ = true;
}

void SweepOutput::clear_progress() {
    if (!progress_on_screen_) return;
    (void)platform().error_write("\r\x1b[K");
    progress_on_screen_ = false;
}
