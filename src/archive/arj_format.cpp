/*
 * Parses an archive in one pass at open(), main header first, then the chain of local headers up
 * to the end marker, and later serves reads and rewrites from the offsets noted then. members_ and
 * extents_ run in parallel, so one index gives both a member's description and its place in the
 * input. read_header does the checking of bounds, CRC and texts for main and local headers alike,
 * and later code relies on those checks when it reads fields at fixed places. The input is kept by
 * pointer and read again by read_member and write_without, so it must outlive them, and open()
 * must have succeeded first.
 */
#include "archive/arj_format.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <string_view>

#include "archive/archive_io.h"
#include "archive/lzh_decoder.h"
#include "fingerprint/crc32.h"

namespace {

constexpr std::byte ID_1{0x60};
constexpr std::byte ID_2{0xEA};
constexpr std::size_t PREFIX = 4;  // the id and the basic header's size
constexpr std::size_t CRC_SIZE = 4;
constexpr std::size_t HEADER_MAX = 2600;  // ARJ's own bound of a basic header
constexpr std::size_t COMMENT_MAX = 2048;
// read_texts refuses a header whose first size is below this, so the fields up to and including
// AT_CRC (bytes 20 to 23) can be read without a bounds check. Fields at 30 or beyond need a test
// of the first size.
constexpr std::size_t FIRST_MIN = 30;  // the fixed fields of a basic header

// Places in the basic header.
constexpr std::size_t AT_FIRST_SIZE = 0;
constexpr std::size_t AT_HOST_OS = 3;
constexpr std::size_t AT_FLAGS = 4;
constexpr std::size_t AT_METHOD = 5;
constexpr std::size_t AT_TYPE = 6;
constexpr std::size_t AT_TIME = 8;
constexpr std::size_t AT_COMPRESSED = 12;
constexpr std::size_t AT_SIZE = 16;
// In a local header the same place holds the CRC-32 of the member's original data.
constexpr std::size_t AT_CRC = 20;          // main header: where ARJ-PROTECT's data begin
constexpr std::size_t AT_PROTECTION = 30;   // main header: ARJ-PROTECT's amount
constexpr std::size_t AT_VOLUME_SIZE = 42;  // the original size of a file split over volumes

constexpr unsigned GARBLED = 0x01;
constexpr unsigned VOLUME = 0x04;     // main: a multi-volume archive; local: continued in the next
// The same bit as PROTECTED: which meaning holds depends on whether the header is the main one or
// a local one.
constexpr unsigned EXTFILE = 0x08;    // local: continued from the previous volume
constexpr unsigned PROTECTED = 0x08;  // main: ARJ-PROTECT data follow the end marker
constexpr unsigned SECURED = 0x40;

constexpr unsigned TYPE_BINARY = 0;
constexpr unsigned TYPE_TEXT = 1;
constexpr unsigned TYPE_MAIN = 2;

// ARJ on these hosts records a time as Unix seconds, elsewhere as a DOS date and time.
constexpr unsigned HOST_UNIX = 2;
constexpr unsigned HOST_NEXT = 8;

constexpr std::uint8_t METHOD_STORED = 0;
// The highest method decoded here. 1 to 3 go to the decoder as ARJ, 4 as ARJ_FASTEST; a member
// with a higher number is listed, but reading it gives METHOD.
constexpr std::uint8_t METHOD_FASTEST = 4;

unsigned byte_at(std::span<const std::byte> b, std::size_t at) {
    return static_cast<unsigned>(b[at]);
}

// The running CRC has to be inverted at the end to give the value that ARJ stores, both for
// headers and for member data.
std::uint32_t crc_of(std::span<const std::byte> bytes) {
    return ~crc32_update(CRC32_PRESET, bytes);
}

// Reads bytes that the archive must hold: DAMAGED when it ends before them.
ArchiveFault read_part(ArchiveInput& input, std::uint64_t at, std::span<std::byte> into) {
    // Compared by subtraction, after `at` is known to lie within the input, so that a huge offset
    // cannot wrap round and pass.
    if (at > input.size() || input.size() - at < into.size()) return ArchiveFault::DAMAGED;
    return read_exact(input, at, into) ? ArchiveFault::NONE : ArchiveFault::UNREADABLE;
}

// One header: its basic header, whose CRC holds, and where its extended headers end.
struct Header {
    std::vector<std::byte> basic;  // empty for the end marker
    std::uint64_t extended = 0;    // where its extended headers begin
    std::uint64_t end = 0;         // past them
    std::string name;
    std::string comment;
};

// The basic header's name and comment, each closed by a NUL, the comment's ending the
// header: false when they do not.
bool read_texts(Header& h) {
    std::string_view all(reinterpret_cast<const char*>(h.basic.data()), h.basic.size());
    std::size_t first = byte_at(h.basic, AT_FIRST_SIZE);
    // The first size is also where the name begins, so it must lie inside the header.
    if (first < FIRST_MIN || first >= all.size()) return false;
    std::size_t name_end = all.find('\0', first);
    if (name_end == std::string_view::npos) return false;
    std::size_t comment_end = all.find('\0', name_end + 1);
    // For example, with a first size of 30, the name A.TXT and no comment, the NULs lie at 35 and
    // 36 and the header must be 37 bytes long. A missing second NUL gives npos, which fails here
    // too.
    if (comment_end != all.size() - 1) return false;
    h.name = all.substr(first, name_end - first);
    h.comment = all.substr(name_end + 1, comment_end - name_end - 1);
    return true;
}

// The basic header at `at` (the id, its size, itself and its CRC) and its extended
// headers, each with a CRC of its own.
ArchiveFault read_header(ArchiveInput& input, std::uint64_t at, Header& h) {
    std::array<std::byte, PREFIX> prefix{};
    if (ArchiveFault f = read_part(input, at, prefix); f != ArchiveFault::NONE) return f;
    if (prefix[0] != ID_1 || prefix[1] != ID_2) return ArchiveFault::DAMAGED;
    std::size_t size = get16(prefix, 2);
    h.basic.clear();
    // The end marker is the id and a size of 0, four bytes with no CRC and no extended headers.
    // The empty `basic` is what tells the caller of it, so it is cleared before this test.
    if (size == 0) {
        h.end = at + PREFIX;
        return ArchiveFault::NONE;
    }
    // Checked before the buffer is allocated: the size is still an unverified number from the
    // file.
    if (size < FIRST_MIN || size > HEADER_MAX) return ArchiveFault::DAMAGED;
    std::vector<std::byte> bytes(size + CRC_SIZE);
    if (ArchiveFault f = read_part(input, at + PREFIX, bytes); f != ArchiveFault::NONE) return f;
    std::span<const std::byte> basic = std::span<const std::byte>(bytes).first(size);
    if (crc_of(basic) != get32(bytes, size)) return ArchiveFault::DAMAGED;
    h.basic.assign(basic.begin(), basic.end());
    if (!read_texts(h)) return ArchiveFault::DAMAGED;

    std::uint64_t pos = at + PREFIX + size + CRC_SIZE;
    h.extended = pos;
    // Each extended header is a 2-byte length, its bytes and a CRC; a length of 0 closes the list.
    // With the list at 58 and one header of 10 bytes, the next length is read at 58 + 2 + 10 + 4 =
    // 74, and if that is 0 the member's data begin at 76. Every pass moves forward, so the loop
    // ends at the latest where the input does.
    for (;;) {
        std::array<std::byte, 2> length{};
        if (ArchiveFault f = read_part(input, pos, length); f != ArchiveFault::NONE) return f;
        pos += length.size();
        std::size_t n = get16(length, 0);
        if (n == 0) break;
        std::vector<std::byte> extended(n + CRC_SIZE);
        if (ArchiveFault f = read_part(input, pos, extended); f != ArchiveFault::NONE) return f;
        if (crc_of(std::span<const std::byte>(extended).first(n)) != get32(extended, n))
            return ArchiveFault::DAMAGED;
        pos += extended.size();
    }
    h.end = pos;
    return ArchiveFault::NONE;
}

// Whether a header whose CRC holds begins at `at`: ARJ's own test when it looks for the
// main header.
bool header_at(ArchiveInput& input, std::uint64_t at) {
    std::array<std::byte, PREFIX> prefix{};
    if (read_part(input, at, prefix) != ArchiveFault::NONE) return false;
    std::size_t size = get16(prefix, 2);
    if (prefix[0] != ID_1 || prefix[1] != ID_2 || size < FIRST_MIN || size > HEADER_MAX)
        return false;
    std::vector<std::byte> bytes(size + CRC_SIZE);
    if (read_part(input, at + PREFIX, bytes) != ArchiveFault::NONE) return false;
    return crc_of(std::span<const std::byte>(bytes).first(size)) == get32(bytes, size);
}

bool starts_as_program(ArchiveInput& input) {
    std::array<std::byte, 4> head{};
    if (read_part(input, 0, head) != ArchiveFault::NONE) return false;
    bool mz = head[0] == std::byte{'M'} && head[1] == std::byte{'Z'};
    bool elf = head[0] == std::byte{0x7F} && head[1] == std::byte{'E'} &&
               head[2] == std::byte{'L'} && head[3] == std::byte{'F'};
    return mz || elf;
}

// The first header ARJ's search finds in a self-extractor, within the stub limit.
std::optional<std::uint64_t> find_main_header(ArchiveInput& input) {
    std::uint64_t limit = std::min<std::uint64_t>(input.size(), ARJ_STUB_LIMIT);
    std::array<std::byte, 8192> chunk{};
    // The last byte of the chunk before, so that an id split between two chunks (0x60 at 8191,
    // 0xEA at 8192) is still found.
    std::byte last{0};
    for (std::uint64_t at = 0; at < limit;) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - at));
        if (!read_exact(input, at, std::span(chunk).first(want))) return std::nullopt;
        for (std::size_t i = 0; i < want; ++i) {
            std::byte before = i == 0 ? last : chunk[i - 1];
            std::uint64_t candidate = at + i - 1;
            // The match is made on the id's second byte, hence the candidate one byte back. The
            // limit bounds only where the id lies; the header itself may run past it. An id whose
            // CRC fails is passed over, since a program may hold these two bytes by chance.
            if (chunk[i] == ID_2 && before == ID_1 && at + i > 0 && header_at(input, candidate))
                return candidate;
        }
        last = chunk[want - 1];
        at += want;
    }
    return std::nullopt;
}

