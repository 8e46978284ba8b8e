// The rewrite: the prefix and every kept member copied byte for byte in the order in
// which they lie, a replaced member deflated anew, the kept central records copied with
// their offsets changed, and the end records written for what is left. Offsets are
// written as the archive counted them: from the start of its ZIP part when it did.
#include <zlib.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <vector>

#include "archive/zip_decode.h"
#include "archive/zip_format.h"
#include "archive/zip_records.h"
#include "fingerprint/crc32.h"

using namespace zip;

namespace {

// The size of the one buffer through which copied bytes pass: 150000 bytes go as pieces of 65536,
// 65536 and 18928.
constexpr std::size_t COPY_PIECE = 65536;
constexpr std::uint16_t VERSION_DEFLATE = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
// 56 - 12 = 44: the field leaves out the 4-byte signature and its own 8 bytes. The reader adds the
// 12 back when it checks that the record ends at its locator.
constexpr std::uint64_t ZIP64_END_LENGTH = ZIP64_END_SIZE - 12;  // as its size field counts

// Writes in order and knows where it is.
class Writer {
public:
    Writer(ArchiveInput& in, ArchiveOutput& out) : in_(in), out_(out), piece_(COPY_PIECE) {}
    std::uint64_t position() const { return position_; }

    // The position moves only after a successful write and starts at 0, so it is the place in the
    // output from which write_without and write_end derive every recorded offset.
    bool write(std::span<const std::byte> bytes) {
        if (!out_.write(bytes)) return false;
        position_ += bytes.size();
        return true;
    }
    // The input's bytes [at, at + length) as they are.
    bool copy(std::uint64_t at, std::uint64_t length) {
        while (length > 0) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(length, piece_.size()));
            if (!read(at, std::span(piece_).first(n)) || !write(std::span(piece_).first(n)))
                return false;
            at += n;
            length -= n;
        }
        return true;
    }
    // Fills `into` whole or fails: a short read is continued, and an end of input before the last
    // byte counts as an error. It leaves position() alone, so old records can be fetched between
    // writes.
    bool read(std::uint64_t at, std::span<std::byte> into) {
        for (std::size_t got = 0; got < into.size();) {
            long n = in_.read_at(at + got, into.subspan(got));
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    ArchiveInput& in_;
    ArchiveOutput& out_;
    std::vector<std::byte> piece_;
    std::uint64_t position_ = 0;
};

// A replaced member's new data, deflated.
struct NewData {
    std::vector<std::byte> deflated;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

// false when zlib has no memory for it, or the data are too large for 32-bit fields.
bool deflate_data(std::span<const std::byte> data, NewData& out) {
    // All ones itself is refused too, since in a 32-bit size field it means "look in the zip64
    // field", and new records carry none. The limit also lets the size fit zlib's 32-bit avail_in.
    if (data.size() >= ALL_ONES_32) return false;
    z_stream z{};
    // Negative window bits give a raw deflate stream; ZIP members hold no zlib header or trailer.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // The bound is zlib's worst case for this size, so a single call with Z_FINISH can end the
    // stream.
    out.deflated.resize(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.deflated.data());
    z.avail_out = static_cast<uInt>(out.deflated.size());
    int r = deflate(&z, Z_FINISH);
    out.deflated.resize(z.total_out);
    deflateEnd(&z);
    // The CRC covers the data before compression, as read_member compares it with what decoding
    // produces. The final inversion is done here, not by crc32_update.
    out.crc = ~crc32_update(CRC32_PRESET, data);
    out.size = data.size();
    return r == Z_STREAM_END && out.deflated.size() < ALL_ONES_32;
}

// The record's fixed part with the fields that a new member's local header and central
// record share, at the local header's places (`shift` 2 later in a central record).
void fill_shared(std::span<std::byte> b, std::size_t shift, std::span<const std::byte> old,
                 const NewData& d, std::size_t name_length) {
    // With shift 0 the method lands at 8 (L_METHOD), with shift 2 at 10 (C_METHOD); the CRC
    // likewise at 14 or 16.
    put16(b, shift + 4, VERSION_DEFLATE);
    // Only the flag for the name's encoding survives, because the name's bytes are copied. A
    // descriptor flag would announce a record that is not written, and an encryption flag would
    // misdescribe plain deflated data.
    put16(b, shift + 6, u16(old, C_FLAGS) & UTF8_FLAG);
    put16(b, shift + 8, zip_method::DEFLATE);
    put16(b, shift + 10, u16(old, C_TIME));
    put16(b, shift + 12, u16(old, C_DATE));
    put32(b, shift + 14, d.crc);
    put32(b, shift + 18, static_cast<std::uint32_t>(d.deflated.size()));
    put32(b, shift + 22, static_cast<std::uint32_t>(d.size));
    put16(b, shift + 26, static_cast<std::uint16_t>(name_length));
    put16(b, shift + 28, 0);  // no extra field: the old one described other data
}

// `old` is the member's old central record whole.
bool write_new_local(Writer& w, std::span<const std::byte> old, const NewData& d) {
    // The name comes from the central record, which read_local has found equal to the local
    // header's.
    std::size_t name_length = u16(old, C_NAME_LENGTH);
    std::vector<std::byte> header(LOCAL_SIZE);
    put32(header, 0, LOCAL_SIGNATURE);
    fill_shared(header, 0, old, d, name_length);
    return w.write(header) && w.write(old.subspan(CENTRAL_SIZE, name_length)) &&
           w.write(d.deflated);
}

bool write_new_central(Writer& w, std::span<const std::byte> old, const NewData& d,
                       std::uint64_t offset) {
    std::size_t name_length = u16(old, C_NAME_LENGTH);
    std::size_t extra_length = u16(old, C_EXTRA_LENGTH);
    std::size_t comment_length = u16(old, C_COMMENT_LENGTH);
    std::vector<std::byte> record(CENTRAL_SIZE);
    put32(record, 0, CENTRAL_SIGNATURE);
    put16(record, C_VERSION_MADE, u16(old, C_VERSION_MADE));
    fill_shared(record, 2, old, d, name_length);
    put16(record, C_COMMENT_LENGTH, static_cast<std::uint16_t>(comment_length));
    // The old field may be all ones, pointing to a zip64 value; that extra field is dropped, so
    // the number must stand here itself.
    put16(record, C_DISK, 0);
    put16(record, C_INTERNAL, u16(old, C_INTERNAL));
    put32(record, C_EXTERNAL, u32(old, C_EXTERNAL));
    // The caller has checked that the offset is below all ones, so the cast loses nothing.
    put32(record, C_OFFSET, static_cast<std::uint32_t>(offset));
    return w.write(record) && w.write(old.subspan(CENTRAL_SIZE, name_length)) &&
           w.write(old.subspan(CENTRAL_SIZE + name_length + extra_length, comment_length));
}

// The kept record as it was, but for its local header's offset.
bool write_kept_central(Writer& w, std::vector<std::byte>& record, const ZipEntry& e,
                        std::uint64_t offset) {
    // The 32-bit field stays all ones, which sends readers to the zip64 value. That value is
    // rewritten even when the new offset would fit in 32 bits, so the record keeps its length.
    if (e.offset_in_zip64) {
        put64(record, e.offset_field, offset);
    } else {
        if (offset >= ALL_ONES_32) return false;  // it would need a zip64 field it lacks
        put32(record, C_OFFSET, static_cast<std::uint32_t>(offset));
    }
    return w.write(record);
}

struct Totals {
    std::uint64_t count = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;  // as the archive counts offsets
};

// An archive that had zip64 records keeps them however small it becomes. Otherwise one value
// reaching its field's all ones adds them: with 70000 members the 16-bit count is capped at 65535
// and the zip64 record holds 70000.
bool write_end(Writer& w, const ZipEnd& end, const Totals& t, const std::string& comment) {
    bool zip64 = end.zip64 || t.count >= ALL_ONES_16 || t.directory_size >= ALL_ONES_32 ||
                 t.directory_offset >= ALL_ONES_32;
    if (zip64) {
        // Taken before the record is written, while the position is still its start; the reader
        // requires this value plus the shift to be the record's place.
        std::uint64_t zip64_at = w.position() - end.shift;
        std::vector<std::byte> record(ZIP64_END_SIZE);
        put32(record, 0, ZIP64_END_SIGNATURE);
        put64(record, 4, ZIP64_END_LENGTH);
        put16(record, 12, VERSION_ZIP64);
        put16(record, 14, VERSION_ZIP64);
        // The versions as the archive's maker wrote them.
        if (end.zip64 && !w.read(end.zip64_at + 12, std::span(record).subspan(12, 4))) return false;
        put64(record, 24, t.count);
        put64(record, 32, t.count);
        put64(record, 40, t.directory_size);
        put64(record, 48, t.directory_offset);
        std::vector<std::byte> locator(ZIP64_LOCATOR_SIZE);
        put32(locator, 0, ZIP64_LOCATOR_SIGNATURE);
        put64(locator, 8, zip64_at);
        put32(locator, 16, 1);
        if (!w.write(record) || !w.write(locator)) return false;
    }
    // The disk numbers at 4 and 6 stay zero from the vector's initialisation; the reader refuses
    // others as MULTI_DISK.
    std::vector<std::byte> record(END_SIZE);
    put32(record, 0, END_SIGNATURE);
    auto count = static_cast<std::uint16_t>(std::min<std::uint64_t>(t.count, ALL_ONES_16));
    put16(record, 8, count);
    put16(record, 10, count);
    put32(record, 12,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(t.directory_size, ALL_ONES_32)));
    put32(record, 16,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(t.directory_offset, ALL_ONES_32)));
    put16(record, 20, static_cast<std::uint16_t>(comment.size()));
    return w.write(record) &&
           w.write(std::as_bytes(std::span<const char>(comment.data(), comment.size())));
}

}  // namespace

