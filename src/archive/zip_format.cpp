// The reader: the end record, then the central directory in one forward pass, then the
// local headers in the order in which they lie, each with its data descriptor; every
// byte from the first member to the central directory must belong to a member, and
// whatever precedes the first member must hold no local header.
#include "archive/zip_format.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string_view>

#include "archive/archive_io.h"
#include "archive/zip_decode.h"
#include "archive/zip_records.h"

using namespace zip;

namespace {

// A central record whole but its comment (never read), and so anything else.
constexpr std::size_t BLOCK_SIZE = CENTRAL_SIZE + 2 * MAX_FIELD;
// What one read asks for at least: in the central directory, the records that follow;
// at a local header, the header with its name and extra field nearly always.
constexpr std::size_t DIRECTORY_READ_AHEAD = 65536;
constexpr std::size_t HEADER_READ_AHEAD = 1024;
constexpr std::size_t PREFIX_PIECE = 65536;
constexpr std::size_t DESCRIPTOR_MAX = 24;
constexpr std::uint16_t AE_2 = 2;  // WinZip AES without the CRC
constexpr std::uint8_t HAS_MODIFICATION_TIME = 0x01;
constexpr std::size_t TIMESTAMP_WITH_MODIFICATION_TIME = 1 + 4;
constexpr std::size_t AES_FIELD_SIZE = 7;

// The archive's bytes at any offset, through one block: a read refills it from the
// offset asked for, so that records read in order cost one read per block.
class BlockReader {
public:
    explicit BlockReader(ArchiveInput& in) : in_(in), size_(in.size()), block_(BLOCK_SIZE) {}
    void read_ahead(std::size_t bytes) { ahead_ = bytes; }

    // The n bytes at `offset`, or none when the archive does not hold them all (or a
    // read failed: failed() tells). They stay valid until the next call.
    std::optional<std::span<const std::byte>> at(std::uint64_t offset, std::size_t n) {
        if (offset > size_ || n > size_ - offset || n > block_.size()) return std::nullopt;
        if (offset < start_ || offset + n > start_ + filled_) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
                std::max(n, ahead_), std::min<std::uint64_t>(block_.size(), size_ - offset)));
            start_ = offset;
            filled_ = fill(offset, std::span(block_).first(want));
            if (filled_ < n) {
                failed_ = true;  // the input holds them, but they did not come
                return std::nullopt;
            }
        }
        return std::span<const std::byte>(block_).subspan(static_cast<std::size_t>(offset - start_),
                                                          n);
    }
    bool failed() const { return failed_; }
    std::uint64_t size() const { return size_; }

