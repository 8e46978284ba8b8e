/*
 * Reads 7z and RAR archives through libarchive, and removes members from 7z archives by running
 * the 7z program. open() first walks the archive's own headers, because the checks on volumes, on
 * header encryption and on bytes at the end are made here, and then lets libarchive list the
 * members. read_member() decodes one member in pieces to a sink; it shares one forward-only reader
 * between calls, with next_ counting the headers already taken from it. Removal works on a
 * temporary copy, which is opened and compared with the expected members before a byte of it goes
 * to the output.
 */
#include "archive/libarchive_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "archive/archive_io.h"
#include "archive/libarchive_input.h"
#include "fingerprint/crc32.h"
#include "platform/little_endian.h"

namespace {

// The part of a 7z file that check_seven_zip() reads: a CRC-32 at byte 8 covers bytes 12 to 31,
// which hold the offset and the size of the header at the end. Both count from byte 32.
constexpr std::size_t SEVEN_ZIP_START_HEADER = 32;
// The walks start their first block right after the marker, so these lengths are also starting
// positions.
constexpr std::size_t RAR4_MARKER = 7;
constexpr std::size_t RAR5_MARKER = 8;
constexpr unsigned RAR4_VOLUME = 0x0001;
constexpr unsigned RAR4_HEADERS_ENCRYPTED = 0x0080;
constexpr unsigned RAR5_MAIN_HEADER = 1;
constexpr unsigned RAR5_ENCRYPTION_HEADER = 4;
// Tested in the main header's archive flags, while the next two are tested in the flags that each
// header has. The equal values 0x0001 therefore do not clash.
constexpr unsigned RAR5_VOLUME = 0x0001;
constexpr unsigned RAR5_EXTRA_AREA = 0x0001;
constexpr unsigned RAR5_DATA_AREA = 0x0002;
// The member names given to one run of 7-Zip, in bytes: far within any command line.
constexpr std::size_t NAMES_PER_RUN = 64 * 1024;
constexpr std::size_t COPY_PIECE = 64 * 1024;

std::optional<std::uint64_t> rar5_number(std::span<const std::byte> bytes, std::size_t& at);

// No bounds check here: the caller must make sure that eight bytes follow `at`.
std::uint64_t load_le64_at(std::span<const std::byte> bytes, std::size_t at) {
    return load_le64(bytes.data() + at);
}

// A RAR 5 variable-length number: seven bits a byte, lowest first.
std::optional<std::uint64_t> rar5_number(std::span<const std::byte> bytes, std::size_t& at) {
    // `at` moves past each byte taken, so successive calls read successive fields. For example
    // 0x96 0x01 gives 0x16 + (1 << 7) = 150 and moves `at` by two.
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
        unsigned b = static_cast<unsigned>(bytes[at++]);
        value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return value;
    }
    // Reached when the bytes run out inside a number, or when a tenth byte (shift 63) still says
    // that more follow.
    return std::nullopt;
}

// Checks the start header's CRC and that the end header it points to finishes exactly at the end
// of the file. The member headers themselves are left to libarchive.
ArchiveFault check_seven_zip(ArchiveInput& input) {
    std::array<std::byte, SEVEN_ZIP_START_HEADER> start{};
    long n = input.read_at(0, start);
    if (n < 0) return ArchiveFault::UNREADABLE;
    // A short read means that the file is smaller than a start header, which is damage; only a
    // negative count is a read error.
    if (n != static_cast<long>(start.size()) ||
        ~crc32_update(CRC32_PRESET, std::span(start).subspan(12, 20)) !=
            load_le32(start.data() + 8))
        return ArchiveFault::DAMAGED;
    // The archive ends with its header: the file must end there too. A file cut short
    // (or one volume of a split archive) ends before; one with bytes after it holds
    // what no extractor shows.
    std::uint64_t offset = load_le64_at(start, 12);
    std::uint64_t size = load_le64_at(start, 20);
    std::uint64_t total = input.size() - SEVEN_ZIP_START_HEADER;
    // The order of the tests matters: the first two make sure that offset + size cannot wrap
    // before the sum is taken. In a file of 1000 bytes total is 968, so offset 900 with size 68
    // passes and size 67 is refused.
    if (offset > total || size > total - offset || offset + size != total)
        return ArchiveFault::DAMAGED;
    return ArchiveFault::NONE;
}

