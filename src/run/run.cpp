#include "run/run.h"

#include <new>

#include "adsdb/database_update.h"
#include "archive/upload_scan.h"
#include "config/configuration.h"
#include "detect/examination_limits.h"
#include "detect/scan.h"
#include "platform/dos_path.h"
#include "platform/platform.h"
#include "run/options.h"
#include "session/console.h"
#include "session/disk_buffer.h"
#include "session/exit_codes.h"
#include "session/finish.h"

namespace {

constexpr const char* CONFIG_ENVIRONMENT = "NIXBILL_CFG";

// The configuration reader returns codes only; their messages belong to the run.
void print_configuration_message(int code, const RunOptions& options) {
    switch (code) {
        case EXIT_CONFIG_NOT_FOUND:
            console_print("ERROR: Configuration file '%s' not found.\n",
                          upper_case(options.config_path.value_or("")).c_str());
            // Without a path the quotes are empty: the line below says where one is named.
            if (!options.config_path)
                console_write("       Neither -C nor NIXBILL_CFG names a configuration file.\n");
            break;
        case EXIT_TOO_MANY_KEYWORDS:
            console_write("ERROR: Excessive number of keywords in keyword set.\n");
            break;
        case EXIT_TOO_FEW_KEYWORDS:
            console_write("ERROR: Insufficient number of keywords in keyword set.\n");
            break;
        case EXIT_TOO_MANY_SETS:
            console_write("ERROR: Excessive number of keywords sets.\n");
            break;
        case EXIT_SET_LINE_TOO_LONG:
            console_print("ERROR: Keyword set line too long (> %d char).\n", MAX_SET_LINE);
            break;
        case EXIT_BAD_KEYWORD_SETTING:
            console_print("ERROR: Invalid %s line in configuration file: %s.\n",
                          refused_setting().key.c_str(), refused_setting().reason.c_str());
            break;
        case EXIT_NO_MEMORY:
            console_write("ERROR: Unable to allocate keyword storage memory.\n");
            break;
        default:
            break;
    }
}

// The conventions of a Unix tool, as a first argument: they print and end at once,
// touching no file.
void answer_help_or_version(const std::vector<std::string>& args) {
    if (args.empty()) return;
    if (args[0] == "--help") {
        console_write(USAGE_TEXT);
        console_write("\n");
    } else if (args[0] == "--version") {
        console_print("nixbill %s\n", version_text().c_str());
    } else {
        return;
    }
    console_flush();
    platform().exit_process(EXIT_OK);
}

int run_operation(const RunOptions& options, std::span<std::byte> buffer) {
    if (options.operand_path)
        return update_database(settings.ads_db, *options.operand_path, options.add_mode, buffer);
    if (options.archive_path) return scan_upload(*options.archive_path, options.list_path, buffer);
    return scan_for_ads(options.scan_dir, options.list_path, buffer);
}

constexpr const char* HEAP_MESSAGE = "ERROR: Unable to allocate heap memory.\n";

bool banner_printed = false;

void print_banner() {
    banner_printed = true;
    console_print("\nNIXBILL - BBS Ads Detection and Removal System - Version %s\n\n",
                  version_text().c_str());
}

[[noreturn]] void run_sequence(const std::vector<std::string>& args) {
    platform().prepare_process();
    answer_help_or_version(args);
    run_start_time = platform().calendar_seconds();
    RunOptions options;
    options.config_path = platform().environment(CONFIG_ENVIRONMENT);
    take_session_stamp();
    print_banner();

    if (usage_requested(args, options)) {
        console_write(USAGE_TEXT);
        console_write("\n");
        finish_run(EXIT_USAGE);
    }
    if (read_options(args, options) != 0) {
        console_write("ERROR: Unknown command line parameter.\n");
        finish_run(EXIT_UNKNOWN_PARAMETER);
    }

    int code = EXIT_CONFIG_NOT_FOUND;
    try {
        if (options.config_path) code = read_configuration(*options.config_path);
    } catch (const std::bad_alloc&) {
        // The settings and the exclusion patterns grow with the file; memory that runs
        // out for them is the keyword storage's failure.
        code = EXIT_NO_MEMORY;
    }
    if (code != 0) {
        print_configuration_message(code, options);
        finish_run(code);
    }

    // The one buffer of the run, for every read of a file's bytes: the largest
    // candidate of a scan and one byte more.
    static DiskBuffer disk_buffer;
    if (!disk_buffer.allocate(EXAMINATION_BUFFER_SIZE)) {
        console_print("ERROR: Unable to allocate %u bytes of memory for disk buffer.\n",
                      static_cast<unsigned>(EXAMINATION_BUFFER_SIZE));
        finish_run(EXIT_NO_MEMORY);
    }
    open_session_log(settings.log_file);

    // Paths go on as typed, so that a name spelled exactly so is found first; the
    // operations show them upper-cased.
    try {
        code = run_operation(options, disk_buffer.bytes());
    } catch (const std::bad_alloc&) {
        console_write(HEAP_MESSAGE);
        code = EXIT_NO_MEMORY;
    }
    finish_run(code);
}

}  // namespace

// Memory can run out before the configuration or the operation, whose own handlers say
// what it was for: the options, the environment, the session stamp, the log's header.
void run_nixbill(const std::vector<std::string>& args) {
    try {
        run_sequence(args);
    } catch (const std::bad_alloc&) {
        if (!banner_printed) print_banner();
        console_write(HEAP_MESSAGE);
        finish_run(EXIT_NO_MEMORY);
    }
}

void run_without_memory() {
    console_write_unbuffered();
    platform().prepare_process();
    run_start_time = platform().calendar_seconds();
    print_banner();
    console_write(HEAP_MESSAGE);
    finish_run(EXIT_NO_MEMORY);
}