private:
    std::size_t fill(std::uint64_t offset, std::span<std::byte> into) {
        std::size_t got = 0;
        while (got < into.size()) {
            long n = in_.read_at(offset + got, into.subspan(got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

    ArchiveInput& in_;
    std::uint64_t size_;
    std::vector<std::byte> block_;
    std::uint64_t start_ = 0;
    std::uint64_t filled_ = 0;
    std::size_t ahead_ = HEADER_READ_AHEAD;
    bool failed_ = false;
};

// A fault found while reading, and the member it concerns.
struct Failure {
    ArchiveFault fault = ArchiveFault::NONE;
    std::size_t member = 0;
};

// The end of the archive as its end records declare it.
struct Directory {
    std::uint64_t declared_offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    ZipEnd end;
};

// Whether another end record's signature stands in the tail from `from` on: two readers
// could each take another one for the archive's end, and read another archive.
bool another_end_record(std::span<const std::byte> tail, std::uint64_t tail_start,
                        std::uint64_t from, std::size_t end_record) {
    if (from >= tail_start + tail.size()) return false;
    std::size_t q = from > tail_start ? static_cast<std::size_t>(from - tail_start) : 0;
    for (; q + 4 <= tail.size(); ++q) {
        if (q != end_record && u32(tail, q) == END_SIGNATURE) return true;
    }
    return false;
}

// The zip64 end record, found where its locator says, or (in a self-extractor whose
// offsets count from its ZIP part) just before the locator; it must end at the locator.
std::optional<std::uint64_t> find_zip64_end(BlockReader& in, std::uint64_t declared,
                                            std::uint64_t locator) {
    auto ends_at_locator = [&](std::uint64_t at) {
        std::optional<std::span<const std::byte>> r = in.at(at, ZIP64_END_SIZE);
        if (!r || u32(*r, 0) != ZIP64_END_SIGNATURE) return false;
        std::uint64_t length = u64(*r, 4);
        return length <= locator && at <= locator - length && at + length + 12 == locator;
    };
    if (ends_at_locator(declared)) return declared;
    if (locator >= ZIP64_END_SIZE && ends_at_locator(locator - ZIP64_END_SIZE))
        return locator - ZIP64_END_SIZE;
    return std::nullopt;
}

// The last end record that the bytes after it can hold with its comment, the zip64 end
// record behind it, and the shift of the recorded offsets.
Failure find_directory(BlockReader& in, Directory& d) {
    std::uint64_t size = in.size();
    std::size_t tail_length = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, END_SIZE + MAX_FIELD + ZIP64_LOCATOR_SIZE));
    std::uint64_t tail_start = size - tail_length;
    std::optional<std::span<const std::byte>> read = in.at(tail_start, tail_length);
    if (!read) return {in.failed() ? ArchiveFault::UNREADABLE : ArchiveFault::NOT_AN_ARCHIVE};
    // A copy: reading the zip64 record moves the block.
    std::vector<std::byte> tail(read->begin(), read->end());
    std::span<const std::byte> t(tail);
    for (std::size_t p = tail_length >= END_SIZE ? tail_length - END_SIZE + 1 : 0; p-- > 0;) {
        if (u32(t, p) != END_SIGNATURE || u16(t, p + 20) > tail_length - p - END_SIZE) continue;
        // This disk, the central directory's disk, and the entries on this disk and in all.
        bool other_disks =
            u16(t, p + 4) != 0 || u16(t, p + 6) != 0 || u16(t, p + 8) != u16(t, p + 10);
        std::uint64_t end_at = tail_start + p;
        d.end.comment.assign(reinterpret_cast<const char*>(t.data() + p + END_SIZE),
                             u16(t, p + 20));
        d.count = u16(t, p + 10);
        d.size = u32(t, p + 12);
        d.declared_offset = u32(t, p + 16);
        std::uint64_t directory_end = end_at;
        d.end.zip64 =
            p >= ZIP64_LOCATOR_SIZE && u32(t, p - ZIP64_LOCATOR_SIZE) == ZIP64_LOCATOR_SIGNATURE;
        std::uint64_t zip64_declared = 0;
        if (d.end.zip64) {
            std::size_t locator = p - ZIP64_LOCATOR_SIZE;
            other_disks = other_disks || u32(t, locator + 4) != 0 || u32(t, locator + 16) > 1;
            zip64_declared = u64(t, locator + 8);
        }
        if (other_disks) return {ArchiveFault::MULTI_DISK};
        if (d.end.zip64) {
            std::uint64_t locator_at = end_at - ZIP64_LOCATOR_SIZE;
            std::optional<std::uint64_t> at = find_zip64_end(in, zip64_declared, locator_at);
            if (!at) return {in.failed() ? ArchiveFault::UNREADABLE : ArchiveFault::DAMAGED};
            std::optional<std::span<const std::byte>> r = in.at(*at, ZIP64_END_SIZE);
            if (!r) return {ArchiveFault::UNREADABLE};
            if (u32(*r, 16) != 0 || u32(*r, 20) != 0 || u64(*r, 24) != u64(*r, 32))
                return {ArchiveFault::MULTI_DISK};
            d.count = u64(*r, 32);
            d.size = u64(*r, 40);
            d.declared_offset = u64(*r, 48);
            d.end.zip64_at = *at;
            d.end.zip64_length = locator_at - *at;
            directory_end = *at;
        }
        // The central directory ends where the records after it begin; where its end
        // record places it elsewhere, the offsets count from a later start (a
        // self-extractor not fixed with zip -A), and the zip64 record must agree.
        if (d.size > directory_end || directory_end - d.size < d.declared_offset)
            return {ArchiveFault::DAMAGED};
        d.end.directory_at = directory_end - d.size;
        d.end.directory_size = d.size;
        d.end.shift = d.end.directory_at - d.declared_offset;
        if (d.end.zip64 && d.end.zip64_at != zip64_declared + d.end.shift)
            return {ArchiveFault::DAMAGED};
        std::uint64_t from = d.end.zip64 ? d.end.zip64_at : d.end.directory_at;
        if (another_end_record(t, tail_start, from, p)) return {ArchiveFault::DAMAGED};
        // No central record is smaller than its fixed part.
        if (d.count > d.size / CENTRAL_SIZE) return {ArchiveFault::DAMAGED};
        return {};
    }
    return {ArchiveFault::NOT_AN_ARCHIVE};
}

// Replaces each 32-bit value that is all ones (a 16-bit disk number too) by the next
// 64-bit one of the zip64 field, in the field's order; false when the field lacks one.
// `offset_place` gets the place in the extra field of the offset's value, if it is there.
struct Widened {
    std::uint64_t* value;
    bool is_offset;
    std::uint64_t all_ones;
};
bool widen(std::span<const std::byte> extra, std::initializer_list<Widened> values,
           std::optional<std::size_t>& offset_place) {
    std::optional<Field> field;
    std::size_t at = 0;
    for (const Widened& w : values) {
        if (*w.value != w.all_ones) continue;
        if (!field) field = find_field(extra, ZIP64_FIELD);
        if (!field || at + 8 > field->data.size()) return false;
        *w.value = u64(field->data, at);
        if (w.is_offset) offset_place = field->at + at;
        at += 8;
    }
    return true;
}

// The modification time an extractor restores: Info-ZIP's extended timestamp (seconds
// since 1970, UTC) when the member has one, else its DOS date and time as local time.
FileStamp stamp_of(std::span<const std::byte> extra, std::uint16_t time, std::uint16_t date) {
    FileStamp stamp;
    std::optional<Field> f = find_field(extra, EXTENDED_TIMESTAMP_FIELD);
    if (f && f->data.size() >= TIMESTAMP_WITH_MODIFICATION_TIME &&
        (static_cast<std::uint8_t>(f->data[0]) & HAS_MODIFICATION_TIME)) {
        stamp.modified_sec = static_cast<std::int32_t>(u32(f->data, 1));
    } else {
        std::tm tm{};
        tm.tm_year = 80 + (date >> 9);
        tm.tm_mon = ((date >> 5) & 0x0F) - 1;
        tm.tm_mday = date & 0x1F;
        tm.tm_hour = time >> 11;
        tm.tm_min = (time >> 5) & 0x3F;
        tm.tm_sec = (time & 0x1F) * 2;
        tm.tm_isdst = -1;
        std::time_t t = std::mktime(&tm);
        stamp.modified_sec = t == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(t);
    }
    stamp.accessed_sec = stamp.modified_sec;
    return stamp;
}

// A directory entry: a name that ends with a separator, and nothing in it.
bool is_empty_directory(std::string_view name, const ZipEntry& e) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\') && e.size == 0 &&
           e.compressed == 0;
}

