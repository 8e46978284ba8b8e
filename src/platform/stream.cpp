/*
 * Buffers reads and writes over platform handles, and hands out directory search results one at a
 * time. Input is read ahead into a fixed array and output gathers in a string; a stream never
 * holds both unread input and unwritten output, because a write first seeks back over the
 * read-ahead and a refill first flushes. Text translation happens between caller and buffers, so
 * the buffers hold the file's own bytes. A failed read or write sets an error flag that is never
 * cleared, and writes are refused from then on.
 */
#include "platform/stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t STREAM_BUFFER_SIZE = 8192;
constexpr char CTRL_Z = 0x1A;

}  // namespace

struct Stream {
    Handle handle = NO_HANDLE;
    bool text = false;
    bool readable = false;
    bool writable = false;
    bool eof = false;
    bool error = false;
    std::array<std::byte, STREAM_BUFFER_SIZE> in{};
    std::size_t in_pos = 0;
    std::size_t in_len = 0;
    std::string out;
};

namespace {

// Owning pointers keep each Stream at a fixed address while the vector grows, so the pointers
// given to callers hold until close_stream erases the entry.
std::vector<std::unique_ptr<Stream>>& open_streams() {
    static std::vector<std::unique_ptr<Stream>> streams;
    return streams;
}

// Only the first character picks the kind of open; 'b' and '+' may stand anywhere after it, so
// "r+b" and "rb+" mean the same.
bool parse_mode(std::string_view mode, OpenMode& open_mode, bool& text, bool& readable,
                bool& writable) {
    text = mode.find('b') == std::string_view::npos;
    bool plus = mode.find('+') != std::string_view::npos;
    if (mode.empty()) return false;
    switch (mode[0]) {
        case 'r':
            open_mode = plus ? OpenMode::READ_WRITE : OpenMode::READ;
            readable = true;
            writable = plus;
            return true;
        case 'w':
            open_mode = OpenMode::TRUNCATE;
            writable = true;
            return true;
        case 'a':
            open_mode = OpenMode::APPEND;
            writable = true;
            return true;
        default:
            return false;
    }
}

// A write may take only part, so the view shrinks by each count: 100 bytes pending and 60 written
// leaves 40 for the next round. On failure the rest is discarded and the error flag records the
// loss.
bool flush_output(Stream* s) {
    std::string_view pending = s->out;
    while (!pending.empty()) {
        long n = platform().write(
            s->handle, std::as_bytes(std::span<const char>(pending.data(), pending.size())));
        if (n <= 0) {
            s->error = true;
            s->out.clear();
            return false;
        }
        pending.remove_prefix(static_cast<std::size_t>(n));
    }
    s->out.clear();
    return true;
}

// Gives back read-ahead that the caller has not consumed, so that the file position is
// the stream's logical position again (needed before a write or a seek).
bool drop_input(Stream* s) {
    std::size_t unread = s->in_len - s->in_pos;
    s->in_pos = s->in_len = 0;
    if (unread == 0) return true;
    // With 8192 bytes read ahead and 100 consumed, this seeks by -8092, back to the byte the
    // caller would read next.
    return platform().seek(s->handle, -static_cast<std::int64_t>(unread), Whence::CURRENT) >= 0;
}

bool fill_input(Stream* s) {
    if (s->eof) return false;
    if (!s->out.empty() && !flush_output(s)) return false;
    long n = platform().read(s->handle, s->in);
    if (n <= 0) {
        s->eof = true;
        if (n < 0) s->error = true;
        return false;
    }
    s->in_pos = 0;
    s->in_len = static_cast<std::size_t>(n);
    return true;
}

// Next byte as the mode delivers it, or -1 at the end: text mode drops carriage
// returns and ends the file at a Ctrl-Z.
int next_byte(Stream* s) {
    for (;;) {
        if (s->in_pos == s->in_len && !fill_input(s)) return -1;
        char c = static_cast<char>(s->in[s->in_pos++]);
        // The unsigned cast keeps byte 0xFF at 255, distinct from the -1 that means the end.
        if (!s->text) return static_cast<unsigned char>(c);
        if (c == '\r') continue;
        if (c == CTRL_Z) {
            s->eof = true;
            // Discarding the rest with eof set makes later calls return -1 too, until stream_seek
            // clears the flag.
            s->in_pos = s->in_len;
            return -1;
        }
        return static_cast<unsigned char>(c);
    }
}

}  // namespace

