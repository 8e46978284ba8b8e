#include "session/console.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "platform/dos_path.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "session/exit_codes.h"
#include "session/finish.h"

Stream* session_log = nullptr;
std::string session_date_text;
std::string session_time_text;

namespace {

constexpr int LOG_OPEN_ATTEMPTS = 3;
constexpr int LOG_RETRY_WAIT_MS = 1000;
constexpr char BOX_TEE = '\xC3';
constexpr char BOX_LINE = '\xC4';
constexpr int HEADER_LINE_LENGTH = 46;
constexpr const char* VERSION_NUMBER = "0.93";
constexpr char VERSION_SUFFIX = '\xE1';  // code page 437 sharp s
constexpr const char* VERSION_SUFFIX_UTF8 = "\xC3\x9F";

// On a terminal, progress is flushed at most this often; otherwise only a full buffer
// or a line worth seeing at once (a detection, the end) is written out.
constexpr std::int64_t TERMINAL_FLUSH_MS = 40;
constexpr std::size_t CONSOLE_BUFFER_SIZE = 64 * 1024;

std::string console_buffer;
std::int64_t last_flush_ms = 0;
std::string last_error_message;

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

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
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

void console_flush() {
    if (!console_buffer.empty()) platform().console_write(console_buffer);
    console_buffer.clear();
    last_flush_ms = platform().monotonic_ms();
}

void console_write(std::string_view text) {
    try {
        note_error_message(text);
        console_buffer.append(text);
    } catch (const std::bad_alloc&) {
        // Out of memory, the text still goes out, unbuffered.
        console_flush();
        platform().console_write(text);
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

void console_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    console_write(vformat(format, args));
    va_end(args);
}

void report_line(std::string_view text) {
    console_write(text);
    console_write("\n");
    if (platform().console_is_terminal()) console_flush();
    if (session_log) {
        std::string line(text);
        line += '\n';
        stream_write(session_log, line);  // a failed log write shows at close
    }
}

void log_write(std::string_view text) {
    if (session_log) stream_write(session_log, text);
}

void take_session_stamp() {
    DosDateTime now = platform().current_date_time();
    session_date_text = format_text("%02d-%02d-%02d", now.month, now.day, now.year % 100);
    session_time_text = format_text("%02d:%02d", now.hour, now.minute);
}

void open_session_log(const std::string& log_file) {
    if (log_file.empty()) return;
    for (int attempt = 0; attempt < LOG_OPEN_ATTEMPTS && !session_log; ++attempt) {
        session_log = open_stream(log_file, "at", Sharing::DENY_WRITE);
        if (!session_log) {
            console_flush();
            platform().wait_ms(LOG_RETRY_WAIT_MS);
        }
    }
    if (!session_log) {
        console_print("ERROR: Unable to open/lock log file '%s'.\n", upper_case(log_file).c_str());
        finish_run(EXIT_LOG_OPEN_FAILED);
    }
    std::string header = format_text("NIXBILL Session: %8s %5s ", session_date_text.c_str(),
                                     session_time_text.c_str());
    header += BOX_TEE;
    header.append(HEADER_LINE_LENGTH, BOX_LINE);
    header += '\n';
    stream_write(session_log, header);
}

std::string version_text() {
    std::string text = VERSION_NUMBER;
    if (platform().console_is_utf8()) {
        text += VERSION_SUFFIX_UTF8;
    } else {
        text += VERSION_SUFFIX;
    }
    return text;
}