FileStamp stamp_of(std::span<const std::byte> basic) {
    unsigned host = byte_at(basic, AT_HOST_OS);
    std::uint32_t time = get32(basic, AT_TIME);
    return host == HOST_UNIX || host == HOST_NEXT ? stamp_of_unix_time(time)
                                                  : stamp_of_dos_time(time);
}

std::string method_name(unsigned method) {
    return method == METHOD_STORED ? "stored" : "method " + std::to_string(method);
}

bool write_bytes(ArchiveOutput& out, std::span<const std::byte> bytes) {
    return out.write(bytes);
}

// A basic header with its id, size and CRC before and after it.
bool write_basic(ArchiveOutput& out, std::span<const std::byte> basic) {
    std::array<std::byte, PREFIX> prefix{ID_1, ID_2};
    put16(prefix, 2, static_cast<std::uint16_t>(basic.size()));
    std::array<std::byte, CRC_SIZE> crc{};
    put32(crc, 0, crc_of(basic));
    return write_bytes(out, prefix) && write_bytes(out, basic) && write_bytes(out, crc);
}

}  // namespace

// Constructor and destructor are defined here, where LzhDecoder is a complete type: the header
// only declares it, and the unique_ptr needs the full type to delete it.
ArjFormat::ArjFormat() = default;
ArjFormat::~ArjFormat() = default;

