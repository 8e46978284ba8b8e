#include "archive/archive_layout.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/little_endian.h"
#include "platform/stream.h"

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;      // "PK\3\4"
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;    // "PK\1\2"
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;        // "PK\5\6"
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;  // "PK\6\6"
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t MAX_FIELD = 0xFFFF;  // a name, an extra field or a comment
constexpr std::uint16_t ZIP64_FIELD = 0x0001;
constexpr std::uint32_t ALL_ONES_32 = 0xFFFFFFFF;
constexpr std::uint16_t ENCRYPTED_FLAG = 0x0001;
constexpr std::uint16_t DATA_DESCRIPTOR_FLAG = 0x0008;
// A central record whole (its comment is skipped, never read), and so anything else.
constexpr std::size_t BLOCK_SIZE = CENTRAL_SIZE + 2 * MAX_FIELD;
// What one read asks for at least: in the central directory, the records that follow;
// at a local header, the header with its name and extra field nearly always (and the
// next members' headers too, when they are small), but little of the data after it.
constexpr std::size_t DIRECTORY_READ_AHEAD = 65536;
constexpr std::size_t HEADER_READ_AHEAD = 1024;

// The archive's bytes at any offset, through one block: a read refills it from the
// offset asked for, so that records read in order cost one read per block.
class BlockReader {
public:
    BlockReader(Handle h, std::int64_t size) : h_(h), size_(size), block_(BLOCK_SIZE) {}
    void read_ahead(std::size_t bytes) { ahead_ = bytes; }

    // The n bytes at `offset`, or none when the archive does not hold them all (or a
    // read failed: failed() tells). They stay valid until the next call, which may
    // refill the block.
    std::optional<std::span<const std::byte>> at(std::uint64_t offset, std::size_t n) {
        if (offset > static_cast<std::uint64_t>(size_) ||
            n > static_cast<std::uint64_t>(size_) - offset || n > block_.size())
            return std::nullopt;
        std::int64_t start = static_cast<std::int64_t>(offset);
        if (start < start_ || start + static_cast<std::int64_t>(n) > start_ + filled_) {
            std::size_t want = std::min<std::size_t>(
                std::max(n, ahead_),
                std::min<std::uint64_t>(block_.size(), static_cast<std::uint64_t>(size_ - start)));
            filled_ = 0;
            if (platform().seek(h_, start, Whence::START) != start) {
                failed_ = true;
                return std::nullopt;
            }
            start_ = start;
            filled_ = static_cast<std::int64_t>(read_fully(h_, std::span(block_).first(want)));
            if (filled_ < static_cast<std::int64_t>(n)) {
                failed_ = true;  // the file holds them, but they did not come
                return std::nullopt;
            }
        }
        return std::span<const std::byte>(block_).subspan(static_cast<std::size_t>(start - start_),
                                                          n);
    }
    bool failed() const { return failed_; }

private:
    Handle h_;
    std::int64_t size_;
    std::vector<std::byte> block_;
    std::int64_t start_ = 0;
    std::int64_t filled_ = 0;
    std::size_t ahead_ = HEADER_READ_AHEAD;
    bool failed_ = false;
};

std::uint16_t u16(std::span<const std::byte> b, std::size_t at) {
    return load_le16(b.data() + at);
}
std::uint32_t u32(std::span<const std::byte> b, std::size_t at) {
    return load_le32(b.data() + at);
}
std::uint64_t u64(std::span<const std::byte> b, std::size_t at) {
    return load_le64(b.data() + at);
}

// The data of the first zip64 extended information field, or none.
std::optional<std::span<const std::byte>> zip64_field(std::span<const std::byte> extra) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        std::uint16_t id = u16(extra, at);
        std::size_t length = u16(extra, at + 2);
        if (at + 4 + length > extra.size()) return std::nullopt;
        if (id == ZIP64_FIELD) return extra.subspan(at + 4, length);
        at += 4 + length;
    }
    return std::nullopt;
}

// Replaces each 32-bit value that is all ones by the next 64-bit one of the zip64
// field, in the field's order; false when the field lacks one.
bool widen(std::span<const std::byte> extra, std::initializer_list<std::uint64_t*> values) {
    std::optional<std::span<const std::byte>> field;
    std::size_t at = 0;
    for (std::uint64_t* value : values) {
        if (*value != ALL_ONES_32) continue;
        if (!field) field = zip64_field(extra);
        if (!field || at + 8 > field->size()) return false;
        *value = u64(*field, at);
        at += 8;
    }
    return true;
}

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool other_disks = false;  // a part of an archive split over several disks
};

// Whether another end record's signature stands in the tail after `from`, an offset
// in the file past which only the archive's end belongs: two readers could each take
// another one for the archive's end, and read another archive.
bool another_end_record(std::span<const std::byte> tail, std::uint64_t tail_start,
                        std::uint64_t from, std::size_t end_record) {
    // A zip64 locator may name any 64-bit offset: one past the file has no tail after
    // it (and is refused when its record is read), and the place in the tail must not
    // wrap around.
    if (from >= tail_start + tail.size()) return false;
    std::size_t q = from > tail_start ? static_cast<std::size_t>(from - tail_start) : 0;
    for (; q + 4 <= tail.size(); ++q) {
        if (q != end_record && u32(tail, q) == END_SIGNATURE) return true;
    }
    return false;
}

