/*
 * Turns the compressed data of one ZIP member into plain bytes, whichever library its method
 * needs. decode_zip_data gets a started decoder from decoder_for, then loops: it refills a small
 * input piece, lets the decoder shorten the input and output spans by what it used, adds the new
 * bytes to the CRC and gives the caller's buffer to the sink when it is full. The decoders keep
 * library state between steps, so one object serves one member from front to end. They reduce
 * library return codes to a Step; noticing that neither span moved is left to the loop.
 */
#include "archive/zip_decode.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "fingerprint/crc32.h"
#include "platform/little_endian.h"

#if NIXBILL_HAVE_BZIP2
#include <bzlib.h>
#endif
#if NIXBILL_HAVE_LZMA
#include <lzma.h>
#endif
#if NIXBILL_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace {

// What one step of a decoder did.
enum class Step { MORE, END, BROKEN, NO_MEMORY };

// A decoder takes compressed bytes from the front of `in` and fills `out` from its front,
// leaving both spans at what is left; `last` tells that `in` holds all that remains.
class Decoder {
public:
    virtual ~Decoder() = default;
    // The change in the two span sizes is the only report of progress, so an implementation must
    // shorten both exactly by what it used. MORE may also mean that nothing moved.
    virtual Step step(std::span<const std::byte>& in, std::span<std::byte>& out, bool last) = 0;
};

// Stored data are their own bytes.
class StoredDecoder final : public Decoder {
public:
    Step step(std::span<const std::byte>& in, std::span<std::byte>& out, bool last) override {
        std::size_t n = std::min(in.size(), out.size());
        if (n > 0) std::memcpy(out.data(), in.data(), n);  // an empty span may hold no pointer
        in = in.subspan(n);
        out = out.subspan(n);
        // A full `out` with input left gives MORE. Empty data end at the first step, since `last`
        // is true and `in` is empty from the start.
        return last && in.empty() ? Step::END : Step::MORE;
    }
};

// Raw deflate (no zlib header), as ZIP holds it.
class DeflateDecoder final : public Decoder {
public:
    bool start() {
        // The negative window size makes zlib expect neither header nor trailer, so it verifies no
        // checksum of its own; the CRC of the output is taken in decode_zip_data.
        started_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
        return started_;
    }
    ~DeflateDecoder() override {
        // The object is also destroyed when start() failed, and then there is no zlib state to
        // end.
        if (started_) inflateEnd(&z_);
    }
    Step step(std::span<const std::byte>& in, std::span<std::byte>& out, bool) override {
        // The pointers are set anew at each step because the caller's spans move between calls.
        // The const_cast serves zlib's non-const pointer type; inflate only reads the input.
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        int r = inflate(&z_, Z_NO_FLUSH);
        in = in.last(z_.avail_in);
        // avail_out is what zlib left unused, so the tail of that length is the part still free:
        // 1000 bytes offered and 300 left means 700 were written.
        out = out.last(z_.avail_out);
        switch (r) {
            case Z_STREAM_END:
                // Compressed bytes after the end of the stream stay in `in` and are ignored.
                return Step::END;
            case Z_OK:
            case Z_BUF_ERROR:  // no progress possible now: the loop tells why
                return Step::MORE;
            case Z_MEM_ERROR:
                return Step::NO_MEMORY;
            default:
                return Step::BROKEN;
        }
    }

private:
    // Zeroed, so that zlib uses its default allocator. zlib's state points back to this object, so
    // a started decoder must not be copied or moved; decoder_for keeps it behind a unique_ptr.
    z_stream z_{};
    bool started_ = false;
};

