// Buffered streams in the DOS modes ("rt", "at", "wt" text; "rb", "r+b", "wb" binary)
// over the platform's handles, and the directory search in DOS form. Every open stream
// is registered, so that the end of a run can close whatever an early return left open.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "platform/platform.h"

struct Stream;

// Opens a stream; nullptr when the file cannot be opened or its sharing conflicts.
// Text modes drop every carriage return and stop at a Ctrl-Z when reading, and write
// every line end as CR LF.
Stream* open_stream(PathRef path, std::string_view mode, Sharing sharing);

// Reads a line of at most size - 1 characters, newline kept, terminated; false when
// the end of the file was reached before any character.
bool stream_read_line(Stream* s, char* line, int size);
// Reads up to into.size() bytes; returns the count, short at the end or on error.
std::size_t stream_read(Stream* s, std::span<std::byte> into);
// Writes all of the bytes or reports failure.
bool stream_write(Stream* s, std::string_view bytes);
int stream_seek(Stream* s, std::int64_t offset, Whence whence);
// Whether a read or write of the stream has failed since it was opened.
bool stream_error(const Stream* s);
int stream_flush(Stream* s);
Handle stream_handle(const Stream* s);
// Flushes and closes; -1 when either failed. The stream is gone either way.
int close_stream(Stream* s);
// Closes every stream still open; -1 when any close failed.
int close_all_files();

// Reads a handle until `into` is full, the file ends or a read fails; the count read.
std::size_t read_fully(Handle h, std::span<std::byte> into);

// The directory search: ordinary files matching a DOS pattern, in name order. A
// directory that cannot be read yields nothing and sets `failed`.
struct FindSearch {
    std::vector<FindEntry> entries;
    std::size_t next = 0;
    bool failed = false;
};
const FindEntry* find_first(std::string_view pattern, FindSearch& search);
const FindEntry* find_next(FindSearch& search);