// Changes `fault` only when the read itself fails. After a short read the caller's preset value
// stays, so both walks start with DAMAGED and can return `fault` for either case.
bool read_exactly(ArchiveInput& input, std::uint64_t at, std::span<std::byte> into,
                  ArchiveFault& fault) {
    long n = input.read_at(at, into);
    if (n < 0) fault = ArchiveFault::UNREADABLE;
    return n == static_cast<long>(into.size());
}

// RAR 4: every block from the main header to the end block, each header's CRC checked,
// a file's data (ADD_SIZE, with the high half for large files) skipped. The CRC-32 of
// each file entry's data, in order (none for a folder), goes to `crcs`.
ArchiveFault walk_rar4(ArchiveInput& input, std::vector<std::optional<std::uint32_t>>& crcs) {
    ArchiveFault fault = ArchiveFault::DAMAGED;
    const std::uint64_t total = input.size();
    std::vector<std::byte> header;
    for (std::uint64_t pos = RAR4_MARKER; pos < total;) {
        // Each block begins with the same seven bytes: CRC at 0, type at 2, flags at 3 and the
        // header's size at 5. They are read first to learn how much to read for the whole header.
        std::array<std::byte, 7> fixed{};
        if (!read_exactly(input, pos, fixed, fault)) return fault;
        unsigned type = static_cast<unsigned>(fixed[2]);
        unsigned flags = load_le16(fixed.data() + 3);
        std::size_t size = load_le16(fixed.data() + 5);
        header.resize(size);
        // The size includes the seven fixed bytes, so a smaller one is damage. This also lets the
        // CRC step below drop two bytes, and makes `pos` grow with each block, so the loop ends.
        if (size < 7 || !read_exactly(input, pos, header, fault)) return fault;
        // The header stores the low 16 bits of a CRC-32 taken over all of it but the CRC field
        // itself.
        if ((~crc32_update(CRC32_PRESET, std::span(header).subspan(2)) & 0xFFFF) !=
            load_le16(fixed.data()))
            return ArchiveFault::DAMAGED;
        // The first block must be the main header, and its flags decide whether to go on.
        // Encrypted headers have to be refused here, as the blocks after this one could not be
        // parsed.
        if (pos == RAR4_MARKER) {
            if (type != 0x73) return ArchiveFault::DAMAGED;
            if (flags & RAR4_VOLUME) return ArchiveFault::MULTI_DISK;
            if (flags & RAR4_HEADERS_ENCRYPTED) return ArchiveFault::ENCRYPTED;
        }
        std::uint64_t data = 0;
        // This flag says that a 32-bit data size follows the fixed fields, in bytes 7 to 10, hence
        // the minimum of 11.
        if (flags & 0x8000) {
            if (size < 11) return ArchiveFault::DAMAGED;
            data = load_le32(header.data() + 7);
        }
        if (type == 0x74) {
            if (size < 32) return ArchiveFault::DAMAGED;
            if (flags & 0x0003) return ArchiveFault::MULTI_DISK;  // split over volumes
            // Large files carry the upper half of the data size in bytes 32 to 35. A low half of 5
            // and a high half of 1 give 4294967301 bytes.
            if (flags & 0x0100) {
                if (size < 36) return ArchiveFault::DAMAGED;
                data |= static_cast<std::uint64_t>(load_le32(header.data() + 32)) << 32;
            }
            // All three bits must be set for a folder. It still gets an entry in `crcs`, as
            // take_declared_crcs() matches entries to members by position.
            bool folder = (flags & 0x00E0) == 0x00E0;
            crcs.push_back(folder ? std::nullopt : std::optional(load_le32(header.data() + 16)));
        }
        // The header was read in full, so pos + size is within the file and the subtraction cannot
        // wrap. Testing before adding keeps a huge declared size from overflowing `pos`.
        if (data > total - pos - size) return ArchiveFault::DAMAGED;
        pos += size + data;
        // The end block: nothing may follow it.
        if (type == 0x7B) return pos == total ? ArchiveFault::NONE : ArchiveFault::DAMAGED;
    }
    return ArchiveFault::NONE;  // old archives end without an end block
}

