#include "archive/lzh_decoder.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "fingerprint/crc32.h"

namespace {

constexpr unsigned WINDOW_BITS = 16;  // the largest dictionary: -lh7-, ARJ's positions
constexpr std::uint32_t WINDOW_SIZE = 1u << WINDOW_BITS;
constexpr std::uint32_t WINDOW_MASK = WINDOW_SIZE - 1;
constexpr std::size_t INPUT_CHUNK = 8192;

// The codes of a block: NC literals and lengths, NT code lengths of the NC table, and
// up to 17 position classes.
constexpr unsigned THRESHOLD = 3;  // the shortest match
constexpr unsigned NC = 256 + 256 + 2 - THRESHOLD;
constexpr unsigned CBIT = 9;
constexpr unsigned NT = 19;
constexpr unsigned TBIT = 5;
constexpr unsigned T_SPECIAL = 3;  // after three code lengths, a run of zeros in 2 bits
constexpr unsigned MAX_NP = 17;
constexpr unsigned MAX_CODE_BITS = 16;

// What may follow the last code of a stream: the bits that fill its last byte, and a
// byte of the encoders' final flush. Fewer bits than this cannot hold another block
// (its count alone is 16 bits) nor, in ARJ's method 4, another code worth a byte.
constexpr std::uint64_t END_SLACK_BITS = 16;

// ARJ's method 4: a length in a unary prefix of up to 7 bits and as many bits more,
// a position in a prefix of up to 4 bits and 9 to 13 bits more.
constexpr unsigned FASTEST_LENGTH_STOP = 7;
constexpr unsigned FASTEST_POSITION_START = 9;
constexpr unsigned FASTEST_POSITION_STOP = 13;

// A canonical Huffman code, as LHA assigns it: shorter codes first, symbols in order
// within a length, read most significant bit first. Codes of up to FAST_BITS are
// found in one lookup, longer ones by their length's first code.
struct Huffman {
    static constexpr unsigned FAST_BITS = 10;
    std::array<std::uint16_t, 1u << FAST_BITS> fast{};  // symbol << 5 | length; 0: longer
    std::array<std::uint32_t, MAX_CODE_BITS + 1> first{};
    std::array<std::uint32_t, MAX_CODE_BITS + 1> count{};
    std::array<std::uint32_t, MAX_CODE_BITS + 1> index{};
    std::array<std::uint16_t, NC> sorted{};
    int single = -1;  // a table of one symbol, read in no bits
};

// Builds the table of the code lengths; false unless they make a complete code (an
// encoder writes no other, and an incomplete one would leave codes without symbols).
bool build_table(Huffman& h, std::span<const std::uint8_t> lengths) {
    h.single = -1;
    h.count.fill(0);
    for (std::uint8_t l : lengths)
        ++h.count[l];
    h.count[0] = 0;
    std::uint32_t space = 0;
    for (unsigned l = 1; l <= MAX_CODE_BITS; ++l)
        space += h.count[l] << (MAX_CODE_BITS - l);
    if (space != (1u << MAX_CODE_BITS)) return false;

    std::uint32_t code = 0;
    std::uint32_t place = 0;
    for (unsigned l = 1; l <= MAX_CODE_BITS; ++l) {
        code = (code + h.count[l - 1]) << 1;
        h.first[l] = code;
        h.index[l] = place;
        place += h.count[l];
    }
    std::array<std::uint32_t, MAX_CODE_BITS + 1> next = h.first;
    std::array<std::uint32_t, MAX_CODE_BITS + 1> filled = h.index;
    h.fast.fill(0);
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        unsigned l = lengths[s];
        if (l == 0) continue;
        h.sorted[filled[l]++] = static_cast<std::uint16_t>(s);
        std::uint32_t c = next[l]++;
        if (l > Huffman::FAST_BITS) continue;
        std::uint32_t from = c << (Huffman::FAST_BITS - l);
        std::uint32_t span = 1u << (Huffman::FAST_BITS - l);
        auto entry = static_cast<std::uint16_t>(s << 5 | l);
        std::fill_n(h.fast.begin() + from, span, entry);
    }
    return true;
}

}  // namespace

