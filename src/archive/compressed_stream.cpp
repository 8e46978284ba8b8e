/*
 * Turns gzip streams into plain bytes and back with zlib, and passes bzip2, xz and zstd on to the
 * libarchive functions. Decoding pulls pieces of up to 64 KiB from the input, inflates them and
 * pushes the result to the output until the last member ends or a fault stops it. Encoding goes
 * the other way: a zlib stream is started, write() feeds it, and finish() drains what zlib still
 * holds and the trailer. Faults come back as values, not exceptions, from both directions.
 */
#include "archive/compressed_stream.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include <zlib.h>

namespace {

constexpr std::size_t PIECE = 64 * 1024;
constexpr int GZIP_WINDOW = 15 + 16;  // zlib's largest window, with a gzip wrapper
constexpr int GZIP_LEVEL = 9;
constexpr int GZIP_MEMORY_LEVEL = 8;
// gzip's header flags.
constexpr unsigned FLAG_EXTRA = 4;
constexpr unsigned FLAG_NAME = 8;
constexpr std::size_t GZIP_FIXED_HEADER = 10;
constexpr std::size_t LONGEST_GZIP_HEADER = 64 * 1024;

StreamFault inflate_fault(int rc) {
    return rc == Z_MEM_ERROR ? StreamFault::NO_MEMORY : StreamFault::DAMAGED;
}

// Whether a gzip member begins at `offset` (as one more after the first, which gzip
// decodes as part of the same file); `fault` tells a failed read.
bool gzip_member_at(ArchiveInput& input, std::uint64_t offset, StreamFault& fault) {
    std::array<std::byte, 2> magic{};
    long n = input.read_at(offset, magic);
    if (n < 0) fault = StreamFault::UNREADABLE;
    // Nothing to read is the input's end: the fault stays as it was, and gunzip() takes that as a
    // good end. A single byte left over is DAMAGED, since no member can begin with it.
    if (n <= 0) return false;
    if (n < 2 || magic[0] != std::byte{0x1F} || magic[1] != std::byte{0x8B})
        fault = StreamFault::DAMAGED;  // bytes after the stream that are not gzip
    return fault == StreamFault::NONE;
}

StreamFault gunzip(ArchiveInput& input, std::uint64_t limit, ArchiveOutput& out) {
    z_stream z{};
    if (inflateInit2(&z, GZIP_WINDOW) != Z_OK) return StreamFault::NO_MEMORY;
    std::vector<std::byte> in(PIECE);
    std::vector<std::byte> piece(PIECE);
    std::uint64_t position = 0;
    std::uint64_t produced = 0;
    StreamFault fault = StreamFault::NONE;
    while (fault == StreamFault::NONE) {
        if (z.avail_in == 0) {
            long n = input.read_at(position, in);
            if (n < 0) {
                fault = StreamFault::UNREADABLE;
                break;
            }
            if (n == 0) {
                fault = StreamFault::DAMAGED;  // the stream was cut short
                break;
            }
            position += static_cast<std::uint64_t>(n);
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = reinterpret_cast<Bytef*>(piece.data());
        z.avail_out = static_cast<uInt>(piece.size());
        int rc = inflate(&z, Z_NO_FLUSH);
        std::size_t got = piece.size() - z.avail_out;
        produced += got;
        // Checked before the write, so the output gets nothing of the piece that crosses the
        // limit. With a limit of 100,000 and two full pieces, the first 65,536 bytes are written;
        // the second makes 131,072 and is dropped.
        if (produced > limit) {
            fault = StreamFault::LIMIT;
        } else if (got > 0 && !out.write(std::span(piece).first(got))) {
            fault = StreamFault::WRITE_FAILED;
        } else if (rc == Z_STREAM_END) {
            // What zlib left unread follows the member. With 65,536 bytes read and 100 unread, the
            // next member would begin at 65,436: position goes back there, and avail_in of 0 makes
            // the next round read afresh from its first byte.
            std::uint64_t next = position - z.avail_in;
            if (!gzip_member_at(input, next, fault)) break;
            inflateReset(&z);
            position = next;
            z.avail_in = 0;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // Z_BUF_ERROR does not come here: it says that zlib could make no progress with this
            // input and room, and the next round brings more.
            fault = inflate_fault(rc);
        }
    }
    inflateEnd(&z);
    return fault;
}

// start() must succeed before the first write(), and finish() comes after the last. The object
// cannot be copied, since zlib keeps a pointer to header_ and, through it, to the characters of
// name_.
class GzipOutput final : public CompressingOutput {
public:
    GzipOutput(ArchiveOutput& out, const StreamHeader& header) : out_(out), name_(header.name) {
        header_.time = static_cast<uLong>(header.mtime);
        header_.os = 3;  // Unix, as gzip writes it here
        // Without a name the pointer stays null, and zlib writes no name field.
        if (!name_.empty()) header_.name = reinterpret_cast<Bytef*>(name_.data());
    }
    ~GzipOutput() override {
        if (started_) deflateEnd(&z_);
    }
    GzipOutput(const GzipOutput&) = delete;
    GzipOutput& operator=(const GzipOutput&) = delete;

    bool start() {
        if (deflateInit2(&z_, GZIP_LEVEL, Z_DEFLATED, GZIP_WINDOW, GZIP_MEMORY_LEVEL,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            return false;
        }
        // Set before the header is attached, so that the destructor frees zlib's state even when
        // that step fails. zlib takes a header only before the first deflate().
        started_ = true;
        return deflateSetHeader(&z_, &header_) == Z_OK;
    }
    bool write(std::span<const std::byte> bytes) override {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
        z_.avail_in = static_cast<uInt>(bytes.size());
        return pump(Z_NO_FLUSH) && z_.avail_in == 0;
    }
    bool finish() override { return pump(Z_FINISH); }

private:
    // Runs deflate() until it has no more to give for this call. Without a flush, a filled piece
    // may mean that zlib holds more output, so it goes round again; if there was none, the
    // Z_BUF_ERROR of that round is no failure. With Z_FINISH only Z_STREAM_END ends the loop, as
    // the remaining data may take several pieces.
    bool pump(int flush) {
        std::array<std::byte, PIECE> piece;
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(piece.data());
            z_.avail_out = static_cast<uInt>(piece.size());
            int rc = deflate(&z_, flush);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
            std::size_t got = piece.size() - z_.avail_out;
            if (got > 0 && !out_.write(std::span(piece).first(got))) return false;
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0))
                return true;
        }
    }

