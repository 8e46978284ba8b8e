#include "session/console.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "platform/dos_path.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "platform/text_encoding.h"
#include "session/exit_codes.h"
#include "session/finish.h"

Stream* session_log = nullptr;
std::string session_date_text;
std::string session_time_text;

namespace {

constexpr int LOG_OPEN_ATTEMPTS = 3;
constexpr int LOG_RETRY_WAIT_MS = 1000;
// The code page 437 characters of the program's own texts, in UTF-8 like every text
// inside it: the log's header gets the bytes 0xC3 and 0xC4, and a console in code page
// 437 the version suffix's 0xE1.
constexpr const char* BOX_TEE = "\u251C";
constexpr const char* BOX_LINE = "\u2500";
constexpr int HEADER_LINE_LENGTH = 46;
constexpr const char* VERSION_NUMBER = "0.93";
constexpr const char* VERSION_SUFFIX = "\u00DF";  // 0xE1, sharp s (and Greek beta)

// On a terminal, progress is flushed at most this often; otherwise only a full buffer
// or a line worth seeing at once (a detection, the end) is written out.
constexpr std::int64_t TERMINAL_FLUSH_MS = 40;
constexpr std::size_t CONSOLE_BUFFER_SIZE = 64 * 1024;
constexpr std::size_t CONSOLE_PRINT_ROOM = 1024;

std::string console_buffer;
std::int64_t last_flush_ms = 0;
bool console_unbuffered = false;

// The cause of a failed open of the log, said in a line below the message of 111, for
// every cause but the one that message was written for: another run holding the log. A
// failure whose real cause is hidden behind "open/lock" sends a sysop (and an upload
// hook, which retries) after a run that is not there. Null for a held log, whose message
// stays alone.
const char* log_failure_reason(PlatformError error) {
    switch (error) {
        case PlatformError::LOCKED:
            return nullptr;
        case PlatformError::DENIED:
            return "permission denied";
        case PlatformError::NOT_FOUND:
            return "its directory does not exist, or it is no file";
        case PlatformError::EXISTS:
            return "several files have its name in different cases";
        case PlatformError::NO_SPACE:
            return "no space left on the disk";
        case PlatformError::NONE:
        case PlatformError::FAILED:
            break;
    }
    return "input/output error";
}

// Each thread its own: the units of a sweep are scanned on several threads at once,
// and each one's report takes its own messages.
thread_local std::string last_error_message;
thread_local ConsoleCapture* console_capture = nullptr;

// An error message is a write that begins, after line ends and indentation, with
// "ERROR:"; the report takes the very text the console showed, whichever layer printed it.
void note_error_message(std::string_view text) {
    constexpr std::string_view MARK = "ERROR:";
    std::size_t start = text.find_first_not_of("\n ");
    if (start == std::string_view::npos || text.substr(start, MARK.size()) != MARK) return;
    std::size_t end = text.find('\n', start);
    last_error_message.assign(
        text.substr(start, end == std::string_view::npos ? end : end - start));
}

// Formats twice: the first pass only measures, on a copy because vsnprintf uses up the va_list it
// is given, and the second writes.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    // The extra byte takes the terminating NUL that vsnprintf writes, and pop_back drops it:
    // "0.93" measures 4, needs 5 and ends as 4.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();
    return text;
}

}  // namespace

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

void console_write_unbuffered() {
    console_flush();
    console_unbuffered = true;
}

void console_flush() {
    if (!console_buffer.empty()) platform().console_write(console_buffer);
    console_buffer.clear();
    // The clock restarts even when nothing was pending, so the next timed flush is a full interval
    // away.
    last_flush_ms = platform().monotonic_ms();
}

std::string console_text(std::string_view text) {
    return platform().console_is_utf8() ? text_in_utf8(text) : text_in_cp437(text);
}

std::string log_text(std::string_view text) {
    return text_in_cp437(text);
}