struct LzhDecoder::State {
    // The input: the member's compressed bytes, read in chunks; past their end the bit
    // buffer is fed zeros, and a code that reaches into them is a broken stream.
    ArchiveInput* input = nullptr;
    std::uint64_t next_read = 0;
    std::uint64_t end = 0;
    std::uint64_t length_bits = 0;
    std::array<std::byte, INPUT_CHUNK> chunk{};
    std::size_t chunk_at = 0;
    std::size_t chunk_length = 0;
    std::uint64_t bits = 0;  // the bits fed and not yet consumed, right-aligned
    unsigned available = 0;
    std::uint64_t fed_bytes = 0;
    bool read_failed = false;

    std::array<std::byte, WINDOW_SIZE> window{};
    std::uint32_t at = 0;
    std::uint64_t total = 0;  // bytes produced since the start
    std::uint32_t copy_left = 0;
    std::uint32_t copy_distance = 0;

    LzhMethod method = LzhMethod::LH5;
    unsigned np = 0;
    unsigned pbit = 0;
    std::uint32_t block_left = 0;
    Huffman c_table;
    Huffman p_table;
    Huffman t_table;

    std::byte next_byte() {
        if (chunk_at == chunk_length) {
            if (next_read >= end) {
                ++fed_bytes;
                return std::byte{0};
            }
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(INPUT_CHUNK, end - next_read));
            long n = input->read_at(next_read, std::span(chunk).first(want));
            if (n <= 0) {  // open() saw the whole extent: an input that ends now has changed
                read_failed = true;
                next_read = end;
                ++fed_bytes;
                return std::byte{0};
            }
            chunk_at = 0;
            chunk_length = static_cast<std::size_t>(n);
            next_read += static_cast<std::uint64_t>(n);
        }
        ++fed_bytes;
        return chunk[chunk_at++];
    }
    std::uint32_t peek(unsigned n) {
        while (available < n) {
            bits = bits << 8 | static_cast<std::uint64_t>(next_byte());
            available += 8;
        }
        return static_cast<std::uint32_t>(bits >> (available - n)) & ((1u << n) - 1);
    }
    void consume(unsigned n) { available -= n; }
    std::uint32_t get(unsigned n) {
        if (n == 0) return 0;
        std::uint32_t v = peek(n);
        consume(n);
        return v;
    }
    std::uint64_t consumed_bits() const { return fed_bytes * 8 - available; }
    bool overrun() const { return consumed_bits() > length_bits; }
    std::uint64_t remaining_bits() const { return overrun() ? 0 : length_bits - consumed_bits(); }

    int decode(const Huffman& h) {
        if (h.single >= 0) return h.single;
        std::uint32_t v = peek(MAX_CODE_BITS);
        std::uint16_t e = h.fast[v >> (MAX_CODE_BITS - Huffman::FAST_BITS)];
        if (e != 0) {
            consume(e & 31u);
            return e >> 5;
        }
        for (unsigned l = Huffman::FAST_BITS + 1; l <= MAX_CODE_BITS; ++l) {
            std::uint32_t code = v >> (MAX_CODE_BITS - l);
            if (code >= h.first[l] && code - h.first[l] < h.count[l]) {
                consume(l);
                return h.sorted[h.index[l] + code - h.first[l]];
            }
        }
        return -1;  // not reached for a complete code
    }

    // The code lengths of the T or P table: 3 bits each, 7 and above as 7 followed by
    // one 1 bit per step and a 0 bit.
    bool read_pt_lengths(Huffman& h, unsigned nn, unsigned nbit, unsigned special) {
        unsigned n = get(nbit);
        if (n == 0) {
            unsigned c = get(nbit);
            if (c >= nn) return false;
            h.single = static_cast<int>(c);
            return true;
        }
        if (n > nn) return false;
        std::array<std::uint8_t, NT> lengths{};
        unsigned i = 0;
        while (i < n) {
            unsigned c = get(3);
            if (c == 7) {
                while (get(1) == 1) {
                    if (++c > MAX_CODE_BITS) return false;
                }
            }
            lengths[i++] = static_cast<std::uint8_t>(c);
            if (i == special) {
                // Encoders count these zeros without regard to n: they may pass it.
                for (unsigned zeros = get(2); zeros > 0; --zeros) {
                    if (i >= nn) return false;
                    lengths[i++] = 0;
                }
            }
        }
        return build_table(h, std::span(lengths).first(nn));
    }

    // The code lengths of the C table, in codes of the T table: 0 to 2 for runs of
    // zeros, others for a length of 2 less.
    bool read_c_lengths() {
        unsigned n = get(CBIT);
        if (n == 0) {
            unsigned c = get(CBIT);
            if (c >= NC) return false;
            c_table.single = static_cast<int>(c);
            return true;
        }
        if (n > NC) return false;
        std::array<std::uint8_t, NC> lengths{};
        unsigned i = 0;
        while (i < n) {
            int c = decode(t_table);
            if (c < 0) return false;
            if (c <= 2) {
                unsigned zeros = c == 0 ? 1 : c == 1 ? get(4) + 3 : get(CBIT) + 20;
                if (i + zeros > NC) return false;
                i += zeros;
            } else {
                lengths[i++] = static_cast<std::uint8_t>(c - 2);
            }
        }
        return build_table(c_table, lengths);
    }

    bool read_block() {
        block_left = get(16);
        // An encoder writes no empty block; refusing one bounds the work by the output.
        if (block_left == 0) return false;
        return read_pt_lengths(t_table, NT, TBIT, T_SPECIAL) && read_c_lengths() &&
               read_pt_lengths(p_table, np, pbit, 0) && !overrun();
    }

    void emit(std::byte b, std::span<std::byte> out, std::size_t& produced) {
        out[produced++] = b;
        window[at] = b;
        at = (at + 1) & WINDOW_MASK;
        ++total;
    }
    void copy(std::span<std::byte> out, std::size_t& produced) {
        while (copy_left > 0 && produced < out.size()) {
            emit(window[(at - copy_distance) & WINDOW_MASK], out, produced);
            --copy_left;
        }
    }
    // A match: false when it reaches before the first byte.
    bool start_copy(std::uint32_t length, std::uint32_t distance) {
        if (distance > total) return false;
        copy_left = length;
        copy_distance = distance;
        return true;
    }

    LzhStatus decode_blocks(std::span<std::byte> out, std::size_t& produced) {
        while (produced < out.size()) {
            if (copy_left > 0) {
                copy(out, produced);
                continue;
            }
            if (block_left == 0) {
                if (remaining_bits() < END_SLACK_BITS && !overrun()) return LzhStatus::END;
                if (!read_block()) return LzhStatus::BROKEN;
            }
            --block_left;
            int c = decode(c_table);
            if (c < 0) return LzhStatus::BROKEN;
            if (c < 256) {
                emit(static_cast<std::byte>(c), out, produced);
            } else {
                int p = decode(p_table);
                if (p < 0) return LzhStatus::BROKEN;
                std::uint32_t distance =
                    p == 0 ? 0 : (1u << (p - 1)) + get(static_cast<unsigned>(p - 1));
                if (!start_copy(static_cast<std::uint32_t>(c) - 256 + THRESHOLD, distance + 1))
                    return LzhStatus::BROKEN;
            }
            if (overrun()) return LzhStatus::BROKEN;
        }
        return LzhStatus::MORE;
    }

    // A value of ARJ's method 4: a prefix of 1 bits (at most `stop - start`), each adding
    // its power of two, then as many bits as the prefix reached.
    std::uint32_t fastest_value(unsigned start, unsigned stop) {
        std::uint32_t plus = 0;
        std::uint32_t power = 1u << start;
        unsigned width = start;
        while (width < stop && get(1) == 1) {
            plus += power;
            power <<= 1;
            ++width;
        }
        return plus + get(width);
    }

    LzhStatus decode_fastest(std::span<std::byte> out, std::size_t& produced) {
        while (produced < out.size()) {
            if (copy_left > 0) {
                copy(out, produced);
                continue;
            }
            if (remaining_bits() < END_SLACK_BITS && !overrun()) return LzhStatus::END;
            std::uint32_t c = fastest_value(0, FASTEST_LENGTH_STOP);
            if (c == 0) {
                emit(static_cast<std::byte>(get(8)), out, produced);
            } else {
                std::uint32_t distance =
                    fastest_value(FASTEST_POSITION_START, FASTEST_POSITION_STOP);
                if (!start_copy(c - 1 + THRESHOLD, distance + 1)) return LzhStatus::BROKEN;
            }
            if (overrun()) return LzhStatus::BROKEN;
        }
        return LzhStatus::MORE;
    }
};