    ArchiveOutput& out_;
    std::string name_;
    gz_header header_{};
    z_stream z_{};
    bool started_ = false;
};

}  // namespace

const char* compression_name(Compression compression) {
    switch (compression) {
        case Compression::GZIP:
            return "gzip";
        case Compression::BZIP2:
            return "bzip2";
        case Compression::XZ:
            return "xz";
        case Compression::ZSTD:
            return "zstd";
    }
    return "";
}

StreamFault decompress_stream(Compression compression, ArchiveInput& input, std::uint64_t limit,
                              ArchiveOutput& out) {
    try {
        if (compression == Compression::GZIP) return gunzip(input, limit, out);
        return libarchive_decompress(compression, input, limit, out);
    } catch (const std::bad_alloc&) {
        return StreamFault::NO_MEMORY;
    }
}

// RFC 1952: the fixed ten bytes, an extra field, then the name up to its NUL.
std::optional<StreamHeader> read_gzip_header(ArchiveInput& input) {
    std::vector<std::byte> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), LONGEST_GZIP_HEADER)));
    if (input.read_at(0, head) != static_cast<long>(head.size()) ||
        head.size() < GZIP_FIXED_HEADER || head[0] != std::byte{0x1F} ||
        head[1] != std::byte{0x8B}) {
        return std::nullopt;
    }
    auto at = [&head](std::size_t i) { return static_cast<unsigned>(head[i]); };
    StreamHeader header;
    unsigned flags = at(3);
    // Low byte first and unsigned: 80 51 01 00 gives 0x00015180, which is 86,400 seconds.
    header.mtime = static_cast<std::int64_t>(at(4) | at(5) << 8 | at(6) << 16 |
                                             static_cast<std::uint32_t>(at(7)) << 24);
    std::size_t p = GZIP_FIXED_HEADER;
    if (flags & FLAG_EXTRA) {
        if (p + 2 > head.size()) return header;
        // The length is two bytes, low byte first: 06 00 moves p from 10 to 18. One that leads
        // past the loaded bytes keeps the name loop from running, so the name stays empty and the
        // time is still returned.
        p += 2 + (at(p) | at(p + 1) << 8);
    }
    if (flags & FLAG_NAME) {
        for (; p < head.size() && at(p) != 0; ++p)
            header.name += static_cast<char>(at(p));
    }
    return header;
}

std::unique_ptr<CompressingOutput> compressing_output(Compression compression, ArchiveOutput& out,
                                                      const StreamHeader& header) {
    try {
        if (compression != Compression::GZIP)
            return libarchive_compressing_output(compression, out);
        auto gzip = std::make_unique<GzipOutput>(out, header);
        if (!gzip->start()) return nullptr;
        return gzip;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
