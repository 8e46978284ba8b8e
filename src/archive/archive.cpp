#include "archive/archive.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>
#include <vector>

#include "archive/libzip.h"
#include "detect/examination_limits.h"
#include "fingerprint/crc32.h"
#include "platform/little_endian.h"
#include "platform/stream.h"

namespace {

constexpr char LOCAL_HEADER_START[4] = {'P', 'K', 3, 4};
// Info-ZIP's extended timestamp: a flags byte, then the modification time in seconds
// since 1970 (UTC) when the flags' lowest bit is set. unzip restores this one.
constexpr zip_uint16_t EXTENDED_TIMESTAMP_FIELD = 0x5455;
constexpr std::uint8_t HAS_MODIFICATION_TIME = 0x01;
constexpr zip_uint16_t TIMESTAMP_WITH_MODIFICATION_TIME = 1 + 4;
constexpr std::uint32_t UNIX_FILE_TYPE = 0170000;
constexpr std::uint32_t UNIX_SYMBOLIC_LINK = 0120000;

// What libzip's error says of a member: a read of the archive that failed is no
// damage, whatever libzip made of it.
ArchiveFault fault_of(const zip_error_t* error, const ArchiveSource& source) {
    if (source.read_failed) return ArchiveFault::UNREADABLE;
    switch (libzip().zip_error_code_zip(error)) {
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_TELL:
        case ZIP_ER_OPEN:
            return ArchiveFault::UNREADABLE;
        case ZIP_ER_MEMORY:
            return ArchiveFault::NO_MEMORY;
        default:
            return ArchiveFault::MEMBER_DAMAGED;
    }
}

// A ZIP that lost its end (a broken upload) still begins with a member's local header.
bool begins_like_a_zip(Handle h) {
    std::byte start[sizeof LOCAL_HEADER_START];
    return platform().seek(h, 0, Whence::START) == 0 && read_fully(h, start) == sizeof start &&
           std::memcmp(start, LOCAL_HEADER_START, sizeof start) == 0;
}

FileStamp stamp_of(zip_t* zip, zip_uint64_t index, const zip_stat_t& st) {
    FileStamp stamp;
    zip_uint16_t length = 0;
    const zip_uint8_t* field = libzip().zip_file_extra_field_get_by_id(
        zip, index, EXTENDED_TIMESTAMP_FIELD, 0, &length, ZIP_FL_CENTRAL);
    if (field && length >= TIMESTAMP_WITH_MODIFICATION_TIME && (field[0] & HAS_MODIFICATION_TIME)) {
        stamp.modified_sec =
            static_cast<std::int32_t>(load_le32(reinterpret_cast<const std::byte*>(field + 1)));
    } else if (st.valid & ZIP_STAT_MTIME) {
        // The DOS date and time, taken as local time as DOS kept it.
        stamp.modified_sec = static_cast<std::int64_t>(st.mtime);
    }
    stamp.accessed_sec = stamp.modified_sec;
    return stamp;
}

bool is_file_member(zip_t* zip, zip_uint64_t index, std::string_view name) {
    if (!name.empty() && name.back() == '/') return false;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (libzip().zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0)
        return true;
    return !(system == ZIP_OPSYS_UNIX &&
             ((attributes >> 16) & UNIX_FILE_TYPE) == UNIX_SYMBOLIC_LINK);
}

}  // namespace

Archive::~Archive() {
    if (zip_) libzip().zip_discard(zip_);
}

bool Archive::hold() {
    FileStatus status;
    if (file_.hold(false, OpenMode::READ) != HoldResult::HELD ||
        platform().file_status(file_.handle(), status) != 0)
        return false;
    id_ = status.id;
    source_.file = &file_;
    source_.size = status.size;
    return true;
}

ArchiveFault Archive::open(std::size_t& member) {
    member = 0;
    ArchiveFault fault = open_zip();
    if (fault == ArchiveFault::NONE) fault = list_members(member);
    if (fault == ArchiveFault::NONE) {
        LayoutCheck layout = check_layout(
            file_.handle(), source_.size, members_.size(),
            [this](std::size_t i) -> const CentralRecord& { return members_[i].central; });
        member = layout.member;
        switch (layout.result) {
            case LayoutResult::AGREES:
                break;
            case LayoutResult::DIRECTORY_DAMAGED:
                return ArchiveFault::DAMAGED;
            case LayoutResult::MULTI_DISK:
                return ArchiveFault::MULTI_DISK;
            case LayoutResult::LOCAL_HEADER_DISAGREES:
                return ArchiveFault::LOCAL_HEADER;
            case LayoutResult::UNREADABLE:
                return ArchiveFault::UNREADABLE;
        }
        fault = check_members(member);
    }
    return fault;
}