// `head` must hold the whole basic header with its CRC, at most 4 + 2600 + 4 = 2608 bytes; a
// shorter piece of a valid archive gives false.
bool ArjFormat::signature(std::span<const std::byte> head) {
    MemoryInput input(head);
    return header_at(input, 0);
}

// The order matters: the local headers start at main_end_, and check_end needs end_marker_ and the
// main header's fields. On a fault `member` is the index of the member being read at the time.
ArchiveFault ArjFormat::open(ArchiveInput& input, std::size_t& member) {
    input_ = &input;
    members_.clear();
    extents_.clear();
    member = 0;
    try {
        ArchiveFault fault = read_main_header(member);
        if (fault == ArchiveFault::NONE) fault = read_local_headers(member);
        if (fault == ArchiveFault::NONE) fault = check_end();
        if (fault != ArchiveFault::NONE) return fault;
    } catch (const std::bad_alloc&) {
        member = members_.size();
        return ArchiveFault::NO_MEMORY;
    }
    // Names are checked last, since the check needs the full list.
    return check_member_names(members_, member);
}

ArchiveFault ArjFormat::read_main_header(std::size_t& member) {
    member = 0;
    stub_ = 0;
    if (!header_at(*input_, 0)) {
        // An id at the very start with no valid header behind it is a broken ARJ, not some other
        // kind of file, and no search is made past it. The search is only for files that begin as
        // a program.
        std::array<std::byte, 2> id{};
        bool arj =
            read_part(*input_, 0, id) == ArchiveFault::NONE && id[0] == ID_1 && id[1] == ID_2;
        if (arj) return ArchiveFault::DAMAGED;
        if (!starts_as_program(*input_)) return ArchiveFault::NOT_AN_ARCHIVE;
        std::optional<std::uint64_t> found = find_main_header(*input_);
        if (!found) return ArchiveFault::NOT_AN_ARCHIVE;
        stub_ = *found;
    }
    Header h;
    if (ArchiveFault f = read_header(*input_, stub_, h); f != ArchiveFault::NONE) return f;
    // The first header ARJ finds is the main one: a local header there is another archive.
    if (h.basic.empty() || byte_at(h.basic, AT_TYPE) != TYPE_MAIN) return ArchiveFault::DAMAGED;
    unsigned flags = byte_at(h.basic, AT_FLAGS);
    // A main header marked as part of a set is refused before any local header is read.
    if (flags & VOLUME) return ArchiveFault::MULTI_DISK;
    protected_ = (flags & PROTECTED) != 0;
    secured_ = (flags & SECURED) != 0;
    main_basic_ = h.basic;
    comment_ = h.comment;
    main_end_ = h.end;
    return ArchiveFault::NONE;
}

