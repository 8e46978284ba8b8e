/*
 * Runs one sweep from its arguments to the exit status. run_sweep answers help and version at once
 * and leaves the rest to sweep, which reads the configuration and the rules, plans the walk, opens
 * the log and the report, lets run_sweep_engine examine the trees and then writes the totals. The
 * files the program itself uses gather in own_files on the way and reach the workers through
 * SweepShare. A failure during this preparation stops the run with SWEEP_FAILED; after the engine,
 * a failed output only changes the status. The report is closed last, because its last object
 * carries the exit code.
 */
#include "sweep/sweep.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <thread>

#include "config/configuration.h"
#include "detect/disposal.h"
#include "detect/scan_state.h"
#include "platform/dos_path.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"
#include "session/finish.h"
#include "session/report_file.h"
#include "sweep/sweep_engine.h"
#include "sweep/sweep_options.h"
#include "sweep/sweep_output.h"

namespace {

constexpr const char* TOOL = "nixbill-sweep";

void tool_error(const std::string& message) {
    (void)platform().error_write(console_text(std::string(TOOL) + ": " + message + "\n"));
}

// The status is settled by the time this is called, so a close that fails here does not change it.
[[noreturn]] void end(int status) {
    (void)close_all_files();
    platform().exit_process(status);
    // cppcheck-suppress unreachableCode
    std::abort();
}

[[noreturn]] void usage_error(const std::string& message) {
    tool_error(message);
    tool_error("try 'nixbill-sweep --help'");
    end(SWEEP_FAILED);
}

// The configuration reader returns codes; what each means, for the message.
std::string configuration_problem(int code) {
    switch (code) {
        case EXIT_CONFIG_NOT_FOUND:
            return "cannot be opened";
        case EXIT_TOO_MANY_KEYWORDS:
            return "excessive number of keywords in keyword set";
        case EXIT_TOO_FEW_KEYWORDS:
            return "insufficient number of keywords in keyword set";
        case EXIT_TOO_MANY_SETS:
            return "excessive number of keywords sets";
        case EXIT_SET_LINE_TOO_LONG:
            return format_text("keyword set line too long (> %d char)", MAX_SET_LINE);
        case EXIT_BAD_KEYWORD_SETTING:
            return "invalid " + refused_setting().key + " line: " + refused_setting().reason;
        default:
            break;
    }
    // Any code without a case above ends up here, so a new code of the reader needs its own case
    // or it is reported as a lack of memory.
    return "out of memory";
}

// The rules, loaded once: a database's message (printed as a run prints it) is taken
// from the console and said on standard error.
void load_sweep_rules(ExaminationRules& rules, std::vector<FileId>& own_files) {
    ConsoleCapture capture;
    // An error message left from earlier is thrown away before the load, so that the one taken
    // afterwards is the load's own. The capture is a local object and has to be detached again
    // before this function returns.
    capture_console(&capture);
    (void)take_error_message();
    int code = load_rules(rules, own_files);
    capture_console(nullptr);
    if (code == 0) return;
    std::string message = take_error_message();
    tool_error(message.empty() ? format_text("the databases cannot be loaded (%d)", code)
                               : message);
    end(SWEEP_FAILED);
}

// The storage directory, whose copies are ads, is never walked; a dry run stores nothing.
void prepare_storage(SweepShare& share, SweepPlan& plan, bool dry_run) {
    if (settings.storage_dir.empty()) return;
    std::string prefix = storage_prefix(settings.storage_dir);
    SplitPath parts = split_path(prefix);
    std::string directory = parts.drive + parts.directory;
    // A prefix without drive and directory stores into the current directory, hence the ".". A dry
    // run needs the identity too, since its walk must pass by the stored copies just the same;
    // only the numbering below is left out.
    plan.storage_known =
        platform().path_identity(directory.empty() ? "." : directory, plan.storage_directory) == 0;
    if (dry_run) return;
    share.storage.prefix = prefix;
    share.storage.number = highest_storage_number(prefix);
}

// The report is one of the sweep's own files, and none of the others may be it.
void open_sweep_report(const std::string& path, std::vector<FileId>& own_files) {
    std::string failed;
    std::string paths[] = {path};
    FileId id;
    // Compared by identity and not by name, so that another spelling of the path or a link to the
    // log is caught as well. A report that does not exist yet has no identity and cannot be one of
    // the own files.
    bool own = platform().path_identity(path, id) == 0 &&
               std::find(own_files.begin(), own_files.end(), id) != own_files.end();
    if (own || open_report_files(paths, failed) != 0) {
        tool_error(printable_name(path) + ": the report cannot be opened");
        end(SWEEP_FAILED);
    }
    // From here on the report counts as an own file itself, so the sweep does not examine what it
    // is writing.
    for (const FileId& f : report_file_ids())
        own_files.push_back(f);
}

std::string sweeping_lines(const SweepOptions& options) {
    // Only a sweep split into shards names its part: shard 2 of 5 adds " (part 2 of 5)" to each
    // tree's line.
    std::string part = options.shards > 1
                           ? format_text(" (part %u of %u)", options.shard, options.shards)
                           : std::string();
    std::string lines;
    for (const std::string& tree : options.trees)
        lines += format_text("   Sweeping '%s' for BBS ads%s...\n", upper_case(tree).c_str(),
                             part.c_str());
    return log_text(lines);
}

// The log's first section says what is swept; a log that cannot be had ends the sweep
// before anything is changed, as it ends a run.
void start_log(const SweepOptions& options, SweepOutput& output, std::vector<FileId>& own_files) {
    if (options.list || settings.log_file.empty()) return;
    if (!output.write_log_section(sweeping_lines(options))) end(SWEEP_FAILED);
    // The identity is asked for after the first section has been written, so that a log created by
    // that write is found too.
    FileId id;
    if (platform().path_identity(settings.log_file, id) == 0) own_files.push_back(id);
}

// Starts with a comma and has no closing brace, because close_report_files puts it between
// `ads_found` and `exit_code` as it stands.
std::string summary_fields(const SweepCounts& c, const SweepShare& share,
                           const SweepOptions& options, double seconds) {
    return format_text(
        ",\"directories\":%llu,\"archives\":%llu,\"members\":%llu,\"errors\":%llu,"
        "\"copies_stored\":%d,\"copies_skipped\":%d,\"seconds\":%.3f,\"shard\":\"%u/%u\"",
        static_cast<unsigned long long>(c.directories), static_cast<unsigned long long>(c.archives),
        static_cast<unsigned long long>(c.members), static_cast<unsigned long long>(c.errors),
        share.prints.made, share.prints.skipped, seconds, options.shard, options.shards);
}

std::string totals_line(const SweepCounts& c, double seconds) {
    return format_text(
        "%llu directories, %llu archives (%llu members): %llu files checked, %llu BBS ads found, "
        "%llu errors, %.1f s",
        static_cast<unsigned long long>(c.directories), static_cast<unsigned long long>(c.archives),
        static_cast<unsigned long long>(c.members),
        static_cast<unsigned long long>(c.files_checked),
        static_cast<unsigned long long>(c.ads_found), static_cast<unsigned long long>(c.errors),
        seconds);
}

ProgressForm progress_form(const SweepOptions& options) {
    if (options.quiet) return ProgressForm::NONE;
    return platform().error_is_terminal() ? ProgressForm::BAR : ProgressForm::LINES;
}

int sweep(const SweepOptions& options) {
    // The stamp's local time reads the time zone once, here, before workers convert the
    // stamps of archives' members to local time side by side.
    take_session_stamp();
    // Has to come before the steps below: the storage, the log and the own files are all taken
    // from the settings.
    int code = read_configuration(options.config);
    if (code != 0) {
        tool_error(printable_name(options.config) + ": " + configuration_problem(code));
        return SWEEP_FAILED;
    }
    ExaminationRules rules;
    SweepShare share;
    share.rules = &rules;
    share.dry_run = options.list;
    std::vector<FileId> own_files = {settings.config_file};
    load_sweep_rules(rules, own_files);
    SweepPlan plan;
    plan.trees = options.trees;
    plan.shard = options.shard;
    plan.shards = options.shards;
    // Zero jobs stands for one worker per processor.
    plan.jobs = options.jobs != 0 ? options.jobs : platform().processor_count();
    plan.cross_file_systems = options.cross_file_systems;
    prepare_storage(share, plan, options.list);

    SweepOutput output(options.list, options.report_all, progress_form(options));
    start_log(options, output, own_files);
    if (!options.report.empty()) open_sweep_report(options.report, own_files);
    for (const FileId& console : platform().console_files())
        own_files.push_back(console);
    // Handed over only now, when the rules' files, the log, the report and the console files have
    // all been added. The workers read this list while they run, so it must be complete before the
    // engine starts.
    share.own_files = own_files;

    std::atomic<bool> counted{false};
    std::thread counter;
    // The count walks the trees beside the engine, only to give the progress display a total. It
    // uses `plan`, `output` and `counted` by reference, so it must be joined before they go out of
    // scope.
    if (progress_form(options) != ProgressForm::NONE)
        counter = std::thread([&] { output.total_directories = count_directories(plan, counted); });
    run_sweep_engine(plan, share, output);
    // With the engine done the total has no more use. count_tree looks at the flag on entering
    // each directory, so the join waits for at most the step in hand and not for the rest of the
    // walk.
    counted = true;
    if (counter.joinable()) counter.join();

    const SweepCounts& c = output.counts();
    // Taken once, so that the totals line and the report give the same time.
    double seconds = output.elapsed_seconds();
    if (!options.list && !settings.log_file.empty()) {
        std::string end_lines = format_text(
            "   Swept %llu directories and %llu archives.\n"
            "   Total files checked:  %llu  BBS ads found:  %llu\n",
            static_cast<unsigned long long>(c.directories),
            static_cast<unsigned long long>(c.archives),
            static_cast<unsigned long long>(c.files_checked),
            static_cast<unsigned long long>(c.ads_found));
        (void)output.write_log_section(log_text(end_lines));
    }
    output.result_line(totals_line(c, seconds));
    int status = output.exit_status();
    // Checked before the report is closed, so that a failed standard output also shows in the exit
    // code of the report's last object.
    if (!output.finish()) {
        tool_error("standard output cannot be written");
        status = SWEEP_FAILED;
    }
    // The report's counters have 32 bits, so larger counts stop at the limit: 3,000,000,000 files
    // are noted as 2,147,483,647, while the totals line prints the full number.
    report_note_totals(
        static_cast<std::int32_t>(std::min<std::uint64_t>(c.files_checked, INT32_MAX)),
        static_cast<std::int32_t>(std::min<std::uint64_t>(c.ads_found, INT32_MAX)));
    report_note_summary(summary_fields(c, share, options, seconds));
    // The code comes back unchanged when all lines were written and also when no report is open; a
    // different one means that a line was lost or a close failed.
    if (close_report_files(status) != status) {
        tool_error(printable_name(options.report) + ": the report could not be written whole");
        status = SWEEP_FAILED;
    }
    return status;
}

}  // namespace