// The last end record that the bytes after it can hold with its comment, and the
// zip64 end record that its locator names; none when there is none, or when another
// one follows the central directory.
std::optional<Directory> find_directory(BlockReader& in, std::int64_t size) {
    std::size_t tail = static_cast<std::size_t>(
        std::min<std::int64_t>(size, END_SIZE + MAX_FIELD + ZIP64_LOCATOR_SIZE));
    std::uint64_t tail_start = static_cast<std::uint64_t>(size) - tail;
    std::optional<std::span<const std::byte>> bytes = in.at(tail_start, tail);
    if (!bytes || tail < END_SIZE) return std::nullopt;
    for (std::size_t p = tail - END_SIZE + 1; p-- > 0;) {
        if (u32(*bytes, p) != END_SIGNATURE || u16(*bytes, p + 20) > tail - p - END_SIZE) continue;
        // This disk, the central directory's disk, and the entries on this disk and in all.
        bool other_disks = u16(*bytes, p + 4) != 0 || u16(*bytes, p + 6) != 0 ||
                           u16(*bytes, p + 8) != u16(*bytes, p + 10);
        Directory d{u32(*bytes, p + 16), u32(*bytes, p + 12), other_disks};
        bool zip64 = p >= ZIP64_LOCATOR_SIZE &&
                     u32(*bytes, p - ZIP64_LOCATOR_SIZE) == ZIP64_LOCATOR_SIGNATURE;
        std::size_t locator = zip64 ? p - ZIP64_LOCATOR_SIZE : 0;
        std::uint64_t end64 = zip64 ? u64(*bytes, locator + 8) : 0;
        other_disks = other_disks || (zip64 && u32(*bytes, locator + 16) > 1);
        if (another_end_record(*bytes, tail_start, zip64 ? end64 : d.offset, p))
            return std::nullopt;
        if (zip64) {
            // The block moves: nothing of the tail is read after this.
            std::optional<std::span<const std::byte>> record = in.at(end64, ZIP64_END_SIZE);
            if (!record || u32(*record, 0) != ZIP64_END_SIGNATURE) return std::nullopt;
            other_disks = other_disks || u32(*record, 16) != 0 || u32(*record, 20) != 0;
            d = {u64(*record, 48), u64(*record, 40), other_disks};
        }
        return d;
    }
    return std::nullopt;
}

struct Central {
    std::uint16_t flags = 0;
    std::uint64_t local_offset = 0;
    std::uint64_t disk = 0;  // on which the member begins
    std::size_t length = 0;  // of the whole record, comment included
};

// What a central record and a local header share: the fields at a local header's
// offsets (a central record has them two bytes later, after the version that made
// it), then the name and the extra field, which follow the fixed part.
struct Record {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::span<const std::byte> name;
    std::span<const std::byte> extra;
};

// `fixed` is read before the name and extra field, whose read may refill the block.
std::optional<Record> read_record(BlockReader& in, std::span<const std::byte> fixed,
                                  std::size_t shift, std::uint64_t variable_at) {
    Record r;
    r.flags = u16(fixed, shift + 6);
    r.method = u16(fixed, shift + 8);
    r.crc = u32(fixed, shift + 14);
    r.compressed = u32(fixed, shift + 18);
    r.size = u32(fixed, shift + 22);
    std::size_t name_length = u16(fixed, shift + 26);
    std::size_t extra_length = u16(fixed, shift + 28);
    std::optional<std::span<const std::byte>> variable =
        in.at(variable_at, name_length + extra_length);
    if (!variable) return std::nullopt;
    r.name = variable->first(name_length);
    r.extra = variable->subspan(name_length);
    return r;
}

bool has_name(const Record& r, const CentralRecord& expected) {
    return std::string_view(reinterpret_cast<const char*>(r.name.data()), r.name.size()) ==
           expected.name;
}

constexpr std::size_t CENTRAL_SHIFT = 2;

// The central record at `at`, if it is the one libzip read.
std::optional<Central> read_central(BlockReader& in, std::uint64_t at,
                                    const CentralRecord& expected) {
    std::optional<std::span<const std::byte>> fixed = in.at(at, CENTRAL_SIZE);
    if (!fixed || u32(*fixed, 0) != CENTRAL_SIGNATURE) return std::nullopt;
    Central c;
    c.disk = u16(*fixed, 34);
    if (c.disk == 0xFFFF) c.disk = ALL_ONES_32;  // then in the zip64 field, after the rest
    c.local_offset = u32(*fixed, 42);
    std::size_t comment_length = u16(*fixed, 32);
    std::optional<Record> r = read_record(in, *fixed, CENTRAL_SHIFT, at + CENTRAL_SIZE);
    if (!r) return std::nullopt;
    c.flags = r->flags;
    c.length = CENTRAL_SIZE + r->name.size() + r->extra.size() + comment_length;
    if (!widen(r->extra, {&r->size, &r->compressed, &c.local_offset, &c.disk})) return std::nullopt;
    bool same = has_name(*r, expected) && r->crc == expected.crc && r->size == expected.size &&
                r->compressed == expected.compressed_size && r->method == expected.method;
    if (!same) return std::nullopt;
    return c;
}