// Fills the member's entry and record from its central record at `at`.
Failure read_central(BlockReader& in, std::uint64_t at, std::uint64_t stop, std::uint64_t shift,
                     std::size_t i, ZipEntry& e, MemberRecord& m) {
    auto damaged = [&in, i] {
        return Failure{in.failed() ? ArchiveFault::UNREADABLE : ArchiveFault::DAMAGED, i};
    };
    std::optional<std::span<const std::byte>> fixed = in.at(at, CENTRAL_SIZE);
    if (!fixed || u32(*fixed, 0) != CENTRAL_SIGNATURE) return damaged();
    std::size_t name_length = u16(*fixed, C_NAME_LENGTH);
    std::size_t extra_length = u16(*fixed, C_EXTRA_LENGTH);
    e.central_at = at;
    e.central_length = CENTRAL_SIZE + name_length + extra_length + u16(*fixed, C_COMMENT_LENGTH);
    if (e.central_length > stop - at) return damaged();
    e.flags = u16(*fixed, C_FLAGS);
    e.method = u16(*fixed, C_METHOD);
    e.recorded_method = e.method;
    e.crc = u32(*fixed, C_CRC);
    e.compressed = u32(*fixed, C_COMPRESSED);
    e.size = u32(*fixed, C_SIZE);
    std::uint64_t disk = u16(*fixed, C_DISK);
    std::uint64_t offset = u32(*fixed, C_OFFSET);
    std::uint16_t time = u16(*fixed, C_TIME);
    std::uint16_t date = u16(*fixed, C_DATE);
    std::optional<std::span<const std::byte>> variable =
        in.at(at + CENTRAL_SIZE, name_length + extra_length);
    if (!variable) return damaged();
    std::span<const std::byte> extra = variable->subspan(name_length);
    m.name.assign(reinterpret_cast<const char*>(variable->data()), name_length);
    std::optional<std::size_t> offset_place;
    if (!widen(extra,
               {{&e.size, false, ALL_ONES_32},
                {&e.compressed, false, ALL_ONES_32},
                {&offset, true, ALL_ONES_32},
                {&disk, false, ALL_ONES_16}},
               offset_place))
        return damaged();
    if (disk != 0) return {ArchiveFault::MULTI_DISK, i};
    if (offset_place) {
        e.offset_in_zip64 = true;
        e.offset_field = CENTRAL_SIZE + name_length + *offset_place;
    }
    if (offset > UINT64_MAX - shift) return damaged();
    e.local_at = offset + shift;

    m.encrypted =
        (e.flags & (ENCRYPTED_FLAG | STRONG_ENCRYPTION_FLAG | MASKED_DIRECTORY_FLAG)) != 0;
    std::uint16_t method = e.method;
    if (method == zip_method::AES) {
        // WinZip AES: the real method and whether the CRC is kept are in its field.
        m.encrypted = true;
        std::optional<Field> aes = find_field(extra, AES_FIELD);
        if (aes && aes->data.size() >= AES_FIELD_SIZE) {
            method = u16(aes->data, 5);
            if (u16(aes->data, 0) != AE_2) m.crc32 = e.crc;
        }
    } else {
        m.crc32 = e.crc;
    }
    m.size = e.size;
    m.compressed_size = e.compressed;
    m.has_data = !is_empty_directory(m.name, e);
    m.method = zip_method_name(method);
    m.decodable = !m.encrypted && zip_method_decodable(method);
    m.stops_at_size = zip_method_stops_at_size(method, e.flags);
    m.stamp = stamp_of(extra, time, date);
    e.method = method;
    return {};
}

