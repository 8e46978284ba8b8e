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

std::string console_buffer;
std::int64_t last_flush_ms = 0;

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

std::string console_text(std::string_view text) {
    return platform().console_is_utf8() ? text_in_utf8(text) : text_in_cp437(text);
}

std::string log_text(std::string_view text) {
    return text_in_cp437(text);
}

void console_write(std::string_view text) {
    try {
        console_buffer.append(console_text(text));
    } catch (const std::bad_alloc&) {
        // Out of memory, the text still goes out, unbuffered (and as it is).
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
        std::string line = log_text(text);
        line += '\n';
        stream_write(session_log, line);  // a failed log write shows at close
    }
}

void log_write(std::string_view text) {
    if (session_log) stream_write(session_log, log_text(text));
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
    for (int i = 0; i < HEADER_LINE_LENGTH; ++i)
        header += BOX_LINE;
    header += '\n';
    stream_write(session_log, log_text(header));
}

std::string version_text() {
    return std::string(VERSION_NUMBER) + VERSION_SUFFIX;
}