// RAR 5: every header from the main one to the end of the archive, each CRC checked,
// data areas skipped; the CRC-32 of each file entry's data goes to `crcs`.
ArchiveFault walk_rar5(ArchiveInput& input, std::vector<std::optional<std::uint32_t>>& crcs) {
    ArchiveFault fault = ArchiveFault::DAMAGED;
    const std::uint64_t total = input.size();
    std::vector<std::byte> header;
    bool first = true;
    for (std::uint64_t pos = RAR5_MARKER; pos < total; first = false) {
        std::array<std::byte, 7> fixed{};
        // Seven bytes are the CRC and up to three bytes of the size number, but fewer may remain
        // near the end of the file, so only what is there is asked for.
        std::size_t got =
            static_cast<std::size_t>(std::min<std::uint64_t>(fixed.size(), total - pos));
        if (!read_exactly(input, pos, std::span(fixed).first(got), fault)) return fault;
        std::size_t at = 4;
        // The size counts from the byte after the size number. Zero, more than 2 MiB, or more than
        // the file still holds is refused before memory is taken for it.
        std::optional<std::uint64_t> size = rar5_number(std::span(fixed).first(got), at);
        if (!size || *size == 0 || *size > (1u << 21) || *size > total - pos - at)
            return ArchiveFault::DAMAGED;
        std::size_t size_bytes = at - 4;
        // The buffer starts with the size number because the CRC covers it too. With a one-byte
        // number saying 10, eleven bytes are read from pos + 4 and the header ends at pos + 15.
        header.resize(size_bytes + static_cast<std::size_t>(*size));
        if (!read_exactly(input, pos + 4, header, fault)) return fault;
        if (~crc32_update(CRC32_PRESET, header) != load_le32(fixed.data()))
            return ArchiveFault::DAMAGED;
        std::span<const std::byte> fields(header);
        at = size_bytes;
        // From here on the fields have no fixed offsets: each number has to be read in order, even
        // when its value is not used, to bring `at` to the next one.
        std::optional<std::uint64_t> type = rar5_number(fields, at);
        std::optional<std::uint64_t> flags = rar5_number(fields, at);
        if (!type || !flags) return ArchiveFault::DAMAGED;
        // Tested before the main header is demanded, since an archive with encrypted headers
        // starts with this one. The headers after it could not be read.
        if (*type == RAR5_ENCRYPTION_HEADER) return ArchiveFault::ENCRYPTED;
        if (first && *type != RAR5_MAIN_HEADER) return ArchiveFault::DAMAGED;
        // The extra area's size is read just to step over it. The area lies inside the header, so
        // it adds nothing to the distance to the next one.
        if ((*flags & RAR5_EXTRA_AREA) && !rar5_number(fields, at)) return ArchiveFault::DAMAGED;
        std::uint64_t data = 0;
        if (*flags & RAR5_DATA_AREA) {
            std::optional<std::uint64_t> d = rar5_number(fields, at);
            if (!d) return ArchiveFault::DAMAGED;
            data = *d;
        }
        std::optional<std::uint64_t> specific = rar5_number(fields, at);  // archive or file flags
        if (!specific) return ArchiveFault::DAMAGED;
        if (*type == RAR5_MAIN_HEADER && (*specific & RAR5_VOLUME)) return ArchiveFault::MULTI_DISK;
        if (*type == 2) {
            if (*flags & 0x0018)
                return ArchiveFault::MULTI_DISK;  // continued from or in another volume
            // Both values are read only to move `at` to the optional time and CRC behind them.
            std::optional<std::uint64_t> unpacked = rar5_number(fields, at);
            std::optional<std::uint64_t> attributes = rar5_number(fields, at);
            if (!unpacked || !attributes) return ArchiveFault::DAMAGED;
            if (*specific & 0x0002) at += 4;  // the modification time
            std::optional<std::uint32_t> crc;
            if (*specific & 0x0004) {
                // Stepping over the time may have moved `at` past the end of the header, so the
                // bounds are checked before the CRC is loaded.
                if (at + 4 > fields.size()) return ArchiveFault::DAMAGED;
                crc = load_le32(fields.data() + at);
            }
            // A folder gets no CRC, nor does a file whose header declares none. An entry is added
            // in either case, to keep the positions in step with the members.
            crcs.push_back((*specific & 0x0001) ? std::nullopt : crc);
        }
        std::uint64_t next = pos + 4 + header.size();
        if (data > total - next) return ArchiveFault::DAMAGED;
        pos = next + data;
        if (*type == 5) return pos == total ? ArchiveFault::NONE : ArchiveFault::DAMAGED;
    }
    return ArchiveFault::DAMAGED;  // cut short: no end of archive header
}