namespace {

// Out of memory: the text goes out at once, converted piece by piece on the stack.
void write_unbuffered(std::string_view text) {
    if (platform().console_is_utf8()) {
        platform().console_write(text);
        return;
    }
    char piece[256];
    for (std::size_t at = 0; at < text.size();)
        platform().console_write(std::string_view(piece, cp437_piece(text, at, piece)));
}

}  // namespace

void capture_console(ConsoleCapture* capture) {
    console_capture = capture;
}

void console_write(std::string_view text) {
    if (console_capture) {
        note_error_message(text);
        return;
    }
    if (console_unbuffered) {
        write_unbuffered(text);
        return;
    }
    try {
        note_error_message(text);
        if (platform().console_is_utf8()) {
            append_text_in_utf8(console_buffer, text);
        } else {
            append_text_in_cp437(console_buffer, text);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory, the text still goes out, unbuffered.
        console_flush();
        write_unbuffered(text);
        return;
    }
    if (console_buffer.size() >= CONSOLE_BUFFER_SIZE) {
        console_flush();
    } else if (platform().console_is_terminal() &&
               platform().monotonic_ms() - last_flush_ms >= TERMINAL_FLUSH_MS) {
        console_flush();
    }
}

std::string take_error_message() {
    std::string message;
    message.swap(last_error_message);
    return message;
}

// Formatted on the stack where the text fits, as every message and the exit report do:
// they are printed when the heap may be gone.
void console_print(const char* format, ...) {
    char text[CONSOLE_PRINT_ROOM];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
        console_write(std::string_view(text, static_cast<std::size_t>(length)));
    } else if (length > 0) {
        console_write(vformat(format, args));
    }
    va_end(args);
}

void report_line(std::string_view text) {
    if (console_capture) {
        note_error_message(text);
        console_capture->log += log_text(text);
        console_capture->log += '\n';
        return;
    }
    console_write(text);
    console_write("\n");
    if (platform().console_is_terminal()) console_flush();
    if (session_log) {
        std::string line = log_text(text);
        line += '\n';
        stream_write(session_log, line);  // a failed log write shows at close
    }
}

void log_write(std::string_view text) {
    if (console_capture) {
        console_capture->log += log_text(text);
        return;
    }
    if (session_log) stream_write(session_log, log_text(text));
}

void take_session_stamp() {
    DosDateTime now = platform().current_date_time();
    session_date_text = format_text("%02d-%02d-%02d", now.month, now.day, now.year % 100);
    session_time_text = format_text("%02d:%02d", now.hour, now.minute);
}

void open_session_log(const std::string& log_file) {
    if (log_file.empty()) return;
    PlatformError failure = PlatformError::NONE;
    for (int attempt = 0; attempt < LOG_OPEN_ATTEMPTS && !session_log; ++attempt) {
        session_log = open_stream(log_file, "at", Sharing::DENY_WRITE);
        if (!session_log) {
            failure = platform().last_error();
            // Waiting gives no permission: the run says so at once. Every other cause
            // keeps the attempts and waits, which a log held by another run needs.
            if (failure == PlatformError::DENIED) break;
            console_flush();
            platform().wait_ms(LOG_RETRY_WAIT_MS);
        }
    }
    if (!session_log) {
        console_print("ERROR: Unable to open/lock log file '%s'.\n", upper_case(log_file).c_str());
        if (const char* reason = log_failure_reason(failure))
            console_print("       The log file cannot be created or written: %s.\n", reason);
        finish_run(EXIT_LOG_OPEN_FAILED);
    }
    stream_write(session_log, log_text(session_header()));
}

std::string session_header() {
    std::string header = format_text("NIXBILL Session: %8s %5s ", session_date_text.c_str(),
                                     session_time_text.c_str());
    header += BOX_TEE;
    for (int i = 0; i < HEADER_LINE_LENGTH; ++i)
        header += BOX_LINE;
    header += '\n';
    return header;
}

std::string version_text() {
    return std::string(VERSION_NUMBER) + VERSION_SUFFIX;
}