#if NIXBILL_HAVE_BZIP2
class Bzip2Decoder final : public Decoder {
public:
    bool start() {
        // The zeros ask for no diagnostic output and for the faster algorithm, which takes more
        // memory than the small one.
        started_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
        return started_;
    }
    ~Bzip2Decoder() override {
        if (started_) BZ2_bzDecompressEnd(&s_);
    }
    Step step(std::span<const std::byte>& in, std::span<std::byte>& out, bool) override {
        s_.next_in = reinterpret_cast<char*>(const_cast<std::byte*>(in.data()));
        s_.avail_in = static_cast<unsigned>(in.size());
        s_.next_out = reinterpret_cast<char*>(out.data());
        s_.avail_out = static_cast<unsigned>(out.size());
        int r = BZ2_bzDecompress(&s_);
        in = in.last(s_.avail_in);
        out = out.last(s_.avail_out);
        switch (r) {
            case BZ_STREAM_END:
                return Step::END;
            case BZ_OK:
                // libbz2 returns BZ_OK even when it is out of input and did nothing, so a
                // truncated stream shows up here as MORE without progress.
                return Step::MORE;
            case BZ_MEM_ERROR:
                return Step::NO_MEMORY;
            default:
                return Step::BROKEN;
        }
    }

private:
    bz_stream s_{};
    bool started_ = false;
};
#endif

#if NIXBILL_HAVE_LZMA
// A dictionary larger than what is ever decoded is never needed, so a hostile one of
// gigabytes is never allocated.
constexpr std::uint32_t SMALLEST_DICTIONARY = 4096;
// What an xz stream may have liblzma allocate.
constexpr std::uint64_t XZ_MEMORY_LIMIT = 128u << 20;

// Shared by the raw LZMA and the xz decoder. It sets the stream's pointers from the spans, runs
// liblzma once and cuts the spans to the unused tails.
Step lzma_step(lzma_stream& s, std::span<const std::byte>& in, std::span<std::byte>& out,
               lzma_action action = LZMA_RUN) {
    s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s.avail_out = out.size();
    lzma_ret r = lzma_code(&s, action);
    in = in.last(s.avail_in);
    out = out.last(s.avail_out);
    switch (r) {
        case LZMA_STREAM_END:
            return Step::END;
        case LZMA_OK:
        // liblzma's word for no progress, which is not damage yet: more input or more room may
        // still come.
        case LZMA_BUF_ERROR:
            return Step::MORE;
        case LZMA_MEM_ERROR:
        // A stream that asks for more than the memory limit may be intact, so it is reported as
        // lack of memory and not as damage.
        case LZMA_MEMLIMIT_ERROR:
            return Step::NO_MEMORY;
        default:
            return Step::BROKEN;
    }
}

// ZIP's LZMA (method 14): a version, the length of the properties, the properties,
// then a raw LZMA stream, which ends with an end marker or at the declared size.
class LzmaDecoder final : public Decoder {
public:
    // `size` is the declared size and bounds the output only when there is no end marker; `limit`
    // is what the caller will decode at most and bounds the dictionary.
    LzmaDecoder(std::uint64_t size, std::uint64_t limit, bool end_marker)
        : left_(size), limit_(limit), end_marker_(end_marker) {}
    // lzma_end accepts a stream that was initialised but never started, so no flag is consulted
    // here.
    ~LzmaDecoder() override { lzma_end(&s_); }
    Step step(std::span<const std::byte>& in, std::span<std::byte>& out, bool) override {
        if (!started_) {
            Step header = read_header(in);
            // END from read_header means that the header is complete, not the member: decoding
            // goes on in the same step with what is left of `in`.
            if (header != Step::END) return header;
        }
        // Without its end marker the stream is over at the declared size.
        std::span<std::byte> window =
            end_marker_ ? out : out.first(std::min<std::uint64_t>(out.size(), left_));
        std::size_t before = window.size();
        Step r = lzma_step(s_, in, window);
        std::size_t written = before - window.size();
        // `window` is a separate span over the front of `out`, so `out` has to be advanced by
        // hand. With 65536 bytes of room and 1000 left to produce, the window is 1000 bytes and
        // `out` keeps 64536.
        out = out.subspan(written);
        // The min stops the count at zero: with an end marker the stream may produce more than the
        // declared size, and the unsigned value would wrap.
        left_ -= std::min<std::uint64_t>(left_, written);
        // liblzma has no way to know that a stream without a marker is over, so reaching the
        // declared size turns MORE into END. A real error is still passed on.
        if (!end_marker_ && left_ == 0 && r == Step::MORE) return Step::END;
        return r;
    }

private:
    static constexpr std::size_t HEADER = 4;