// Where a member lies: its local header, name, extra field and data.
struct Extent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Members that share bytes: each one's data would be another's header or data, the
// way of the bombs that make one small archive extract to a huge one.
bool overlapping(std::vector<Extent> extents) {
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].start < extents[i - 1].end) return true;
    }
    return false;
}

// A value that the data descriptor gives: the local header holds it or leaves it 0.
bool deferred_or_equal(std::uint64_t local, std::uint64_t central) {
    return local == central || local == 0;
}

// Whether the local header at the central record's offset describes the same member,
// and its data ends before the central directory begins.
LayoutResult check_local(BlockReader& in, const Central& c, const CentralRecord& expected,
                         std::uint64_t directory_offset, Extent& extent) {
    std::optional<std::span<const std::byte>> fixed = in.at(c.local_offset, LOCAL_SIZE);
    if (!fixed) return in.failed() ? LayoutResult::UNREADABLE : LayoutResult::DIRECTORY_DAMAGED;
    std::optional<Record> r;
    if (u32(*fixed, 0) == LOCAL_SIGNATURE)
        r = read_record(in, *fixed, 0, c.local_offset + LOCAL_SIZE);
    if (!r) return in.failed() ? LayoutResult::UNREADABLE : LayoutResult::LOCAL_HEADER_DISAGREES;
    // A local zip64 field holds both sizes, whichever of them is too large.
    std::optional<std::span<const std::byte>> field = zip64_field(r->extra);
    if ((r->size == ALL_ONES_32 || r->compressed == ALL_ONES_32) && field && field->size() >= 16) {
        r->size = u64(*field, 0);
        r->compressed = u64(*field, 8);
    } else if (!widen(r->extra, {&r->size, &r->compressed})) {
        return LayoutResult::LOCAL_HEADER_DISAGREES;
    }
    bool deferred = (r->flags & DATA_DESCRIPTOR_FLAG) != 0;
    bool agrees = has_name(*r, expected) && r->method == expected.method &&
                  (r->flags & ENCRYPTED_FLAG) == (c.flags & ENCRYPTED_FLAG) &&
                  (deferred ? deferred_or_equal(r->crc, expected.crc) &&
                                  deferred_or_equal(r->size, expected.size) &&
                                  deferred_or_equal(r->compressed, expected.compressed_size)
                            : r->crc == expected.crc && r->size == expected.size &&
                                  r->compressed == expected.compressed_size);
    if (!agrees) return LayoutResult::LOCAL_HEADER_DISAGREES;
    std::uint64_t data_start = c.local_offset + LOCAL_SIZE + r->name.size() + r->extra.size();
    if (data_start > directory_offset || expected.compressed_size > directory_offset - data_start)
        return LayoutResult::DIRECTORY_DAMAGED;
    extent = {c.local_offset, data_start + expected.compressed_size};
    return LayoutResult::AGREES;
}

}  // namespace

LayoutCheck check_layout(Handle h, std::int64_t size, std::size_t count, const RecordOf& record) {
    BlockReader in(h, size);
    auto failure = [&in](LayoutResult damaged, std::size_t member = 0) {
        return LayoutCheck{in.failed() ? LayoutResult::UNREADABLE : damaged, member};
    };
    std::optional<Directory> directory = find_directory(in, size);
    if (!directory) return failure(LayoutResult::DIRECTORY_DAMAGED);
    if (directory->other_disks) return {LayoutResult::MULTI_DISK, 0};
    // The central directory in one pass, then the local headers in the order in which
    // they lie: both read forward, a block at a time.
    in.read_ahead(DIRECTORY_READ_AHEAD);
    std::uint64_t at = directory->offset;
    std::uint64_t end = directory->offset + directory->size;
    std::vector<Central> centrals(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<Central> c = read_central(in, at, record(i));
        if (!c || c->length > end - std::min(at, end))
            return failure(LayoutResult::DIRECTORY_DAMAGED);
        if (c->disk != 0) return {LayoutResult::MULTI_DISK, i};
        at += c->length;
        centrals[i] = *c;
    }
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&centrals](std::size_t a, std::size_t b) {
        return centrals[a].local_offset < centrals[b].local_offset;
    });
    in.read_ahead(HEADER_READ_AHEAD);
    std::vector<Extent> extents(count);
    for (std::size_t i : order) {
        LayoutResult local = check_local(in, centrals[i], record(i), directory->offset, extents[i]);
        if (local != LayoutResult::AGREES) return {local, i};
    }
    return overlapping(extents) ? LayoutCheck{LayoutResult::DIRECTORY_DAMAGED, 0} : LayoutCheck{};
}