ArchiveFault ArjFormat::read_local_headers(std::size_t& member) {
    std::uint64_t pos = main_end_;
    for (;;) {
        // Set before each header is read, so that a fault names the member it struck, counting
        // from 0.
        member = members_.size();
        Header h;
        if (ArchiveFault f = read_header(*input_, pos, h); f != ArchiveFault::NONE) return f;
        if (h.basic.empty()) {
            end_marker_ = pos;
            return ArchiveFault::NONE;
        }
        std::span<const std::byte> b(h.basic);
        unsigned type = byte_at(b, AT_TYPE);
        unsigned flags = byte_at(b, AT_FLAGS);
        auto method = static_cast<std::uint8_t>(byte_at(b, AT_METHOD));
        std::uint64_t compressed = get32(b, AT_COMPRESSED);
        // A second main header among the members would be another archive inside this one.
        if (type == TYPE_MAIN) return ArchiveFault::DAMAGED;
        if (h.end > input_->size() || input_->size() - h.end < compressed)
            return ArchiveFault::DAMAGED;

        MemberRecord m;
        m.name = h.name;
        m.size = get32(b, AT_SIZE);
        m.compressed_size = compressed;
        m.crc32 = get32(b, AT_CRC);
        // Types other than binary and text are kept in the list, but read_member gives no bytes
        // for them.
        m.has_data = type == TYPE_BINARY || type == TYPE_TEXT;
        m.encrypted = (flags & GARBLED) != 0;
        m.method = method_name(method);
        m.decodable = method <= METHOD_FASTEST;
        m.stamp = stamp_of(b);
        // Directories, labels and special files have no data an extractor would write:
        // bytes there would be seen by nobody but a scanner that went looking for them.
        if (!m.has_data && compressed != 0) return ArchiveFault::DAMAGED;
        // Both lists grow together, one entry each, before the volume test below, so the member
        // named by MULTI_DISK is already in the list.
        members_.push_back(std::move(m));
        extents_.push_back({pos, h.end, h.end + compressed, method, (flags & GARBLED) != 0});
        if (flags & (VOLUME | EXTFILE)) return ArchiveFault::MULTI_DISK;
        pos = h.end + compressed;
    }
}