    Step read_header(std::span<const std::byte>& in) {
        // The bound grows as bytes arrive: 4 until the fixed part is in, then 4 plus the length it
        // gives, 9 for a length of 5. The bytes are kept in header_, so a header split between two
        // input pieces, say 3 and 6 bytes, is joined.
        while (!in.empty() && header_.size() < HEADER + properties_length()) {
            header_.push_back(in.front());
            in = in.subspan(1);
        }
        if (header_.size() < HEADER + properties_length()) return Step::MORE;
        if (properties_length() != PROPERTIES_SIZE) return Step::BROKEN;
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        const auto* props = reinterpret_cast<const std::uint8_t*>(header_.data() + HEADER);
        if (lzma_properties_decode(&filters[0], nullptr, props, PROPERTIES_SIZE) != LZMA_OK)
            return Step::BROKEN;
        auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
        // No match reaches further back than what is decoded.
        std::uint64_t needed = std::min<std::uint64_t>(options->dict_size, limit_);
        // A declared dictionary of 1 GiB with a limit of 1,000,000 becomes 1,000,000 bytes; with a
        // limit of 100 it becomes 4096.
        options->dict_size =
            static_cast<std::uint32_t>(std::max<std::uint64_t>(needed, SMALLEST_DICTIONARY));
        lzma_ret r = lzma_raw_decoder(&s_, filters);
        // The options serve only to set the decoder up. They are freed before the result is looked
        // at, so the error returns do not leak them.
        std::free(filters[0].options);  // liblzma's own allocation
        if (r == LZMA_MEM_ERROR) return Step::NO_MEMORY;
        if (r != LZMA_OK) return Step::BROKEN;
        started_ = true;
        return Step::END;
    }
    std::size_t properties_length() const {
        // Zero until the fixed four bytes are there; the length is the little-endian number in the
        // third and fourth.
        return header_.size() >= HEADER ? load_le16(header_.data() + 2) : 0;
    }

    static constexpr std::size_t PROPERTIES_SIZE = 5;
    lzma_stream s_ = LZMA_STREAM_INIT;
    std::vector<std::byte> header_;
    std::uint64_t left_;
    std::uint64_t limit_;
    bool end_marker_;
    bool started_ = false;
};