// A value that the data descriptor gives: the local header holds it or leaves it 0.
bool deferred_or_equal(std::uint64_t local, std::uint64_t central) {
    return local == central || local == 0;
}

// The data descriptor's length after the data, with or without its signature, its
// sizes in 32 or 64 bits; none when no form of it holds the central record's values.
std::optional<std::size_t> descriptor_length(BlockReader& in, std::uint64_t at, std::uint64_t limit,
                                             const ZipEntry& e, bool zip64_first) {
    std::size_t available =
        static_cast<std::size_t>(std::min<std::uint64_t>(DESCRIPTOR_MAX, limit - at));
    std::optional<std::span<const std::byte>> b = in.at(at, available);
    if (!b) return std::nullopt;
    for (bool signed_form : {true, false}) {
        for (bool wide : {zip64_first, !zip64_first}) {
            std::size_t start = signed_form ? 4 : 0;
            std::size_t length = start + 4 + (wide ? 16 : 8);
            if (length > b->size() || (signed_form && u32(*b, 0) != DESCRIPTOR_SIGNATURE)) continue;
            std::uint64_t compressed = wide ? u64(*b, start + 4) : u32(*b, start + 4);
            std::uint64_t size = wide ? u64(*b, start + 12) : u32(*b, start + 8);
            if (u32(*b, start) == e.crc && compressed == e.compressed && size == e.size)
                return length;
        }
    }
    return std::nullopt;
}