// ARJ writes nothing after the end marker but ARJ-PROTECT's recovery data, which the
// main header says are there and where they begin.
ArchiveFault ArjFormat::check_end() {
    std::uint64_t after = end_marker_ + PREFIX;
    if (after == input_->size()) return ArchiveFault::NONE;
    // The place is accepted counted either from the start of the file or from the main header.
    // With a program of 1,000 bytes and an end marker that finishes at 51,000, both 51,000 and
    // 50,000 are accepted.
    std::uint64_t recovery = get32(main_basic_, AT_CRC);
    if (protected_ && (recovery == after || recovery + stub_ == after)) return ArchiveFault::NONE;
    return ArchiveFault::DAMAGED;
}

std::optional<std::string> ArjFormat::comment() const {
    if (comment_.empty()) return std::nullopt;
    return comment_;
}

MemberData ArjFormat::read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                                  const MemberSink& sink) {
    const MemberRecord& m = members_[i];
    const Extent& e = extents_[i];
    MemberData data;
    if (!m.has_data) {
        // With nothing to give, the end is reached at once, unless the caller allowed no bytes at
        // all.
        data.ended = limit > 0;
        return data;
    }
    // Encryption is tested before the method, so a garbled member of an unknown method is reported
    // as ENCRYPTED.
    if (m.encrypted) {
        data.fault = ArchiveFault::ENCRYPTED;
        return data;
    }
    if (!m.decodable) {
        data.fault = ArchiveFault::METHOD;
        return data;
    }
    PackedMember packed;
    if (e.method == METHOD_FASTEST)
        packed.method = LzhMethod::ARJ_FASTEST;
    else if (e.method != METHOD_STORED)
        packed.method = LzhMethod::ARJ;
    packed.offset = e.data;
    packed.compressed_size = e.end - e.data;
    packed.size = m.size;
    PackedData read = read_packed_member(packed, decoder_, *input_, limit, buffer, sink);
    // The CRC covers the whole member, so it is compared only when the end was reached: a read
    // stopped at `limit` has the CRC of a part. A fault already found is kept.
    if (read.data.fault == ArchiveFault::NONE && read.data.ended && read.data.crc32 != *m.crc32)
        read.data.fault = ArchiveFault::MEMBER_DAMAGED;
    return read.data;
}

ArchiveFault ArjFormat::write_main_header(const ArchiveChanges& changes, ArchiveOutput& out) {
    // Worked out from the old basic header, before a new comment changes its length: this is a
    // place in the input, not in the output.
    std::uint64_t main_extended = stub_ + PREFIX + main_basic_.size() + CRC_SIZE;
    // With nothing to change, the header and its extended headers are copied as they stand, CRCs
    // included.
    if (!changes.comment && !protected_)
        return copy_input(*input_, stub_, main_end_ - stub_, out) ? ArchiveFault::NONE
                                                                  : ArchiveFault::REWRITE_FAILED;
    std::vector<std::byte> basic = main_basic_;
    if (protected_) {
        // The recovery data would describe the old archive: the new one has none.
        basic[AT_FLAGS] &= ~std::byte{PROTECTED};
        put32(basic, AT_CRC, 0);
        // This byte exists only when the fixed fields reach past 30; in a shorter header it would
        // be the first letter of the name.
        if (byte_at(basic, AT_FIRST_SIZE) > AT_PROTECTION) basic[AT_PROTECTION] = std::byte{0};
    }
    if (changes.comment) {
        const std::string& text = *changes.comment;
        if (text.size() > COMMENT_MAX || text.find('\0') != std::string::npos)
            return ArchiveFault::REWRITE_FAILED;
        std::size_t name_end = byte_at(basic, AT_FIRST_SIZE);
        // Ends without a bounds check because read_texts found the name's NUL when the archive was
        // opened.
        while (basic[name_end] != std::byte{0})
            ++name_end;
        // Cuts off the old comment and keeps the name with its NUL. With a name of 5 letters from
        // 30 on, 36 bytes stay, and the comment "Hi" with its NUL makes 39.
        basic.resize(name_end + 1);
        for (char c : text)
            basic.push_back(static_cast<std::byte>(c));
        basic.push_back(std::byte{0});
        // The comment's own limit is not enough, since a long name shares the same header.
        if (basic.size() > HEADER_MAX) return ArchiveFault::REWRITE_FAILED;
    }
    // The extended headers follow unchanged: they have CRCs of their own, which the new basic
    // header does not affect.
    if (!write_basic(out, basic) ||
        !copy_input(*input_, main_extended, main_end_ - main_extended, out))
        return ArchiveFault::REWRITE_FAILED;
    return ArchiveFault::NONE;
}

