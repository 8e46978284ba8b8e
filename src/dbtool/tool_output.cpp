/*
 * Gathers standard output in one buffer for the whole process and writes it out when it reaches 64
 * KiB, before an error message, or on request.
 */
#include "dbtool/tool_output.h"

#include "platform/dos_path.h"
#include "platform/platform.h"
#include "session/console.h"

namespace {

constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;

std::string output_buffer;
// Never reset, so a write that failed early still makes the last flush return false.
bool output_failed = false;

}  // namespace

bool tool_flush() {
    if (!output_buffer.empty() &&
        platform().console_write(output_buffer) != static_cast<long>(output_buffer.size()))
        output_failed = true;
    // Emptied even after a failure: the lost text is not tried again.
    output_buffer.clear();
    return !output_failed;
}

void tool_print(std::string_view text) {
    output_buffer.append(console_text(text));
    if (output_buffer.size() >= OUTPUT_BUFFER_SIZE) (void)tool_flush();
}

void tool_error(std::string_view message) {
    (void)tool_flush();
    std::string line = std::string(TOOL_NAME) + ": " + std::string(message) + "\n";
    // Nothing is left to tell a message that cannot be written.
    (void)platform().error_write(console_text(line));
}

void file_error(std::string_view path, std::string_view message) {
    tool_error(printable_name(path) + ": " + std::string(message));
}
