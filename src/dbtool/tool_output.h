// What the database tool prints, after the conventions of a Unix tool: results on
// standard output, buffered; messages on standard error, each a line that begins with
// the program's name and names the file it concerns. A result that could not be written
// whole (a full disk, a closed pipe) is a failure of the run. Both streams take their
// texts in the console's character set, as nixbill's console does.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* TOOL_NAME = "nixbill-db";

// A result line (or part of one) for standard output.
void tool_print(std::string_view text);
// "nixbill-db: " and the message, as one line on standard error; standard output is
// flushed first, so that on a terminal the two come in the order they were made.
void tool_error(std::string_view message);
// "nixbill-db: PATH: MESSAGE", the path's control characters shown as "?".
void file_error(std::string_view path, std::string_view message);
// Writes out what standard output still holds; false when any of it could not be written.
bool tool_flush();