// The seventh byte tells the two layouts apart: 1 means RAR 5, any other value is walked as RAR 4.
// Both need eight bytes to be there, or the archive counts as damaged.
ArchiveFault check_rar(ArchiveInput& input, std::vector<std::optional<std::uint32_t>>& crcs) {
    std::array<std::byte, RAR5_MARKER> marker{};
    ArchiveFault fault = ArchiveFault::DAMAGED;
    if (!read_exactly(input, 0, marker, fault)) return fault;
    return marker[6] == std::byte{1} ? walk_rar5(input, crcs) : walk_rar4(input, crcs);
}

// The member as the entry declares it. A hard link (RAR's file copies among them) holds
// the data of another member, not data of its own.
MemberRecord record_of(struct archive_entry* entry, const char* method) {
    const LibArchive& la = libarchive();
    MemberRecord record;
    // The UTF-8 form is preferred and the raw one is used where there is none. With neither, the
    // name is empty and list_members() refuses the archive.
    const char* name = la.archive_entry_pathname_utf8(entry);
    if (!name) name = la.archive_entry_pathname(entry);
    record.name = name ? name : "";
    record.size =
        la.archive_entry_size_is_set(entry)
            ? static_cast<std::uint64_t>(std::max<la_int64_t>(la.archive_entry_size(entry), 0))
            : 0;
    record.compressed_size = record.size;  // libarchive does not tell it
    // Folders, links and other special entries have no data of their own, so take_declared_crcs()
    // gives them no CRC and read_member() does not hold them to the size.
    record.has_data =
        la.archive_entry_filetype(entry) == AE_IFREG && la.archive_entry_hardlink(entry) == nullptr;
    record.encrypted = la.archive_entry_is_encrypted(entry) != 0;
    record.decodable = !record.encrypted;
    record.method = method;
    if (la.archive_entry_mtime_is_set(entry)) {
        record.stamp.modified_sec = la.archive_entry_mtime(entry);
        record.stamp.modified_nsec = la.archive_entry_mtime_nsec(entry);
    }
    if (la.archive_entry_atime_is_set(entry)) {
        record.stamp.accessed_sec = la.archive_entry_atime(entry);
        record.stamp.accessed_nsec = la.archive_entry_atime_nsec(entry);
    } else {
        // Without an access time of its own, the member takes its modification time for both.
        record.stamp.accessed_sec = record.stamp.modified_sec;
        record.stamp.accessed_nsec = record.stamp.modified_nsec;
    }
    return record;
}

// Compares what two listings declare, without decoding data. Access times are left out.
bool same_member(const MemberRecord& a, const MemberRecord& b) {
    return a.name == b.name && a.size == b.size && a.has_data == b.has_data &&
           a.encrypted == b.encrypted && a.stamp.modified_sec == b.stamp.modified_sec &&
           a.stamp.modified_nsec == b.stamp.modified_nsec;
}

}  // namespace

LibarchiveFormat::LibarchiveFormat(Kind kind)
    : kind_(kind), in_(std::make_unique<LibarchiveInput>()) {}

