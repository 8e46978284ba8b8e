// The end of every run: all files closed, the exit report, the error tone for a failure,
// and the process exit with the run's code.
#pragma once

#include <cstdint>

// Calendar seconds at the start of the run, for the elapsed time of the exit report.
extern std::int64_t run_start_time;

[[noreturn]] void finish_run(int code);
void error_beep();
