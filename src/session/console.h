// Console output and the session log. Everything the program shows goes to standard
// output through here; report_line also writes its line to the session log when one is
// open. The session stamp (date and time of the run's start) lives here as well.
#pragma once

#include <string>
#include <string_view>

#include "platform/format_check.h"

struct Stream;

// The open session log, or nullptr when no log is configured.
extern Stream* session_log;
extern std::string session_date_text;  // "mm-dd-yy"
extern std::string session_time_text;  // "hh:mm"

// printf-style formatting into a string; the program's one formatter.
std::string format_text(const char* format, ...) NIXBILL_PRINTF_FORMAT(1, 2);

void console_write(std::string_view text);
void console_print(const char* format, ...) NIXBILL_PRINTF_FORMAT(1, 2);
void console_flush();
// The last error message written to the console since the last call (or the start),
// without its indentation and line end; empty for none.
std::string take_error_message();

// The text followed by a line end, to the console and, when open, to the session log.
void report_line(std::string_view text);
// A log-only line, written only when a session log is open.
void log_write(std::string_view text);

void take_session_stamp();
// Opens the log (three attempts, a second apart) and writes the session header; does
// nothing for an empty path, and ends the run with EXIT_LOG_OPEN_FAILED when the log
// cannot be had.
void open_session_log(const std::string& log_file);

// The version number with its code page 437 suffix, as the console shows it.
std::string version_text();