// xz (method 95): a whole .xz stream.
class XzDecoder final : public Decoder {
public:
    ~XzDecoder() override { lzma_end(&s_); }
    bool start() { return lzma_stream_decoder(&s_, XZ_MEMORY_LIMIT, 0) == LZMA_OK; }
    Step step(std::span<const std::byte>& in, std::span<std::byte>& out, bool last) override {
        // liblzma expects LZMA_FINISH to be kept up once it was given. It is, because `last` stays
        // true after the final read.
        return lzma_step(s_, in, out, last ? LZMA_FINISH : LZMA_RUN);
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
};
#endif

#if NIXBILL_HAVE_ZSTD
// zstd (method 93): one or more frames; the data end with the last.
class ZstdDecoder final : public Decoder {
public:
    // ZSTD_freeDStream accepts a null pointer, so a failed start() needs no check.
    ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
    bool start() { return (d_ = ZSTD_createDStream()) != nullptr; }
    Step step(std::span<const std::byte>& in, std::span<std::byte>& out, bool last) override {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        std::size_t r = ZSTD_decompressStream(d_, &output, &input);
        in = in.subspan(input.pos);
        out = out.subspan(output.pos);
        if (ZSTD_isError(r)) {
            return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? Step::NO_MEMORY
                                                                        : Step::BROKEN;
        }
        // Zero means that a frame is decoded and flushed, but another may follow. Only with no
        // input left, here or still to be read, is the member over; otherwise the next step begins
        // the next frame.
        return r == 0 && last && in.empty() ? Step::END : Step::MORE;
    }

private:
    ZSTD_DStream* d_ = nullptr;
};
#endif

// The decoder of the method, started; nullptr when the build has none, or when its
// library cannot start one (no memory).
std::unique_ptr<Decoder> decoder_for(const ZipData& data, std::uint64_t limit, bool& no_memory) {
    // Tells the two null results apart: false with nullptr means that the build has no decoder for
    // the method, true that its library failed to start.
    no_memory = false;
    auto started = [&no_memory](auto decoder) -> std::unique_ptr<Decoder> {
        if (decoder->start()) return decoder;
        no_memory = true;
        return nullptr;
    };
    switch (data.method) {
        case zip_method::STORED:
            return std::make_unique<StoredDecoder>();
        case zip_method::DEFLATE:
            return started(std::make_unique<DeflateDecoder>());
#if NIXBILL_HAVE_BZIP2
        case zip_method::BZIP2:
            return started(std::make_unique<Bzip2Decoder>());
#endif
#if NIXBILL_HAVE_LZMA
        case zip_method::LZMA:
            // Has no start(): the stream can be set up only after its properties are read from the
            // data, so the first steps do that and report its failures.
            return std::make_unique<LzmaDecoder>(data.size, limit,
                                                 (data.flags & LZMA_END_MARKER_FLAG) != 0);
        case zip_method::XZ:
            return started(std::make_unique<XzDecoder>());
#endif
#if NIXBILL_HAVE_ZSTD
        case zip_method::ZSTD:
            return started(std::make_unique<ZstdDecoder>());
#endif
        // Only the LZMA case uses `limit`; the cast avoids an unused-parameter warning in a build
        // without liblzma.
        default:
            (void)limit;
            return nullptr;
    }
}

// The compressed bytes are read a piece at a time.
constexpr std::size_t INPUT_PIECE = 16384;

struct Named {
    std::uint16_t method;
    const char* name;
};
// Names are for messages and promise no decoding: 20 has a name but decoder_for does not take it.
// Numbers not listed, such as 11, come out as "method 11".
constexpr Named METHOD_NAMES[] = {
    {0, "store"},
    {1, "shrink"},
    {2, "reduce"},
    {3, "reduce"},
    {4, "reduce"},
    {5, "reduce"},
    {6, "implode"},
    {7, "tokenize"},
    {8, "deflate"},
    {9, "deflate64"},
    {10, "PKWARE DCL implode"},
    {12, "bzip2"},
    {14, "LZMA"},
    {16, "IBM z/OS CMPSC"},
    {18, "IBM TERSE"},
    {19, "IBM LZ77"},
    {20, "zstd (old number)"},
    {93, "zstd"},
    {94, "MP3"},
    {95, "xz"},
    {96, "JPEG"},
    {97, "WavPack"},
    {98, "PPMd"},
    {99, "WinZip AES"},
};

}  // namespace

std::string zip_method_name(std::uint16_t method) {
    for (const Named& n : METHOD_NAMES) {
        if (n.method == method) return n.name;
    }
    return "method " + std::to_string(method);
}

// Must agree with the cases of decoder_for, or a method announced as decodable would end in the
// METHOD fault.
bool zip_method_decodable(std::uint16_t method) {
    switch (method) {
        case zip_method::STORED:
        case zip_method::DEFLATE:
            return true;
        case zip_method::BZIP2:
            // As an expression this needs the switch to be defined, as 0 when the library is
            // absent; an #if would accept an undefined name.
            return NIXBILL_HAVE_BZIP2 != 0;
        case zip_method::LZMA:
        case zip_method::XZ:
            return NIXBILL_HAVE_LZMA != 0;
        case zip_method::ZSTD:
            return NIXBILL_HAVE_ZSTD != 0;
        default:
            return false;
    }
}

bool zip_method_stops_at_size(std::uint16_t method, std::uint16_t flags) {
    // The range 1 to 6 takes in all four reduce numbers, 2 to 5.
    if (method >= zip_method::SHRINK && method <= zip_method::IMPLODE) return true;
    return method == zip_method::LZMA && (flags & LZMA_END_MARKER_FLAG) == 0;
}