// The body runs before the fields are destroyed, so the reader goes while `in_`, which it was
// opened on, still exists.
LibarchiveFormat::~LibarchiveFormat() {
    stop_reading();
}

ArchiveFault LibarchiveFormat::check_layout() {
    declared_crcs_.clear();
    return kind_ == Kind::SEVEN_ZIP ? check_seven_zip(*input_) : check_rar(*input_, declared_crcs_);
}

// RAR: the CRCs its headers declare, one per entry that libarchive lists.
ArchiveFault LibarchiveFormat::take_declared_crcs() {
    // The walk and libarchive list the same archive independently, so different counts mean that
    // they disagree on its contents. It is then refused, as a CRC could land on the wrong member.
    if (kind_ != Kind::RAR) return ArchiveFault::NONE;
    if (declared_crcs_.size() != members_.size()) return ArchiveFault::DAMAGED;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].has_data) members_[i].crc32 = declared_crcs_[i];
    }
    return ArchiveFault::NONE;
}

// May be called at any time. The test also keeps libarchive() from being used where the library
// was not loaded, since reader_ is then null.
void LibarchiveFormat::stop_reading() {
    if (reader_) libarchive().archive_read_free(reader_);
    reader_ = nullptr;
}

// A fresh reader over the input, before its first entry.
ArchiveFault LibarchiveFormat::start_reading() {
    stop_reading();
    const LibArchive& la = libarchive();
    reader_ = la.archive_read_new();
    if (!reader_) return ArchiveFault::NO_MEMORY;
    if (kind_ == Kind::SEVEN_ZIP) {
        la.archive_read_support_format_7zip(reader_);
    } else {
        la.archive_read_support_format_rar(reader_);
        la.archive_read_support_format_rar5(reader_);
    }
    // The input and the cleared flag must be in place before the reader is opened on them; an old
    // read_failed would make a later decoding error look like a read error.
    in_->input = input_;
    in_->read_failed = false;
    next_ = 0;
    if (open_libarchive_input(reader_, *in_) != ARCHIVE_OK) return fault_of_reader();
    return ArchiveFault::NONE;
}

// What libarchive's last failure means: a failed read of ours, headers encrypted, or
// damage.
ArchiveFault LibarchiveFormat::fault_of_reader() const {
    // Our own failed read is asked about first, because libarchive would report it as some error
    // of the archive. The reader must still exist here, so callers take the fault before they call
    // stop_reading().
    if (in_->read_failed) return ArchiveFault::UNREADABLE;
    const LibArchive& la = libarchive();
    if (la.archive_errno(reader_) == ENOMEM) return ArchiveFault::NO_MEMORY;
    if (la.archive_read_has_encrypted_entries(reader_) > 0) return ArchiveFault::ENCRYPTED;
    const char* text = la.archive_error_string(reader_);
    // The first letters are left out so that both "Encrypted" and "encrypted", "Passphrase" and
    // "passphrase" match.
    if (text && (std::strstr(text, "ncrypt") || std::strstr(text, "assphrase")))
        return ArchiveFault::ENCRYPTED;
    return ArchiveFault::DAMAGED;
}