void run_sweep(const std::vector<std::string>& args) {
    Platform& os = platform();
    os.prepare_process();
    // Set before the report is opened, since the run's id is made from this time.
    run_start_time = os.calendar_seconds();
    SweepOptions options;
    std::string problem = read_sweep_options(args, options);
    if (!problem.empty()) usage_error(problem);
    if (options.help) {
        (void)os.console_write(console_text(SWEEP_HELP_TEXT));
        end(SWEEP_OK);
    }
    if (options.version) {
        (void)os.console_write(
            console_text(format_text("nixbill-sweep %s\n", version_text().c_str())));
        end(SWEEP_OK);
    }
    int status = SWEEP_FAILED;
    try {
        status = sweep(options);
    } catch (const std::bad_alloc&) {
        // By now the new handler has given back a block of the reserve, if one was left, which
        // leaves room to build this message.
        tool_error("out of memory");
        status = SWEEP_FAILED;
    }
    end(status);
}

// Writes a plain literal instead of calling tool_error, which would build its message in strings
// on a heap that has nothing left. No options have been read and no files opened at this point, so
// the process is ended directly.
void run_sweep_without_memory() {
    Platform& os = platform();
    os.prepare_process();
    (void)os.error_write("nixbill-sweep: out of memory\n");
    os.exit_process(SWEEP_FAILED);
    // cppcheck-suppress unreachableCode
    std::abort();
}
