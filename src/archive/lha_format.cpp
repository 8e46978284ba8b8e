/*
 * Reads and rewrites LHA archives, a chain of members that each have a header followed by packed
 * data. open() walks the chain from offset 0: it parses a header by its level, checks its sums,
 * and uses the sizes found there to reach the next one. Each member leaves a record for callers in
 * members_ and, at the same index, the offsets needed later in entries_. read_member() decodes
 * from those offsets, and write_without() copies, drops or patches members by them, so both need a
 * successful open() and an input that is still there.
 */
#include "archive/lha_format.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <string_view>

#include "archive/archive_io.h"
#include "archive/lzh_decoder.h"

namespace {

constexpr std::size_t BASE_SIZE = 22;  // the fields every level has, up to the name's length
constexpr std::size_t AT_METHOD = 2;
constexpr std::size_t METHOD_SIZE = 5;
constexpr std::size_t AT_COMPRESSED = 7;
constexpr std::size_t AT_SIZE = 11;
constexpr std::size_t AT_TIME = 15;
constexpr std::size_t AT_LEVEL = 20;
constexpr std::size_t AT_NAME_LENGTH = 21;
constexpr std::size_t LEVEL2_FIXED = 26;  // through the first extended header's size
constexpr std::size_t LEVEL3_FIXED = 32;
// Levels 2 and 3 have no name in the base header, so the data's CRC sits at 21, where levels 0 and
// 1 keep the name's length. The system byte follows at 23.
constexpr std::size_t LEVEL2_CRC = 21;
constexpr std::size_t LEVEL2_OS = 23;
constexpr std::size_t LEVEL3_HEADER_SIZE = 24;
// A bound of a level 3 header (extended headers of 32-bit sizes): far more than any
// writer's, so that a header cannot make the reader hold gigabytes.
constexpr std::size_t LEVEL3_HEADER_MAX = 1024 * 1024;

constexpr unsigned EXT_COMMON = 0x00;  // the header CRC
constexpr unsigned EXT_NAME = 0x01;
constexpr unsigned EXT_FOLDER = 0x02;
constexpr unsigned EXT_SIZES = 0x42;  // 64-bit compressed and original sizes
constexpr unsigned EXT_UNIX_TIME = 0x54;
constexpr std::byte OS_UNIX{'U'};
constexpr std::byte SEPARATOR{0xFF};

ArchiveFault read_part(ArchiveInput& input, std::uint64_t at, std::span<std::byte> into) {
    // The first test keeps the subtraction from wrapping. A part that runs past the end is DAMAGED
    // (22 bytes at 90 of an input of 100), while a read that fails inside the input is UNREADABLE.
    if (at > input.size() || input.size() - at < into.size()) return ArchiveFault::DAMAGED;
    return read_exact(input, at, into) ? ArchiveFault::NONE : ArchiveFault::UNREADABLE;
}

std::uint64_t get64(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint64_t>(get32(b, at)) | static_cast<std::uint64_t>(get32(b, at + 4))
                                                          << 32;
}

void put64(std::span<std::byte> b, std::size_t at, std::uint64_t v) {
    put32(b, at, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

std::string_view method_of(std::span<const std::byte> header) {
    return {reinterpret_cast<const char*>(header.data()) + AT_METHOD, METHOD_SIZE};
}

// "-xxx-" of the three families that write this header: LHA and LHarc, LArc, PMarc.
bool method_shape(std::string_view m) {
    return m.size() == METHOD_SIZE && m[0] == '-' && m[4] == '-' &&
           (m.substr(1, 2) == "lh" || m.substr(1, 2) == "lz" || m.substr(1, 2) == "pm");
}

bool stored_method(std::string_view m) {
    return m == "-lh0-" || m == "-lz4-" || m == "-pm0-";
}

std::optional<LzhMethod> packed_method(std::string_view m) {
    if (m == "-lh5-") return LzhMethod::LH5;
    if (m == "-lh6-") return LzhMethod::LH6;
    if (m == "-lh7-") return LzhMethod::LH7;
    return std::nullopt;
}

unsigned checksum(std::span<const std::byte> bytes) {
    unsigned sum = 0;
    for (std::byte b : bytes)
        sum += static_cast<unsigned>(b);
    // The sum modulo 256: FF and 02 add up to 0x101 and give 01.
    return sum & 0xFF;
}

// What a header says, as it is read.
struct Parsed {
    std::vector<std::byte> bytes;  // the whole header, extended headers included
    std::size_t base = 0;          // level 0 and 1: the base header's size
    std::string base_name;
    std::optional<std::string> name;
    std::optional<std::string> folder;
    std::optional<std::int64_t> unix_time;
    // This and wide_sizes are offsets in `bytes`, not values. They stay right when the vector
    // grows, and write_replaced() patches the same places in the header it reads again.
    std::optional<std::size_t> header_crc;
    std::optional<std::size_t> wide_sizes;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t extended_size = 0;
    std::byte os{0};
};

// One extended header (type, then its data) at `at` of the header's bytes.
bool take_extended(Parsed& p, std::size_t at, std::size_t data_size) {
    // The callers have checked that the type byte and data_size bytes after it lie inside p.bytes.
    unsigned type = static_cast<unsigned>(p.bytes[at]);
    std::size_t data = at + 1;
    std::string_view text(reinterpret_cast<const char*>(p.bytes.data()) + data, data_size);
    switch (type) {
        case EXT_COMMON:
            if (data_size < 2 || p.header_crc) return false;
            p.header_crc = data;
            break;
        case EXT_NAME:
            if (p.name) return false;  // which of two names would an extractor take?
            p.name = std::string(text);
            break;
        case EXT_FOLDER:
            if (p.folder) return false;
            p.folder = std::string(text);
            break;
        case EXT_SIZES:
            if (data_size < 16 || p.wide_sizes) return false;
            p.wide_sizes = data;
            break;
        case EXT_UNIX_TIME:
            if (data_size < 4) return false;
            // Replaces a time taken from the base header; of several such headers the last counts.
            // Types not listed here are skipped but stay in the bytes, so a rewrite keeps them.
            p.unix_time = get32(p.bytes, data);
            break;
        default:
            break;
    }
    return true;
}

// Extended headers inside the header's bytes, from `at` with the first one's size
// `next`, each ending with the next one's size in `width` bytes; where they end.
std::optional<std::size_t> take_extended_headers(Parsed& p, std::size_t at, std::uint64_t next,
                                                 std::size_t width, std::size_t limit) {
    while (next != 0) {
        // A size counts the type byte, the data and the next size. With a width of 2, a size of 8
        // at offset 26 means the type at 26, five data bytes from 27 and the next size at 32, and
        // `at` moves to 34. The lower bound keeps the data size from wrapping and makes each round
        // advance; the upper one keeps `at` within the limit.
        if (next < 1 + width || next > limit - at) return std::nullopt;
        auto size = static_cast<std::size_t>(next);
        if (!take_extended(p, at, size - 1 - width)) return std::nullopt;
        next = width == 2 ? get16(p.bytes, at + size - 2) : get32(p.bytes, at + size - 4);
        at += size;
    }
    return at;
}

ArchiveFault parse_level01(ArchiveInput& input, std::uint64_t pos, Parsed& p) {
    // The size byte counts neither itself nor the checksum after it: 0x20 means a base header of
    // 34 bytes. The part is read again from its start, now at its full length.
    std::size_t total = static_cast<std::size_t>(p.bytes[0]) + 2;
    p.bytes.resize(total);
    if (total < BASE_SIZE + 2) return ArchiveFault::DAMAGED;
    if (ArchiveFault f = read_part(input, pos, p.bytes); f != ArchiveFault::NONE) return f;
    std::span<const std::byte> b(p.bytes);
    if (checksum(b.subspan(2)) != static_cast<unsigned>(b[1])) return ArchiveFault::DAMAGED;
    std::size_t name_length = static_cast<std::size_t>(b[AT_NAME_LENGTH]);
    unsigned level = static_cast<unsigned>(b[AT_LEVEL]);
    // After the name come the data's CRC (2 bytes) and, in level 1, the system byte and the first
    // extended header's size (3 bytes). A level 1 name of 8 bytes needs 22 + 8 + 2 + 3 = 35.
    std::size_t fixed = BASE_SIZE + name_length + 2 + (level == 1 ? 3 : 0);
    if (fixed > total) return ArchiveFault::DAMAGED;
    p.base = total;
    p.base_name.assign(reinterpret_cast<const char*>(b.data()) + BASE_SIZE, name_length);
    p.compressed = get32(b, AT_COMPRESSED);
    p.size = get32(b, AT_SIZE);
    std::size_t rest = BASE_SIZE + name_length + 2;
    if (level == 0) {
        // LHa for Unix's extension of level 0: 'U', a version, the Unix time, mode and ids.
        if (total - rest >= 6 && b[rest] == OS_UNIX) {
            p.os = OS_UNIX;
            p.unix_time = get32(b, rest + 2);
        }
        return ArchiveFault::NONE;
    }
    p.os = b[rest];
    // The size is taken from the end of the base header, so bytes may stand between the system
    // byte and it. From here on p.bytes is used instead of `b`, because the resizes below can move
    // the vector's memory and leave the span dangling.
    std::uint64_t next = get16(b, total - 2);
    std::uint64_t at = pos + total;
    while (next != 0) {
        if (next < 3) return ArchiveFault::DAMAGED;
        std::size_t start = p.bytes.size();
        // Level 1 keeps its extended headers after the base header. They are appended, so that
        // p.bytes ends up as the whole header, which the header CRC covers.
        p.bytes.resize(start + next);
        if (ArchiveFault f = read_part(input, at, std::span(p.bytes).subspan(start));
            f != ArchiveFault::NONE)
            return f;
        if (!take_extended(p, start, next - 3)) return ArchiveFault::DAMAGED;
        at += next;
        p.extended_size += next;
        next = get16(p.bytes, p.bytes.size() - 2);
    }
    // Level 1 counts its extended headers in the compressed size.
    if (p.extended_size > p.compressed) return ArchiveFault::DAMAGED;
    // A field of 1,000 with 30 bytes of extended headers leaves 970 bytes of data.
    // write_replaced() adds them back.
    p.compressed -= p.extended_size;
    return ArchiveFault::NONE;
}

ArchiveFault parse_level23(ArchiveInput& input, std::uint64_t pos, unsigned level, Parsed& p) {
    std::size_t total = 0;
    std::size_t fixed = level == 2 ? LEVEL2_FIXED : LEVEL3_FIXED;
    if (level == 2) {
        // In level 2 the size covers the whole header, extended headers included, and the 22 bytes
        // already read contain it. Level 3 has it at offset 24, past those bytes, so that branch
        // reads its own fixed part first.
        total = get16(p.bytes, 0);
    } else {
        std::array<std::byte, LEVEL3_FIXED> head{};
        if (ArchiveFault f = read_part(input, pos, head); f != ArchiveFault::NONE) return f;
        if (get16(head, 0) != 4) return ArchiveFault::DAMAGED;  // the size of its size fields
        std::uint32_t size = get32(head, LEVEL3_HEADER_SIZE);
        if (size > LEVEL3_HEADER_MAX) return ArchiveFault::DAMAGED;
        total = size;
    }
    if (total < fixed) return ArchiveFault::DAMAGED;
    p.bytes.resize(total);
    if (ArchiveFault f = read_part(input, pos, p.bytes); f != ArchiveFault::NONE) return f;
    std::span<const std::byte> b(p.bytes);
    p.os = b[LEVEL2_OS];
    p.compressed = get32(b, AT_COMPRESSED);
    p.size = get32(b, AT_SIZE);
    // Levels 2 and 3 store Unix time at this offset; levels 0 and 1 have a DOS time there.
    p.unix_time = get32(b, AT_TIME);
    std::uint64_t next = level == 2 ? get16(b, fixed - 2) : get32(b, fixed - 4);
    std::optional<std::size_t> end =
        take_extended_headers(p, fixed, next, level == 2 ? 2 : 4, total);
    // Writers add one 0 byte where the size's low byte would be 0, like an end marker.
    if (!end || !(*end == total || (*end + 1 == total && b[*end] == std::byte{0})))
        return ArchiveFault::DAMAGED;
    if (p.wide_sizes) {
        // The 64-bit pair takes the place of both 32-bit fields, the compressed size first.
        p.compressed = get64(b, *p.wide_sizes);
        p.size = get64(b, *p.wide_sizes + 8);
    }
    return ArchiveFault::NONE;
}

bool header_crc_holds(const Parsed& p) {
    if (!p.header_crc) return true;
    // The CRC is computed with its own two bytes as zero, hence the copy. A header without one
    // passes.
    std::vector<std::byte> zeroed = p.bytes;
    put16(zeroed, *p.header_crc, 0);
    return crc16_update(0, zeroed) == get16(p.bytes, *p.header_crc);
}

// The format's separators as '/'.
std::string with_slashes(std::string text, bool backslash) {
    for (char& c : text) {
        if (static_cast<std::byte>(c) == SEPARATOR || (backslash && c == '\\')) c = '/';
    }
    return text;
}

std::string name_of(const Parsed& p, bool folder_entry) {
    // In a name from Unix a backslash is an ordinary character and stays. Elsewhere, and in the
    // folder header from any system, it separates.
    bool backslash = p.os != OS_UNIX;
    std::string folder = p.folder ? with_slashes(*p.folder, true) : std::string();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    // The extended name wins over the base header's. A folder of "a", FF, "b" with the name
    // "c.txt" gives "a/b/c.txt"; a folder entry with the folder "docs" and no name gives "docs/".
    std::string name = folder + with_slashes(p.name ? *p.name : p.base_name, backslash);
    if (folder_entry && !name.empty() && name.back() != '/') name += '/';
    return name;
}

}  // namespace

LhaFormat::LhaFormat() = default;
LhaFormat::~LhaFormat() = default;

bool LhaFormat::signature(std::span<const std::byte> head) {
    if (head.size() < BASE_SIZE) return false;
    unsigned level = static_cast<unsigned>(head[AT_LEVEL]);
    if (!method_shape(method_of(head)) || level > 3) return false;
    // Levels 2 and 3 have no checksum byte, so the method's shape and the level decide alone. For
    // levels 0 and 1 the whole base header must lie in `head`, which can take 255 + 2 = 257 bytes.
    if (level >= 2) return true;
    std::size_t total = static_cast<std::size_t>(head[0]) + 2;
    return total <= head.size() && total >= BASE_SIZE + 2 &&
           checksum(head.subspan(2, total - 2)) == static_cast<unsigned>(head[1]);
}

ArchiveFault LhaFormat::open(ArchiveInput& input, std::size_t& member) {
    // Kept for read_member() and write_without(), so the input must outlive their use.
    input_ = &input;
    members_.clear();
    entries_.clear();
    try {
        if (ArchiveFault f = read_headers(member); f != ArchiveFault::NONE) return f;
    } catch (const std::bad_alloc&) {
        member = members_.size();
        return ArchiveFault::NO_MEMORY;
    }
    return check_member_names(members_, member);
}

ArchiveFault LhaFormat::read_headers(std::size_t& member) {
    std::uint64_t pos = 0;
    for (;;) {
        // Set before anything is read, so that a fault names the member whose header was being
        // read.
        member = members_.size();
        if (pos == input_->size()) {
            // No end marker: what lhasa and LHA accept as the end too.
            return members_.empty() ? ArchiveFault::NOT_AN_ARCHIVE : ArchiveFault::NONE;
        }
        Parsed p;
        // One byte first: an end marker can be the input's last byte, where reading a base header
        // would fail as DAMAGED.
        p.bytes.resize(1);
        if (ArchiveFault f = read_part(*input_, pos, p.bytes); f != ArchiveFault::NONE) return f;
        if (p.bytes[0] == std::byte{0}) {
            if (members_.empty()) return ArchiveFault::NOT_AN_ARCHIVE;
            // Bytes after the end marker are refused, not ignored.
            return pos + 1 == input_->size() ? ArchiveFault::NONE : ArchiveFault::DAMAGED;
        }
        p.bytes.resize(BASE_SIZE);
        if (members_.empty() && input_->size() < BASE_SIZE) return ArchiveFault::NOT_AN_ARCHIVE;
        if (ArchiveFault f = read_part(*input_, pos, p.bytes); f != ArchiveFault::NONE) return f;
        // A copy, because parsing resizes p.bytes and a view into it would dangle.
        std::string method(method_of(p.bytes));
        unsigned level = static_cast<unsigned>(p.bytes[AT_LEVEL]);
        if (!method_shape(method) || level > 3)
            return members_.empty() ? ArchiveFault::NOT_AN_ARCHIVE : ArchiveFault::DAMAGED;
        ArchiveFault f =
            level <= 1 ? parse_level01(*input_, pos, p) : parse_level23(*input_, pos, level, p);
        if (f != ArchiveFault::NONE) return f;
        if (!header_crc_holds(p)) return ArchiveFault::DAMAGED;

        Entry e;
        e.header = pos;
        e.header_size = p.bytes.size();
        e.data = pos + p.bytes.size();
        // Compares by subtraction, since a 64-bit compressed size added to e.data could wrap round
        // and seem to fit.
        if (e.data > input_->size() || input_->size() - e.data < p.compressed)
            return ArchiveFault::DAMAGED;
        e.end = e.data + p.compressed;
        e.level = level;
        e.method = method;
        e.header_crc = p.header_crc;
        e.wide_sizes = p.wide_sizes;
        e.extended_size = p.extended_size;
        // With a name of 8 bytes the CRC of levels 0 and 1 is at 22 + 8 = 30.
        e.crc_at =
            level <= 1 ? BASE_SIZE + static_cast<std::size_t>(p.bytes[AT_NAME_LENGTH]) : LEVEL2_CRC;
        e.crc16 = get16(p.bytes, e.crc_at);

        bool folder = method == "-lhd-";
        // A folder has no data that an extractor writes: bytes there would be hidden.
        if (folder && p.compressed != 0) return ArchiveFault::DAMAGED;
        MemberRecord m;
        m.name = name_of(p, folder);
        m.size = p.size;
        m.compressed_size = p.compressed;
        m.has_data = !folder;
        m.method = method;
        // A method of the right shape that is not decoded here is still listed, and a rewrite can
        // copy it; reading it gives the fault METHOD.
        m.decodable = folder || stored_method(method) || packed_method(method).has_value();
        m.stamp = p.unix_time ? stamp_of_unix_time(*p.unix_time)
                              : stamp_of_dos_time(get32(p.bytes, AT_TIME));
        members_.push_back(std::move(m));
        entries_.push_back(std::move(e));
        pos = entries_.back().end;
    }
}

MemberData LhaFormat::read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                                  const MemberSink& sink) {
    const MemberRecord& m = members_[i];
    const Entry& e = entries_[i];
    MemberData data;
    if (!m.has_data) {
        data.ended = limit > 0;
        return data;
    }
    if (!m.decodable) {
        data.fault = ArchiveFault::METHOD;
        return data;
    }
    PackedMember packed;
    // Empty for the stored methods: decodable has already ruled out the unknown ones.
    packed.method = packed_method(e.method);
    packed.offset = e.data;
    packed.compressed_size = e.end - e.data;
    packed.size = m.size;
    PackedData read = read_packed_member(packed, decoder_, *input_, limit, buffer, sink);
    // The CRC is of the whole decoded data, so it is compared only when the end was reached; a
    // read cut off by the limit says nothing about it.
    if (read.data.fault == ArchiveFault::NONE && read.data.ended && read.crc16 != e.crc16)
        read.data.fault = ArchiveFault::MEMBER_DAMAGED;
    return read.data;
}

ArchiveFault LhaFormat::write_replaced(std::size_t i, std::span<const std::byte> data,
                                       ArchiveOutput& out) {
    const Entry& e = entries_[i];
    // In level 1 the field counts the extended headers too: 1,000 bytes of data with 30 of headers
    // are written as 1,030, while the size field says 1,000. For other levels extended_size is 0.
    // The sum must fit 32 bits even when there are 64-bit fields.
    std::uint64_t compressed = data.size() + e.extended_size;
    if (compressed > 0xFFFFFFFFu) return ArchiveFault::REWRITE_FAILED;
    // The old header is patched in place and keeps its length, name and time, so the offsets noted
    // in the entry still fit.
    std::vector<std::byte> header(e.header_size);
    if (!read_exact(*input_, e.header, header)) return ArchiveFault::REWRITE_FAILED;
    std::string_view stored = "-lh0-";
    for (std::size_t k = 0; k < METHOD_SIZE; ++k)
        header[AT_METHOD + k] = static_cast<std::byte>(stored[k]);
    put32(header, AT_COMPRESSED, static_cast<std::uint32_t>(compressed));
    put32(header, AT_SIZE, static_cast<std::uint32_t>(data.size()));
    if (e.wide_sizes) {
        put64(header, *e.wide_sizes, data.size());
        put64(header, *e.wide_sizes + 8, data.size());
    }
    put16(header, e.crc_at, crc16_update(0, data));
    if (e.level <= 1) {
        std::size_t base = static_cast<std::size_t>(header[0]) + 2;
        // Comes after the method, sizes and data CRC are in place, since it sums them all. The
        // header CRC comes last because it covers this byte too; in level 1 it lies beyond the
        // base header, so writing it does not upset the checksum.
        header[1] = static_cast<std::byte>(checksum(std::span(header).subspan(2, base - 2)));
    }
    if (e.header_crc) {
        put16(header, *e.header_crc, 0);
        put16(header, *e.header_crc, crc16_update(0, header));
    }
    return out.write(header) && out.write(data) ? ArchiveFault::NONE : ArchiveFault::REWRITE_FAILED;
}

// Members go out in their old order, and the untouched ones are copied from header to end byte for
// byte. A member both removed and replaced is removed, and of two replacements for one member the
// later counts. Indexes are checked before anything is written, but a later fault can leave
// earlier members in `out`.
ArchiveFault LhaFormat::write_without(const ArchiveChanges& changes, ArchiveOutput& out) {
    try {
        std::vector<bool> removed(members_.size(), false);
        for (std::size_t i : changes.removed)
            removed.at(i) = true;
        std::vector<const ReplacedMember*> replaced(members_.size(), nullptr);
        for (const ReplacedMember& r : changes.replaced)
            replaced.at(r.member) = &r;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (removed[i]) continue;
            const Entry& e = entries_[i];
            if (replaced[i]) {
                if (ArchiveFault f = write_replaced(i, replaced[i]->data, out);
                    f != ArchiveFault::NONE)
                    return f;
            } else if (!copy_input(*input_, e.header, e.end - e.header, out)) {
                return ArchiveFault::REWRITE_FAILED;
            }
        }
        // The end marker is written even when the archive that was read had none.
        const std::array<std::byte, 1> end{std::byte{0}};
        if (!out.write(end)) return ArchiveFault::REWRITE_FAILED;
    } catch (const std::bad_alloc&) {
        return ArchiveFault::NO_MEMORY;
    } catch (const std::out_of_range&) {
        return ArchiveFault::REWRITE_FAILED;  // a change names no member: a caller's bug
    }
    return ArchiveFault::NONE;
}