// Whether the local header at the entry's offset describes the same member as its
// central record, and where its data and descriptor end.
Failure read_local(BlockReader& in, std::size_t i, const MemberRecord& m,
                   std::uint64_t directory_at, ZipEntry& e) {
    auto failed = [&in, i](ArchiveFault fault) {
        return Failure{in.failed() ? ArchiveFault::UNREADABLE : fault, i};
    };
    std::optional<std::span<const std::byte>> fixed = in.at(e.local_at, LOCAL_SIZE);
    if (!fixed) return failed(ArchiveFault::DAMAGED);
    if (u32(*fixed, 0) != LOCAL_SIGNATURE) return failed(ArchiveFault::LOCAL_HEADER);
    std::uint16_t flags = u16(*fixed, L_FLAGS);
    std::uint16_t method = u16(*fixed, L_METHOD);
    std::uint32_t crc = u32(*fixed, L_CRC);
    std::uint64_t compressed = u32(*fixed, L_COMPRESSED);
    std::uint64_t size = u32(*fixed, L_SIZE);
    std::size_t name_length = u16(*fixed, L_NAME_LENGTH);
    std::size_t extra_length = u16(*fixed, L_EXTRA_LENGTH);
    std::optional<std::span<const std::byte>> variable =
        in.at(e.local_at + LOCAL_SIZE, name_length + extra_length);
    if (!variable) return failed(ArchiveFault::LOCAL_HEADER);
    std::span<const std::byte> extra = variable->subspan(name_length);
    // A local zip64 field holds both sizes, whichever of them is too large.
    std::optional<Field> zip64 = find_field(extra, ZIP64_FIELD);
    if ((size == ALL_ONES_32 || compressed == ALL_ONES_32) && zip64 && zip64->data.size() >= 16) {
        size = u64(zip64->data, 0);
        compressed = u64(zip64->data, 8);
    } else if (size == ALL_ONES_32 || compressed == ALL_ONES_32) {
        return failed(ArchiveFault::LOCAL_HEADER);
    }
    bool deferred = (flags & DESCRIPTOR_FLAG) != 0;
    bool same_name = name_length == m.name.size() &&
                     std::memcmp(variable->data(), m.name.data(), name_length) == 0;
    bool agrees = same_name && method == e.recorded_method &&
                  (flags & ENCRYPTED_FLAG) == (e.flags & ENCRYPTED_FLAG) &&
                  (deferred ? deferred_or_equal(crc, e.crc) && deferred_or_equal(size, e.size) &&
                                  deferred_or_equal(compressed, e.compressed)
                            : crc == e.crc && size == e.size && compressed == e.compressed);
    if (!agrees) return failed(ArchiveFault::LOCAL_HEADER);
    e.data_at = e.local_at + LOCAL_SIZE + name_length + extra_length;
    if (e.data_at > directory_at || e.compressed > directory_at - e.data_at)
        return failed(ArchiveFault::DAMAGED);
    e.end = e.data_at + e.compressed;
    if (deferred) {
        std::optional<std::size_t> length =
            descriptor_length(in, e.end, directory_at, e, zip64.has_value());
        if (!length) return failed(ArchiveFault::LOCAL_HEADER);
        e.end += *length;
    }
    return {};
}

// Whether the bytes [from, to) hold a local header's signature.
bool holds_local_signature(BlockReader& in, std::uint64_t from, std::uint64_t to, bool& failed) {
    static constexpr std::byte SIGNATURE[4] = {std::byte{'P'}, std::byte{'K'}, std::byte{3},
                                               std::byte{4}};
    for (std::uint64_t at = from; at < to;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(PREFIX_PIECE, to - at));
        std::optional<std::span<const std::byte>> piece = in.at(at, n);
        if (!piece) {
            failed = true;
            return false;
        }
        if (std::search(piece->begin(), piece->end(), std::begin(SIGNATURE), std::end(SIGNATURE)) !=
            piece->end())
            return true;
        // The next piece begins three bytes back, for a signature across the two.
        at += n < 4 || at + n == to ? n : n - 3;
    }
    return false;
}

}  // namespace