LzhDecoder::LzhDecoder() : state_(std::make_unique<State>()) {}
LzhDecoder::~LzhDecoder() = default;

void LzhDecoder::start(LzhMethod method, ArchiveInput& input, std::uint64_t offset,
                       std::uint64_t length) {
    State& s = *state_;
    s.input = &input;
    s.next_read = offset;
    s.end = offset + length;
    s.length_bits = length * 8;
    s.chunk_at = s.chunk_length = 0;
    s.bits = 0;
    s.available = 0;
    s.fed_bytes = 0;
    s.read_failed = false;
    s.at = 0;
    s.total = 0;
    s.copy_left = 0;
    s.block_left = 0;
    s.method = method;
    switch (method) {
        case LzhMethod::LH5:
            s.np = 14, s.pbit = 4;
            break;
        case LzhMethod::LH6:
            s.np = 16, s.pbit = 5;
            break;
        case LzhMethod::LH7:
        case LzhMethod::ARJ:
        case LzhMethod::ARJ_FASTEST:
            s.np = MAX_NP, s.pbit = 5;
            break;
    }
}

LzhStatus LzhDecoder::decode(std::span<std::byte> out, std::size_t& produced) {
    State& s = *state_;
    produced = 0;
    LzhStatus status = s.method == LzhMethod::ARJ_FASTEST ? s.decode_fastest(out, produced)
                                                          : s.decode_blocks(out, produced);
    return s.read_failed ? LzhStatus::UNREADABLE : status;
}