ArchiveFault LibarchiveFormat::list_members(std::size_t& member) {
    const LibArchive& la = libarchive();
    const char* method = kind_ == Kind::SEVEN_ZIP ? "7z" : "RAR";
    for (;;) {
        // Set before each header is read, so that after a failure `member` is the index of the
        // entry that failed. After a full listing it is the number of members.
        member = members_.size();
        struct archive_entry* entry = nullptr;
        int rc = la.archive_read_next_header(reader_, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fault_of_reader();
        members_.push_back(record_of(entry, method));
        ++next_;
        if (members_.back().name.empty()) return ArchiveFault::DAMAGED;
        // Skipping an encrypted member's data needs no key; a failure is damage.
        if (la.archive_read_data_skip(reader_) != ARCHIVE_OK) return fault_of_reader();
    }
    member = members_.size();
    return ArchiveFault::NONE;
}

// Keeps a pointer to the input, which must outlive later reads. The layout is checked before
// libarchive sees the archive, and the reader is dropped after the listing, so the first
// read_member() starts a fresh one. After a fault members_ may hold part of the list.
ArchiveFault LibarchiveFormat::open(ArchiveInput& input, std::size_t& member) {
    input_ = &input;
    members_.clear();
    member = 0;
    if (!load_libarchive()) return ArchiveFault::FORMAT_NOT_READ;
    try {
        ArchiveFault fault = check_layout();
        if (fault == ArchiveFault::NONE) fault = start_reading();
        if (fault == ArchiveFault::NONE) fault = list_members(member);
        stop_reading();
        // Waits for the complete listing, as the number of CRCs is compared with the number of
        // members.
        if (fault == ArchiveFault::NONE) fault = take_declared_crcs();
        if (fault != ArchiveFault::NONE) return fault;
    } catch (const std::bad_alloc&) {
        stop_reading();
        return ArchiveFault::NO_MEMORY;
    }
    return check_member_names(members_, member);
}

// Brings the reader to where its next header is member i's: on from where it stands,
// or from the start again.
ArchiveFault LibarchiveFormat::reach(std::size_t i) {
    // The reader only moves forward. After member 2 next_ is 3: for member 5 the entries 3 and 4
    // are skipped, while reading 2 again starts from the beginning. Reading members in rising
    // order avoids decoding a solid archive over and over.
    if (!reader_ || next_ > i) {
        ArchiveFault fault = start_reading();
        if (fault != ArchiveFault::NONE) return fault;
    }
    const LibArchive& la = libarchive();
    while (next_ < i) {
        struct archive_entry* entry = nullptr;
        int rc = la.archive_read_next_header(reader_, &entry);
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fault_of_reader();
        ++next_;
        if (la.archive_read_data_skip(reader_) != ARCHIVE_OK) return fault_of_reader();
    }
    return ArchiveFault::NONE;
}

// Passes the data to the sink in pieces of at most the buffer's size, up to `limit` bytes in all.
// Size and CRC are judged only when the data ended within the limit, since a part of them proves
// nothing.
MemberData LibarchiveFormat::read_member(std::size_t i, std::uint64_t limit,
                                         std::span<std::byte> buffer, const MemberSink& sink) {
    MemberData result;
    const MemberRecord& record = members_.at(i);
    if (record.encrypted) {
        result.fault = ArchiveFault::ENCRYPTED;
        return result;
    }
    const LibArchive& la = libarchive();
    struct archive_entry* entry = nullptr;
    result.fault = reach(i);
    if (result.fault == ArchiveFault::NONE) {
        int rc = la.archive_read_next_header(reader_, &entry);
        ++next_;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) result.fault = fault_of_reader();
    }
    if (result.fault != ArchiveFault::NONE) {
        // next_ was counted up even if the header failed, so the reader's position cannot be
        // relied on. Dropping it makes the next call start over.
        stop_reading();
        return result;
    }
    std::uint32_t crc = CRC32_PRESET;
    bool stopped = false;
    while (!stopped && result.produced < limit) {
        // Never asks for more than the limit leaves: with a buffer of 64 and a limit of 100, the
        // requests are at most 64 and then 36.
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), limit - result.produced));
        la_ssize_t n = la.archive_read_data(reader_, buffer.data(), want);
        if (n < 0) {
            // The data do not decode, or fail their CRC.
            result.fault =
                in_->read_failed ? ArchiveFault::UNREADABLE : ArchiveFault::MEMBER_DAMAGED;
            stop_reading();
            return result;
        }
        if (n == 0) {
            result.ended = true;
            break;
        }
        std::span<const std::byte> piece = buffer.first(static_cast<std::size_t>(n));
        // Each read overwrites the buffer from its start, so `whole` can show the data only while
        // they came in a single piece. It is a view into the caller's buffer, not a copy.
        if (result.produced == 0) {
            result.whole = piece;
        } else {
            result.whole.reset();
        }
        result.produced += piece.size();
        crc = crc32_update(crc, piece);
        stopped = !sink(piece);
    }
    if (!stopped && !result.ended) {
        // At the limit: one more byte tells whether the data end exactly there.
        std::byte probe{};
        // Reads into a byte of its own, so the buffer that `whole` may point to stays as it is.
        // The byte is neither counted in `produced` nor passed to the sink.
        la_ssize_t n = la.archive_read_data(reader_, &probe, 1);
        result.ended = n == 0;
        if (n < 0)
            result.fault =
                in_->read_failed ? ArchiveFault::UNREADABLE : ArchiveFault::MEMBER_DAMAGED;
    }
    result.crc32 = ~crc;
    if (result.produced == 0) result.whole = buffer.first(0);
    // Data that end at another length than the header declares are a fault even if they decoded
    // without error. Entries without data of their own are exempt.
    if (result.ended && record.has_data && result.produced != record.size)
        result.fault = result.produced > record.size ? ArchiveFault::MEMBER_OVERSIZED
                                                     : ArchiveFault::MEMBER_DAMAGED;
    // libarchive leaves a stored RAR member's CRC unchecked: the header's is checked here.
    if (result.ended && result.fault == ArchiveFault::NONE && record.crc32 &&
        *record.crc32 != result.crc32)
        result.fault = ArchiveFault::MEMBER_DAMAGED;
    // After a stop or a fault the reader is left in the middle of a member or in an unknown state,
    // so it is given up. After a normal end or a reached limit it stays for the next member.
    if (stopped || result.fault != ArchiveFault::NONE) stop_reading();
    return result;
}