ArchiveFault Archive::open_zip() {
    if (source_.size == 0) return ArchiveFault::NOT_A_ZIP;
    if (!load_libzip()) return ArchiveFault::NO_LIBZIP;
    zip_error_t error;
    libzip().zip_error_init(&error);
    zip_source_t* source = create_archive_source(source_, &error);
    if (source) zip_ = libzip().zip_open_from_source(source, 0, &error);
    int code = libzip().zip_error_code_zip(&error);
    libzip().zip_error_fini(&error);
    if (zip_) return ArchiveFault::NONE;
    if (source) libzip().zip_source_free(source);
    if (source_.read_failed) return ArchiveFault::UNREADABLE;
    switch (code) {
        case ZIP_ER_NOZIP:
            return begins_like_a_zip(file_.handle()) ? ArchiveFault::DAMAGED
                                                     : ArchiveFault::NOT_A_ZIP;
        case ZIP_ER_MULTIDISK:
            return ArchiveFault::MULTI_DISK;
        case ZIP_ER_MEMORY:
            return ArchiveFault::NO_MEMORY;
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_TELL:
        case ZIP_ER_OPEN:
            return ArchiveFault::UNREADABLE;
        default:
            return ArchiveFault::DAMAGED;
    }
}

ArchiveFault Archive::list_members(std::size_t& member) {
    zip_int64_t count = libzip().zip_get_num_entries(zip_, 0);
    members_.reserve(static_cast<std::size_t>(count));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        if (libzip().zip_stat_index(zip_, i, ZIP_FL_ENC_RAW, &st) != 0 || !st.name)
            return ArchiveFault::DAMAGED;
        ArchiveMember m;
        m.index = i;
        m.central = {st.name, st.crc, st.size, st.comp_size,
                     static_cast<std::uint16_t>(st.comp_method)};
        m.is_file = is_file_member(zip_, i, m.central.name);
        m.encrypted = st.encryption_method != ZIP_EM_NONE;
        m.stamp = stamp_of(zip_, i, st);
        members_.push_back(std::move(m));
    }
    // The members in the order of their names, so that two of one name stand together;
    // the later one in the archive is the one named.
    std::vector<std::size_t> by_name(members_.size());
    std::iota(by_name.begin(), by_name.end(), std::size_t{0});
    std::stable_sort(by_name.begin(), by_name.end(), [this](std::size_t a, std::size_t b) {
        return members_[a].central.name < members_[b].central.name;
    });
    for (std::size_t i = 1; i < by_name.size(); ++i) {
        if (members_[by_name[i]].central.name == members_[by_name[i - 1]].central.name) {
            member = by_name[i];
            return ArchiveFault::DUPLICATE_NAME;
        }
    }
    return ArchiveFault::NONE;
}

// What the scan must read must be readable: every file member small enough to be
// examined. Larger ones are copied as they are, whatever they hold.
ArchiveFault Archive::check_members(std::size_t& member) const {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        const ArchiveMember& m = members_[i];
        if (!m.is_file || m.central.size > static_cast<std::uint64_t>(MAX_CHECKED_SIZE)) continue;
        member = i;
        if (m.encrypted) return ArchiveFault::ENCRYPTED;
        if (!libzip().zip_compression_method_supported(m.central.method, 0))
            return ArchiveFault::METHOD;
    }
    return ArchiveFault::NONE;
}

ZipMemberData Archive::read_member(const ArchiveMember& m, std::span<std::byte> buffer,
                                   const MemberSink& sink) {
    ZipMemberData data;
    zip_file_t* file = libzip().zip_fopen_index(zip_, m.index, 0);
    if (!file) {
        data.fault = fault_of(libzip().zip_get_error(zip_), source_);
        return data;
    }
    // One byte past the declared size tells that the data go on: a bomb stops there.
    std::uint64_t limit = m.central.size + 1;
    std::uint64_t total = 0;
    std::uint32_t crc = CRC32_PRESET;
    std::span<const std::byte> first;
    bool stopped = false;
    while (!stopped) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
        zip_int64_t n = libzip().zip_fread(file, buffer.data(), want);
        if (n < 0) {
            data.fault = fault_of(libzip().zip_file_get_error(file), source_);
            break;
        }
        if (n == 0) break;
        std::span<const std::byte> piece = buffer.first(static_cast<std::size_t>(n));
        if (total == 0) first = piece;
        total += static_cast<std::uint64_t>(n);
        if (total > m.central.size) {
            data.fault = ArchiveFault::MEMBER_OVERSIZED;
            break;
        }
        crc = crc32_update(crc, piece);
        stopped = !sink(piece);
    }
    libzip().zip_fclose(file);
    if (data.fault != ArchiveFault::NONE || stopped) return data;
    if (total != m.central.size || ~crc != m.central.crc) {
        data.fault = ArchiveFault::MEMBER_DAMAGED;
    } else if (total == first.size()) {
        data.whole = first;
    }
    return data;
}

ArchiveFault Archive::remove_members(std::span<const std::size_t> removed) {
    for (std::size_t i : removed) {
        if (libzip().zip_delete(zip_, members_[i].index) != 0) return ArchiveFault::REWRITE_FAILED;
    }
    if (libzip().zip_close(zip_) == 0) {
        zip_ = nullptr;  // closed and freed with its source
        return ArchiveFault::NONE;
    }
    ArchiveFault fault = libzip().zip_error_code_zip(libzip().zip_get_error(zip_)) == ZIP_ER_MEMORY
                             ? ArchiveFault::NO_MEMORY
                             : ArchiveFault::REWRITE_FAILED;
    libzip().zip_discard(zip_);
    zip_ = nullptr;
    file_.abandon_commit();
    return fault;
}