bool looks_like_zip(std::span<const std::byte> start) {
    return start.size() >= 4 &&
           (u32(start, 0) == LOCAL_SIGNATURE || u32(start, 0) == END_SIGNATURE);
}

ArchiveFault ZipFormat::open(ArchiveInput& input, std::size_t& member) {
    input_ = &input;
    member = 0;
    records_.clear();
    entries_.clear();
    end_ = {};
    auto fail = [&](const Failure& f) {
        member = f.member;
        return f.fault;
    };
    if (input.size() == 0) return ArchiveFault::NOT_AN_ARCHIVE;
    BlockReader in(input);
    Directory d;
    Failure found = find_directory(in, d);
    if (found.fault == ArchiveFault::NOT_AN_ARCHIVE) {
        // A ZIP that lost its end (a broken upload) still begins with a local header.
        std::optional<std::span<const std::byte>> start = in.at(0, 4);
        if (start && looks_like_zip(*start)) return ArchiveFault::DAMAGED;
    }
    if (found.fault != ArchiveFault::NONE) return found.fault;
    end_ = d.end;
    std::size_t count = static_cast<std::size_t>(d.count);
    member = count;
    records_.resize(count);
    entries_.resize(count);

    in.read_ahead(DIRECTORY_READ_AHEAD);
    std::uint64_t at = end_.directory_at;
    std::uint64_t stop = end_.directory_at + end_.directory_size;
    for (std::size_t i = 0; i < count; ++i) {
        Failure f = read_central(in, at, stop, end_.shift, i, entries_[i], records_[i]);
        if (f.fault != ArchiveFault::NONE) return fail(f);
        at += entries_[i].central_length;
    }
    // Every byte of the central directory belongs to a record.
    if (at != stop) return fail({ArchiveFault::DAMAGED, count});
    if (std::optional<std::size_t> twin = duplicate_name(records_))
        return fail({ArchiveFault::DUPLICATE_NAME, *twin});

    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return entries_[a].local_at < entries_[b].local_at;
    });
    in.read_ahead(HEADER_READ_AHEAD);
    for (std::size_t i : order) {
        Failure f = read_local(in, i, records_[i], end_.directory_at, entries_[i]);
        if (f.fault != ArchiveFault::NONE) return fail(f);
    }
    // The members follow each other without a gap up to the central directory, and
    // nothing before the first one is a local entry that the directory does not list.
    end_.first_member = count == 0 ? end_.directory_at : entries_[order.front()].local_at;
    std::uint64_t expected = end_.first_member;
    for (std::size_t i : order) {
        if (entries_[i].local_at != expected) return fail({ArchiveFault::DAMAGED, count});
        expected = entries_[i].end;
    }
    if (expected != end_.directory_at) return fail({ArchiveFault::DAMAGED, count});
    bool failed = false;
    if (holds_local_signature(in, 0, end_.first_member, failed) || failed)
        return fail({failed ? ArchiveFault::UNREADABLE : ArchiveFault::DAMAGED, count});
    member = count;
    return ArchiveFault::NONE;
}

MemberData ZipFormat::read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                                  const MemberSink& sink) {
    const MemberRecord& m = records_[i];
    const ZipEntry& e = entries_[i];
    MemberData data;
    if (m.encrypted || !m.decodable) {
        data.fault = m.encrypted ? ArchiveFault::ENCRYPTED : ArchiveFault::METHOD;
        return data;
    }
    data = decode_zip_data(*input_, {e.data_at, e.compressed, e.method, e.flags, e.size}, limit,
                           buffer, sink);
    if (data.fault != ArchiveFault::NONE) return data;
    if (data.produced > e.size) {
        data.fault = ArchiveFault::MEMBER_OVERSIZED;
    } else if (data.ended && (data.produced != e.size || data.crc32 != e.crc)) {
        data.fault = ArchiveFault::MEMBER_DAMAGED;
    }
    return data;
}
