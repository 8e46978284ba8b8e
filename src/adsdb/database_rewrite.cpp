/*
 * Finds the files to be recorded, fingerprints them, and reads and orders the records of a
 * database that is about to be rewritten. The reading functions depend on the handle's position:
 * file_length goes back to the start, read_master_header then stops right after the header, and
 * read_records goes on from there. Failures come back as return values, except that a failed
 * allocation outside reserve_table throws std::bad_alloc.
 */
#include "adsdb/database_rewrite.h"

#include <algorithm>
#include <new>
#include <optional>

#include "fingerprint/crc32.h"
#include "platform/dos_path.h"

// The returned pointers point into search.entries, so the search must outlive them and stay
// unchanged. The exact spelling is tried first, even for a name that contains * or ?.
std::vector<const FindEntry*> find_ad_files(const std::string& path, FindSearch& search) {
    SplitPath parts = split_path(path);
    std::string name = parts.name + parts.extension;
    const FindEntry* first = find_first(path, search);
    for (const FindEntry& e : search.entries) {
        if (host_file_name(e.host) == name) return {&e};
    }
    std::vector<const FindEntry*> found;
    if (name.find_first_of("*?") != std::string::npos) {
        for (const FindEntry& e : search.entries)
            found.push_back(&e);
    } else if (search.entries.size() == 1) {
        found.push_back(first);
    }
    return found;
}

const FindEntry* find_ad_file(const std::string& path, FindSearch& search) {
    std::vector<const FindEntry*> found = find_ad_files(path, search);
    return found.empty() ? nullptr : found.front();
}

bool read_ad_record(const FindEntry& entry, std::span<std::byte> buffer, AdRecord& record) {
    // The file the search found is the one fingerprinted, and size and CRC come from the
    // same open.
    Platform& os = platform();
    FileHandle file(os.open_file(entry.host, OpenMode::READ, Sharing::DENY_READ_WRITE));
    FileStatus status;
    FileFingerprint print;
    if (file && os.file_status(file.get(), status) == 0)
        print = read_fingerprint(file.get(), buffer, -1);
    // When the open or the status fails, print is still as constructed, and this test relies on
    // that state being not complete.
    if (!print.complete || status.size > MAX_RECORDED_SIZE) return false;
    record.crc = print.crc;
    record.size = static_cast<std::uint32_t>(status.size);
    return true;
}

std::int64_t file_length(Handle h) {
    std::int64_t length = platform().seek(h, 0, Whence::END);
    // Without the way back to the start, the next read would begin at the end.
    if (platform().seek(h, 0, Whence::START) != 0) return -1;
    return length;
}

// Records are appended only after the whole block was read, so a short read leaves the table as it
// was. A count of 0 succeeds without adding any.
bool read_records(Handle h, std::size_t count, std::vector<AdRecord>& table) {
    std::vector<std::byte> raw(count * AD_RECORD_SIZE);
    if (read_fully(h, raw) != raw.size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
        table.push_back(record_at(raw, i));
    }
    return true;
}

bool read_master_header(Handle master, std::uint16_t& count) {
    std::byte header[DATABASE_HEADER_SIZE];
    std::int64_t length = file_length(master);
    std::optional<std::uint16_t> counted =
        database_count(std::span<const std::byte>(header, read_fully(master, header)));
    if (!counted) return false;
    count = *counted;
    // A count of 3 needs 6 + 3 * 8 = 30 bytes. A longer file passes, and an unknown length of -1
    // does not.
    std::int64_t needed = static_cast<std::int64_t>(DATABASE_HEADER_SIZE + count * AD_RECORD_SIZE);
    return length >= needed;
}

bool reserve_table(std::vector<AdRecord>& table, std::size_t records) {
    try {
        table.reserve(records);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

MasterRead read_master(Handle master, std::size_t more, std::vector<AdRecord>& table) {
    std::uint16_t count = 0;
    // Only a length of exactly 0 skips the header test and leaves the count at 0; an unknown
    // length does not pass for an empty master.
    if (file_length(master) != 0 && !read_master_header(master, count))
        return MasterRead::BAD_FORMAT;
    if (!reserve_table(table, table.size() + count + more)) return MasterRead::NO_MEMORY;
    return read_records(master, count, table) ? MasterRead::READ : MasterRead::BAD_FORMAT;
}

std::size_t drop_repeated_records(std::vector<AdRecord>& table) {
    // std::unique compares neighbours only, which is why the table must be sorted. A A B B B
    // becomes A B, and 3 is returned.
    auto end = std::unique(table.begin(), table.end());
    std::size_t dropped = static_cast<std::size_t>(table.end() - end);
    table.erase(end, table.end());
    return dropped;
}

void put_in_database_order(std::vector<AdRecord>& table) {
    std::sort(table.begin(), table.end());
    drop_repeated_records(table);
}