namespace {

// The working copy beside the upload, removed again whatever happens.
class WorkingCopy {
public:
    WorkingCopy() = default;
    WorkingCopy(const WorkingCopy&) = delete;
    WorkingCopy& operator=(const WorkingCopy&) = delete;
    // Runs on each way out of write_without(), after check_result() has closed its handle. An
    // empty path means that no file was made.
    ~WorkingCopy() {
        if (!path_.text.empty()) {
            (void)platform().delete_file(path_);
            // 7-Zip's own new archive, should it have left one.
            (void)platform().delete_file(HostPath{path_.text + ".tmp"});
        }
    }
    bool create(const HostPath& beside, ArchiveInput& input) {
        FileHandle h(platform().open_temporary(beside, path_));
        if (!h) return false;
        std::vector<std::byte> piece(COPY_PIECE);
        HandleOutput out(h.get());
        for (std::uint64_t pos = 0; pos < input.size();) {
            // A read may return less than a full piece, so `pos` moves by what came. Zero bytes
            // before the input's size is reached counts as failure, which also prevents an endless
            // loop.
            long n = input.read_at(pos, piece);
            if (n <= 0 || !out.write(std::span(piece).first(static_cast<std::size_t>(n))))
                return false;
            pos += static_cast<std::uint64_t>(n);
        }
        // Closing is part of the result: a write error may show up only now, and 7z must find the
        // file complete and closed.
        return h.close() == 0;
    }
    const HostPath& path() const { return path_; }

private:
    HostPath path_;
};

}  // namespace

// Runs `7z d` over the copy, as many times as the names need.
ArchiveFault SevenZipFormat::delete_members(const HostPath& copy,
                                            std::span<const std::size_t> removed) {
    // -spd: no wildcards; -ssc: case counts; "--": no switch and no list file after it.
    const std::vector<std::string> fixed = {rewrite_.program, "d",    "-bd", "-y",
                                            "-ssc",           "-spd", "--",  copy.text};
    // `next` runs over all the removed members and across the runs, so each run takes up where the
    // last one stopped. With nothing to remove, the program is not started.
    std::size_t next = 0;
    while (next < removed.size()) {
        ProgramCall call;
        call.arguments = fixed;
        call.environment = rewrite_.environment;
        std::size_t bytes = 0;
        while (next < removed.size() &&
               (bytes == 0 || bytes + members()[removed[next]].name.size() < NAMES_PER_RUN)) {
            // The extra byte stands for the end of each argument, and makes `bytes` nonzero after
            // the first name, so a name beyond the limit still gets a run of its own. Of three
            // names of 30000 bytes, two fit (60002) and the third waits for the next run.
            bytes += members()[removed[next]].name.size() + 1;
            call.arguments.push_back(members()[removed[next]].name);
            ++next;
        }
        ProgramResult result;
        // Any exit code but 0 counts as failure, 7-Zip's code 1 for warnings among them.
        if (platform().run_program(call, result) != 0 || !result.exited || result.exit_code != 0)
            return ArchiveFault::REWRITE_FAILED;
    }
    return ArchiveFault::NONE;
}