ArchiveFault ArjFormat::write_replaced(std::size_t i, std::span<const std::byte> data,
                                       ArchiveOutput& out) {
    const Extent& e = extents_[i];
    // ARJ's size fields have 32 bits, so larger data cannot be described.
    if (data.size() > 0xFFFFFFFFu) return ArchiveFault::REWRITE_FAILED;
    Header h;
    // Local headers are not kept by open(), so this one is read again, with all its checks, to be
    // changed in place. Its name, comment and time stay as they were.
    if (read_header(*input_, e.header, h) != ArchiveFault::NONE)
        return ArchiveFault::REWRITE_FAILED;
    std::vector<std::byte>& basic = h.basic;
    auto size = static_cast<std::uint32_t>(data.size());
    basic[AT_METHOD] = std::byte{METHOD_STORED};
    basic[AT_FLAGS] &= ~std::byte{GARBLED};  // the new data are plain
    put32(basic, AT_COMPRESSED, size);
    // Stored data are as long packed as unpacked, so both sizes are the same.
    put32(basic, AT_SIZE, size);
    put32(basic, AT_CRC, crc_of(data));
    // The field is there only when the fixed part reaches 46 bytes, and 0 in it is left as 0. A
    // value there is the member's original size, which must follow the new data.
    if (byte_at(basic, AT_FIRST_SIZE) >= AT_VOLUME_SIZE + 4 && get32(basic, AT_VOLUME_SIZE) != 0)
        put32(basic, AT_VOLUME_SIZE, size);
    // The range copied from h.extended to e.data includes the zero length that closes the extended
    // headers, so the new data begin where a reader looks for them.
    if (!write_basic(out, basic) || !copy_input(*input_, h.extended, e.data - h.extended, out) ||
        !write_bytes(out, data))
        return ArchiveFault::REWRITE_FAILED;
    return ArchiveFault::NONE;
}

// Writes straight through in archive order: program, main header, members, end marker. On a
// failure `out` may already hold part of the new archive. The replacement data are only referred
// to and must live until the call returns.
ArchiveFault ArjFormat::write_without(const ArchiveChanges& changes, ArchiveOutput& out) {
    try {
        std::vector<bool> removed(members_.size(), false);
        for (std::size_t i : changes.removed)
            removed.at(i) = true;
        std::vector<std::span<const std::byte>> replaced(members_.size());
        std::vector<bool> is_replaced(members_.size(), false);
        for (const ReplacedMember& r : changes.replaced) {
            // The checked at() comes first and throws for a bad index, which also guards the plain
            // index in the next statement, as both vectors have the same length. If a member is
            // named twice, the later data are used.
            is_replaced.at(r.member) = true;
            replaced[r.member] = r.data;
        }
        if (!copy_input(*input_, 0, stub_, out)) return ArchiveFault::REWRITE_FAILED;
        if (ArchiveFault f = write_main_header(changes, out); f != ArchiveFault::NONE) return f;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            // Removal is tested first, so a member both removed and replaced is left out.
            if (removed[i]) continue;
            if (is_replaced[i]) {
                if (ArchiveFault f = write_replaced(i, replaced[i], out); f != ArchiveFault::NONE)
                    return f;
            } else if (!copy_input(*input_, extents_[i].header,
                                   extents_[i].end - extents_[i].header, out)) {
                return ArchiveFault::REWRITE_FAILED;
            }
        }
        // A fresh end marker, with nothing copied from behind the old one, so that recovery data
        // stay out of the new archive.
        const std::array<std::byte, PREFIX> end{ID_1, ID_2, std::byte{0}, std::byte{0}};
        if (!write_bytes(out, end)) return ArchiveFault::REWRITE_FAILED;
    } catch (const std::bad_alloc&) {
        return ArchiveFault::NO_MEMORY;
    } catch (const std::out_of_range&) {
        return ArchiveFault::REWRITE_FAILED;  // a change names no member: a caller's bug
    }
    return ArchiveFault::NONE;
}