// Needs a successful open(), whose input is read again here. Replacements are deflated before the
// first write, so a refusal there leaves the output untouched. Data are then written in file
// order, central records in directory order, and the end records last.
ArchiveFault ZipFormat::write_without(const ArchiveChanges& changes, ArchiveOutput& out) {
    try {
        std::size_t count = entries_.size();
        std::vector<bool> removed(count, false);
        // Each index must be below the member count: at() throws std::out_of_range otherwise, and
        // the handler below takes only bad_alloc. For a member both removed and replaced, removal
        // wins, as both passes skip it first.
        for (std::size_t i : changes.removed)
            removed.at(i) = true;
        std::vector<NewData> replaced(count);
        std::vector<bool> is_replaced(count, false);
        for (const ReplacedMember& r : changes.replaced) {
            // Data too large for 32-bit fields are also reported as NO_MEMORY.
            if (!deflate_data(r.data, replaced.at(r.member))) return ArchiveFault::NO_MEMORY;
            is_replaced[r.member] = true;
        }
        std::string kept_comment = changes.comment.value_or(end_.comment);
        if (kept_comment.size() > MAX_FIELD) kept_comment.resize(MAX_FIELD);

        Writer w(*input_, out);
        // The prefix is at least as long as the shift, since every local_at has the shift added,
        // so the subtractions of the shift below cannot wrap.
        if (!w.copy(0, end_.first_member)) return ArchiveFault::REWRITE_FAILED;
        std::vector<std::size_t> order(count);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
            return entries_[a].local_at < entries_[b].local_at;
        });
        // Filled by the data pass and read by the central pass, both by member index, because the
        // two passes may visit members in different orders.
        std::vector<std::uint64_t> offsets(count);
        std::vector<std::byte> record;
        auto read_record = [&](const ZipEntry& e) {
            record.resize(e.central_length);
            return w.read(e.central_at, record);
        };
        for (std::size_t i : order) {
            if (removed[i]) continue;
            const ZipEntry& e = entries_[i];
            // With a shift of 1000, a member written at 1500 is recorded at 500, and a reader adds
            // the 1000 back.
            offsets[i] = w.position() - end_.shift;
            bool written = is_replaced[i]
                               ? read_record(e) && write_new_local(w, record, replaced[i])
                               : w.copy(e.local_at, e.end - e.local_at);
            if (!written) return ArchiveFault::REWRITE_FAILED;
        }
        Totals t;
        std::uint64_t directory_start = w.position();
        t.directory_offset = directory_start - end_.shift;
        for (std::size_t i = 0; i < count; ++i) {
            if (removed[i]) continue;
            ++t.count;
            bool written =
                read_record(entries_[i]) &&
                (is_replaced[i] ? offsets[i] < ALL_ONES_32 &&
                                      write_new_central(w, record, replaced[i], offsets[i])
                                : write_kept_central(w, record, entries_[i], offsets[i]));
            if (!written) return ArchiveFault::REWRITE_FAILED;
        }
        // Must be measured before write_end moves the position.
        t.directory_size = w.position() - directory_start;
        return write_end(w, end_, t, kept_comment) ? ArchiveFault::NONE
                                                   : ArchiveFault::REWRITE_FAILED;
    } catch (const std::bad_alloc&) {
        // Memory can also run out after writing has begun, so the output may then hold part of an
        // archive.
        return ArchiveFault::NO_MEMORY;
    }
}
