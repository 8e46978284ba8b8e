// Console output and the session log. Everything the program shows goes to standard
// output through here; report_line also writes its line to the session log when one is
// open. The session stamp (date and time of the run's start) lives here as well.
// Texts come in UTF-8 and leave in the character set of where they go: the console's
// (UTF-8 when the console is, else code page 437), and the log's, code page 437; a
// character that code page 437 lacks is written as "?".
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

// A text as the console takes it, for writers that bypass console_write.
std::string console_text(std::string_view text);
// A text as the session log (a code page 437 file) takes it.
std::string log_text(std::string_view text);

void console_write(std::string_view text);
void console_print(const char* format, ...) NIXBILL_PRINTF_FORMAT(1, 2);
void console_flush();
// From now on every text goes out as it is written, never through the console's buffer:
// for a process without the memory even to throw an exception (which the buffer's
// growth might).
void console_write_unbuffered();
// The last error message written to the console since the last call (or the start),
// without its indentation and line end; empty for none.
std::string take_error_message();

// The text followed by a line end, to the console and, when open, to the session log.
void report_line(std::string_view text);

// What a thread prints while it scans one unit of a sweep, held back: nothing goes to the
// console, and what would go to the session log is kept in `log` (in the log's code page)
// for the sweep to write when it holds the log. The error messages are noted as ever
// (take_error_message), each thread its own.
struct ConsoleCapture {
    std::string log;
};
// Sends the calling thread's output to `capture` from now on; nullptr: to the console
// and the log again.
void capture_console(ConsoleCapture* capture);
// A log-only line, written only when a session log is open.
void log_write(std::string_view text);

void take_session_stamp();
// The log's header line of a session, with its line end, for the session stamp taken last.
std::string session_header();
// Opens the log (three attempts, a second apart) and writes the session header; does
// nothing for an empty path, and ends the run with EXIT_LOG_OPEN_FAILED when the log
// cannot be had. A log that another run holds gets the message of 111 alone; any other
// cause gets a reason line below it, and a permission denied ends the attempts at once.
void open_session_log(const std::string& log_file);

// The version number with its suffix, the code page 437 character 0xE1 (in UTF-8).
std::string version_text();