Stream* open_stream(PathRef path, std::string_view mode, Sharing sharing) {
    OpenMode open_mode{};
    auto s = std::make_unique<Stream>();
    if (!parse_mode(mode, open_mode, s->text, s->readable, s->writable)) return nullptr;
    s->handle = platform().open_file(path, open_mode, sharing);
    if (s->handle == NO_HANDLE) return nullptr;
    open_streams().push_back(std::move(s));
    return open_streams().back().get();
}

bool stream_read_line(Stream* s, char* line, int size) {
    int count = 0;
    // One place is kept for the terminator, so size must be at least 1. With size 4, "abcdef\n"
    // arrives as "abc", "def" and "\n" over three calls.
    while (count < size - 1) {
        int c = next_byte(s);
        if (c < 0) break;
        line[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[count] = '\0';
    return count > 0;
}

std::size_t stream_read(Stream* s, std::span<std::byte> into) {
    std::size_t count = 0;
    if (!s->text) {
        // Serve from the read-ahead first, then read large blocks straight into place.
        std::size_t buffered = std::min(into.size(), s->in_len - s->in_pos);
        std::memcpy(into.data(), s->in.data() + s->in_pos, buffered);
        s->in_pos += buffered;
        count = buffered;
        if (count < into.size() && !s->out.empty() && !flush_output(s)) return count;
        // Room left at this point means the read-ahead is used up, so reading past the buffer
        // keeps the bytes in order.
        while (count < into.size() && !s->eof) {
            long n = platform().read(s->handle, into.subspan(count));
            if (n <= 0) {
                s->eof = true;
                if (n < 0) s->error = true;
                break;
            }
            count += static_cast<std::size_t>(n);
        }
        return count;
    }
    while (count < into.size()) {
        int c = next_byte(s);
        if (c < 0) break;
        into[count++] = static_cast<std::byte>(c);
    }
    return count;
}

bool stream_write(Stream* s, std::string_view bytes) {
    if (!s->writable || s->error) return false;
    if (s->in_len != 0 && !drop_input(s)) return false;
    if (!s->text) {
        s->out.append(bytes);
    } else {
        for (char c : bytes) {
            if (c == '\n') s->out.push_back('\r');
            s->out.push_back(c);
        }
    }
    if (s->out.size() >= STREAM_BUFFER_SIZE) return flush_output(s);
    return true;
}

int stream_seek(Stream* s, std::int64_t offset, Whence whence) {
    if (!s->out.empty() && !flush_output(s)) return -1;
    // The handle stands ahead of the caller by the unread bytes: with 8192 read, 100 consumed and
    // offset 10, the seek is by -8082 and lands on 110.
    if (whence == Whence::CURRENT) offset -= static_cast<std::int64_t>(s->in_len - s->in_pos);
    s->in_pos = s->in_len = 0;
    s->eof = false;
    return platform().seek(s->handle, offset, whence) < 0 ? -1 : 0;
}

bool stream_error(const Stream* s) {
    return s->error;
}

int stream_flush(Stream* s) {
    return (s->out.empty() || flush_output(s)) && !s->error ? 0 : -1;
}

Handle stream_handle(const Stream* s) {
    return s->handle;
}

int close_stream(Stream* s) {
    auto& streams = open_streams();
    auto it = std::find_if(streams.begin(), streams.end(),
                           [s](const std::unique_ptr<Stream>& p) { return p.get() == s; });
    // The lookup compares addresses only, so a pointer that is not registered returns -1 before it
    // is dereferenced.
    if (it == streams.end()) return -1;
    bool flushed = s->out.empty() || flush_output(s);
    // An earlier failed flush emptied the output, so flushed alone would be true here; the error
    // flag still reports the lost bytes.
    bool written_whole = !(s->writable && s->error);
    bool closed = platform().close(s->handle) == 0;
    streams.erase(it);
    return flushed && written_whole && closed ? 0 : -1;
}

int close_all_files() {
    int result = 0;
    while (!open_streams().empty()) {
        if (close_stream(open_streams().back().get()) != 0) result = -1;
    }
    return result;
}

std::size_t read_fully(Handle h, std::span<std::byte> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        long n = platform().read(h, into.subspan(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

const FindEntry* find_first(std::string_view pattern, FindSearch& search) {
    search.entries.clear();
    search.next = 0;
    search.failed = platform().find_files(pattern, search.entries) != 0;
    if (search.failed) search.entries.clear();
    return find_next(search);
}

const FindEntry* find_next(FindSearch& search) {
    // The returned pointer refers into search.entries and lasts only until the next find_first on
    // the same search clears them.
    if (search.next >= search.entries.size()) return nullptr;
    return &search.entries[search.next++];
}