std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::byte> bytes) {
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned r = i;
            for (int k = 0; k < 8; ++k)
                r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
            t[i] = static_cast<std::uint16_t>(r);
        }
        return t;
    }();
    for (std::byte b : bytes)
        crc =
            static_cast<std::uint16_t>(table[(crc ^ static_cast<unsigned>(b)) & 0xFF] ^ (crc >> 8));
    return crc;
}

namespace {

// The pieces of a member's data as they are produced: into the buffer, handed to the
// sink when it is full and at the end, with both checks.
struct Production {
    std::span<std::byte> buffer;
    const MemberSink& sink;
    std::size_t fill = 0;
    std::uint64_t handed = 0;
    bool flushed = false;  // a piece went before: the data are not in one piece
    std::uint32_t crc32 = CRC32_PRESET;
    std::uint16_t crc16 = 0;

    bool hand() {
        std::span<const std::byte> piece = std::span<const std::byte>(buffer).first(fill);
        crc32 = crc32_update(crc32, piece);
        crc16 = crc16_update(crc16, piece);
        handed += fill;
        fill = 0;
        if (piece.empty()) return true;
        return sink(piece);
    }
};

}  // namespace

PackedData read_packed_member(const PackedMember& member, std::unique_ptr<LzhDecoder>& decoder,
                              ArchiveInput& input, std::uint64_t limit, std::span<std::byte> buffer,
                              const MemberSink& sink) {
    PackedData result;
    MemberData& data = result.data;
    if (member.method && !decoder) {
        try {
            decoder = std::make_unique<LzhDecoder>();
        } catch (const std::bad_alloc&) {
            data.fault = ArchiveFault::NO_MEMORY;
            return result;
        }
    }
    if (member.method) decoder->start(*member.method, input, member.offset, member.compressed_size);
    std::uint64_t stored_at = member.offset;
    std::uint64_t stored_left = member.compressed_size;
    auto next_piece = [&](std::span<std::byte> into, std::size_t& n) {
        n = 0;
        if (member.method) return decoder->decode(into, n);
        if (stored_left == 0) return LzhStatus::END;
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), stored_left));
        long got = input.read_at(stored_at, into.first(want));
        if (got <= 0) return LzhStatus::UNREADABLE;
        n = static_cast<std::size_t>(got);
        stored_at += n;
        stored_left -= n;
        return LzhStatus::MORE;
    };
    // One byte past the declared size tells that the data go on.
    std::uint64_t target = std::min(limit, member.size + 1);
    std::uint64_t produced = 0;
    Production p{buffer, sink};
    LzhStatus status = LzhStatus::MORE;
    bool stopped = false;
    while (produced < target) {
        std::size_t n = 0;
        if (p.fill == buffer.size()) {
            // A full buffer is handed on only when a byte follows it, so that data of
            // exactly its size still come in one piece.
            std::array<std::byte, 1> probe{};
            status = next_piece(probe, n);
            if (n == 0) break;
            p.flushed = true;
            if (!p.hand()) {
                stopped = true;
                break;
            }
            buffer[0] = probe[0];
        } else {
            std::size_t room = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size() - p.fill, target - produced));
            status = next_piece(buffer.subspan(p.fill, room), n);
        }
        p.fill += n;
        produced += n;
        if (status != LzhStatus::MORE) break;
    }
    if (stopped) {
        data.produced = p.handed;
        data.crc32 = ~p.crc32;
        return result;
    }
    if (status == LzhStatus::UNREADABLE) {
        data.fault = ArchiveFault::UNREADABLE;
    } else if (produced > member.size) {
        data.fault = ArchiveFault::MEMBER_OVERSIZED;
    } else if (status == LzhStatus::BROKEN) {
        // What lies past the declared size is no part of the data: they go on.
        data.fault =
            produced == member.size ? ArchiveFault::MEMBER_OVERSIZED : ArchiveFault::MEMBER_DAMAGED;
    } else if (produced < target) {
        data.ended = true;
        if (produced != member.size) data.fault = ArchiveFault::MEMBER_DAMAGED;
    }
    if (data.fault != ArchiveFault::NONE) return result;
    bool one_piece = !p.flushed;
    if (!p.hand()) {
        data.produced = p.handed;
        data.crc32 = ~p.crc32;
        data.ended = false;
        return result;
    }
    data.produced = p.handed;
    data.crc32 = ~p.crc32;
    result.crc16 = p.crc16;
    if (one_piece) data.whole = std::span<const std::byte>(buffer).first(p.handed);
    return result;
}