MemberData decode_zip_data(ArchiveInput& input, const ZipData& data, std::uint64_t limit,
                           std::span<std::byte> buffer, const MemberSink& sink) {
    MemberData result;
    bool no_memory = false;
    std::unique_ptr<Decoder> decoder = decoder_for(data, limit, no_memory);
    if (!decoder) {
        result.fault = no_memory ? ArchiveFault::NO_MEMORY : ArchiveFault::METHOD;
        return result;
    }
    // Sized to the member, at most 16384: 300 compressed bytes get a piece of 300, and none at all
    // still get one byte, so the vector is never empty.
    std::vector<std::byte> piece(static_cast<std::size_t>(
        std::min<std::uint64_t>(INPUT_PIECE, std::max<std::uint64_t>(data.compressed, 1))));
    std::span<const std::byte> in;
    std::uint64_t next = data.at;
    std::uint64_t unread = data.compressed;
    std::size_t filled = 0;  // of the buffer, not yet handed on
    std::size_t pieces = 0;  // handed on
    std::uint32_t crc = CRC32_PRESET;
    // Counts the piece before the sink runs and empties the buffer whatever it answers; the result
    // is the sink's wish to go on.
    auto hand_on = [&] {
        ++pieces;
        bool go_on = sink(buffer.first(filled));
        filled = 0;
        return go_on;
    };
    for (;;) {
        // Reads only when the decoder has used up the whole piece, so unused input is never
        // overwritten.
        if (in.empty() && unread > 0) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(unread, piece.size()));
            long n = input.read_at(next, std::span(piece).first(want));
            // Zero counts as a failure too: the input ended before the compressed length was
            // reached. A short read is fine, as the position and the rest advance by what came.
            if (n <= 0) {
                result.fault = ArchiveFault::UNREADABLE;
                return result;
            }
            in = std::span<const std::byte>(piece).first(static_cast<std::size_t>(n));
            next += static_cast<std::uint64_t>(n);
            unread -= static_cast<std::uint64_t>(n);
        }
        std::uint64_t room =
            std::min<std::uint64_t>(buffer.size() - filled, limit - result.produced);
        if (room == 0) {
            // Tested before the full buffer, so the final piece is handed on after the loop.
            // `ended` stays unset here: a decoder may have given its last byte without yet having
            // seen the end of its stream, so stopping at the limit does not prove that the data go
            // on.
            if (result.produced == limit) break;  // as far as was asked
            if (!hand_on()) return result;        // the buffer is full
            continue;
        }
        std::span<std::byte> out = buffer.subspan(filled, static_cast<std::size_t>(room));
        std::size_t in_before = in.size();
        // With nothing unread, `in` holds all that remains, which is what `last` promises. The
        // decoder is called even when `in` is empty, since its library may still hold output.
        Step step = decoder->step(in, out, unread == 0);
        std::size_t written = static_cast<std::size_t>(room) - out.size();
        crc = crc32_update(crc, buffer.subspan(filled, written));
        filled += written;
        result.produced += written;
        if (step == Step::END) {
            result.ended = true;
            break;
        }
        if (step == Step::NO_MEMORY || step == Step::BROKEN) {
            // Bytes decoded since the last piece are counted in `produced` but do not reach the
            // sink; the same holds for the other faults.
            result.fault =
                step == Step::NO_MEMORY ? ArchiveFault::NO_MEMORY : ArchiveFault::MEMBER_DAMAGED;
            return result;
        }
        // A decoder that can move no further with all the data it will ever get has
        // been given a stream cut short.
        if (written == 0 && in.size() == in_before && (unread == 0 || !in.empty())) {
            // An empty `in` with data still unread is no stall, as the next round refills it. A
            // deflate stream cut short uses its last bytes, then makes one step that moves nothing
            // and ends here.
            result.fault = ArchiveFault::MEMBER_DAMAGED;
            return result;
        }
    }
    result.crc32 = ~crc;
    // Taken before the last hand_on, which raises `pieces`.
    bool one_piece = pieces == 0;
    // A member that produced nothing still gives the sink one call, with an empty span. When the
    // last full buffer was already handed on and nothing followed, there is no further call.
    if ((filled > 0 || pieces == 0) && !hand_on()) {
        result.ended = false;  // stopped, not judged
        return result;
    }
    // Set only if no piece went out before the end, so the buffer still holds the output from its
    // first byte. The span points into the caller's buffer and is good until that is used again.
    if (one_piece) result.whole = buffer.first(static_cast<std::size_t>(result.produced));
    return result;
}
