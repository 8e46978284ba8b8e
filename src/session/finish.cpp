#include "session/finish.h"

#include <cstdlib>

#include "platform/platform.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"
#include "session/report_file.h"

std::int64_t run_start_time = 0;

namespace {

constexpr unsigned BEEP_DIVISOR = 1000;  // about 1193 Hz
constexpr int BEEP_TICKS = 6;            // about a third of a second

}  // namespace

void error_beep() {
    platform().speaker_tone(BEEP_DIVISOR, BEEP_TICKS);
}

void finish_run(int code) {
    // An operation that found a file it could not close whole returns the code and
    // leaves the message to this one place, which prints it once.
    if (close_all_files() != 0) code = EXIT_CLOSE_FAILED;
    // The report's last object says the code that the run ends with.
    code = close_report_files(code);
    if (code == EXIT_CLOSE_FAILED)
        console_write("\nERROR: Could not close all open files; potential data loss.\n");
    session_log = nullptr;
    std::int32_t elapsed =
        static_cast<std::int32_t>(platform().calendar_seconds() - run_start_time);
    console_print("\nNIXBILL %s\n", version_text().c_str());
    console_write(code >= EXIT_USAGE ? "NIXBILL ran un" : "NIXBILL ran ");
    console_print("successfully.  Elapsed time: %ld sec.  Exit code: %d\n",
                  static_cast<long>(elapsed), code);
    console_flush();
    if (code >= FIRST_FAILURE_CODE) error_beep();
    platform().exit_process(code);
    // Not reached: exit_process ends the process; the compiler cannot see that through
    // the virtual call.
    // cppcheck-suppress unreachableCode
    std::abort();
}