bool copy_input(ArchiveInput& input, std::uint64_t offset, std::uint64_t length,
                ArchiveOutput& out) {
    std::array<std::byte, 16384> buffer;
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
        long n = input.read_at(offset, std::span(buffer).first(want));
        if (n <= 0) return false;
        auto got = static_cast<std::size_t>(n);
        if (!out.write(std::span(buffer).first(got))) return false;
        offset += got;
        length -= got;
    }
    return true;
}

std::uint16_t get16(std::span<const std::byte> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned>(bytes[at]) |
                                      static_cast<unsigned>(bytes[at + 1]) << 8);
}

std::uint32_t get32(std::span<const std::byte> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(get16(bytes, at)) |
           static_cast<std::uint32_t>(get16(bytes, at + 2)) << 16;
}

void put16(std::span<std::byte> bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::byte>(value & 0xFF);
    bytes[at + 1] = static_cast<std::byte>(value >> 8);
}

void put32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

bool read_exact(ArchiveInput& input, std::uint64_t offset, std::span<std::byte> into) {
    while (!into.empty()) {
        long n = input.read_at(offset, into);
        if (n <= 0) return false;
        auto got = static_cast<std::size_t>(n);
        into = into.subspan(got);
        offset += got;
    }
    return true;
}

FileStamp stamp_of_dos_time(std::uint32_t dos) {
    std::tm t{};
    t.tm_year = static_cast<int>((dos >> 25) & 0x7F) + 80;
    t.tm_mon = static_cast<int>((dos >> 21) & 0x0F) - 1;
    t.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
    t.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
    t.tm_min = static_cast<int>((dos >> 5) & 0x3F);
    t.tm_sec = static_cast<int>(dos & 0x1F) * 2;
    t.tm_isdst = -1;  // as the host's rules say for that date
    std::time_t seconds = std::mktime(&t);
    return stamp_of_unix_time(seconds == static_cast<std::time_t>(-1) ? 0 : seconds);
}

FileStamp stamp_of_unix_time(std::int64_t seconds) {
    FileStamp stamp;
    stamp.modified_sec = seconds;
    stamp.accessed_sec = seconds;
    return stamp;
}