// Takes the new archive only when it holds exactly the members kept, each as it was.
ArchiveFault SevenZipFormat::check_result(const HostPath& copy,
                                          std::span<const std::size_t> removed,
                                          ArchiveOutput& out) {
    FileHandle h(platform().open_file(copy, OpenMode::READ, Sharing::DENY_READ_WRITE));
    FileStatus status;
    if (!h || platform().file_status(h.get(), status) != 0) return ArchiveFault::REWRITE_FAILED;
    HandleInput result_input(h.get(), static_cast<std::uint64_t>(status.size));
    SevenZipFormat result;
    std::size_t member = 0;
    // A full open() repeats the layout, listing and name checks on what 7z wrote.
    if (result.open(result_input, member) != ArchiveFault::NONE)
        return ArchiveFault::REWRITE_FAILED;
    std::vector<const MemberRecord*> kept;
    for (std::size_t i = 0; i < members().size(); ++i) {
        // The search needs `removed` in rising order, which write_without() has checked.
        if (!std::binary_search(removed.begin(), removed.end(), i)) kept.push_back(&members()[i]);
    }
    const std::vector<MemberRecord>& now = result.members();
    if (now.size() != kept.size()) return ArchiveFault::REWRITE_FAILED;
    // Compared position by position, so 7z must also have kept the order. If it removed more or
    // fewer members than named, the count above already differs.
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (!same_member(now[i], *kept[i])) return ArchiveFault::REWRITE_FAILED;
    }
    std::vector<std::byte> piece(COPY_PIECE);
    // Writing starts only after all the comparisons, so a wrong result leaves the output
    // untouched. A failure inside this loop can leave part of the archive written.
    for (std::uint64_t pos = 0; pos < result_input.size();) {
        long n = result_input.read_at(pos, piece);
        if (n <= 0 || !out.write(std::span(piece).first(static_cast<std::size_t>(n))))
            return ArchiveFault::REWRITE_FAILED;
        pos += static_cast<std::uint64_t>(n);
    }
    return ArchiveFault::NONE;
}

ArchiveFault SevenZipFormat::write_without(const ArchiveChanges& changes, ArchiveOutput& out) {
    // Only removal is possible this way; a request that replaces a member's data is refused before
    // any file is made.
    if (!can_rewrite() || !changes.replaced.empty()) return ArchiveFault::REWRITE_FAILED;
    // Sorted indices are needed by the search in check_result(), and indices in range by
    // delete_members(), which looks the names up without a check.
    if (!std::is_sorted(changes.removed.begin(), changes.removed.end()) ||
        std::any_of(changes.removed.begin(), changes.removed.end(),
                    [this](std::size_t i) { return i >= members().size(); })) {
        return ArchiveFault::REWRITE_FAILED;
    }
    try {
        WorkingCopy copy;
        if (!copy.create(rewrite_.beside, *input())) return ArchiveFault::REWRITE_FAILED;
        ArchiveFault fault = delete_members(copy.path(), changes.removed);
        if (fault != ArchiveFault::NONE) return fault;
        return check_result(copy.path(), changes.removed, out);
    } catch (const std::bad_alloc&) {
        return ArchiveFault::NO_MEMORY;
    }
}

std::unique_ptr<ArchiveFormat> make_seven_zip_format(SevenZipRewrite rewrite) {
    return std::make_unique<SevenZipFormat>(std::move(rewrite));
}

std::unique_ptr<ArchiveFormat> make_rar_format() {
    return std::make_unique<RarFormat>();
}
