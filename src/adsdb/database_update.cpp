#include "adsdb/database_update.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "adsdb/ads_table.h"
#include "fingerprint/crc32.h"
#include "platform/dos_path.h"
#include "platform/file_replacement.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

constexpr const char* OPEN_FAILED_MESSAGE =
    "\n      ERROR: Unable to open BBS ads database file(s).\n";
constexpr const char* FORMAT_MESSAGE = "\n   ERROR: Invalid BBS ads database file format(s).";
constexpr const char* WRITE_FAILED_MESSAGE =
    "\n      ERROR: Unable to open/create BBS ads database file.\n";
constexpr const char* DIRECTORY_MESSAGE = "      ERROR: The directory of '%s' cannot be written.\n";
constexpr const char* GROUP_MESSAGE =
    "      ERROR: The new database cannot be given the group of '%s'.\n";
constexpr const char* MEMORY_MESSAGE =
    "\n      ERROR: Unable to allocate heap memory for BBS ads database sort space.\n";
constexpr const char* FULL_MESSAGE =
    "\n      ERROR: BBS ads database would exceed 65535 records.\n";
constexpr const char* INVALID_FILENAME_MESSAGE = "\n   ERROR: Invalid filename '%s'.\n";
constexpr const char* UNREADABLE_MESSAGE = "\n   ERROR: Unable to read BBS ad file '%s'.\n";
constexpr std::int64_t MAX_RECORDED_SIZE = 0xFFFFFFFFLL;

std::int64_t file_length(Handle h) {
    std::int64_t length = platform().seek(h, 0, Whence::END);
    // Without the way back to the start, the next read would begin at the end.
    if (platform().seek(h, 0, Whence::START) != 0) return -1;
    return length;
}

// Appends `count` records read from the handle's current position to the table.
bool read_records(Handle h, std::size_t count, std::vector<AdRecord>& table) {
    std::vector<std::byte> raw(count * AD_RECORD_SIZE);
    if (read_fully(h, raw) != raw.size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
        table.push_back(record_at(raw, i));
    }
    return true;
}

// The master's header: its count, after the signature test. A master that ends
// inside its header or its records is refused.
int read_master_header(Handle master, std::uint16_t& count) {
    std::byte header[DATABASE_HEADER_SIZE];
    std::int64_t length = file_length(master);
    std::optional<std::uint16_t> counted =
        database_count(std::span<const std::byte>(header, read_fully(master, header)));
    if (!counted) return EXIT_BAD_DATABASE_FORMAT;
    count = *counted;
    std::int64_t needed = static_cast<std::int64_t>(DATABASE_HEADER_SIZE + count * AD_RECORD_SIZE);
    return length >= needed ? 0 : EXIT_BAD_DATABASE_FORMAT;
}

std::string_view host_name(const FindEntry& entry) {
    std::string_view host = entry.host.text;
    std::size_t slash = host.find_last_of('/');
    return slash == std::string_view::npos ? host : host.substr(slash + 1);
}

// The ad file that -F names, by the rule of every lookup: a file spelled exactly as
// typed wins; otherwise the one file whose name differs only in case, and none when
// there are several, since guessing could record an innocent file. A wildcard pattern
// takes the first file it matches.
const FindEntry* find_ad_file(const std::string& path, FindSearch& search) {
    SplitPath parts = split_path(path);
    std::string name = parts.name + parts.extension;
    const FindEntry* first = find_first(path, search);
    for (const FindEntry& e : search.entries) {
        if (host_name(e) == name) return &e;
    }
    bool wildcard = name.find_first_of("*?") != std::string::npos;
    return wildcard || search.entries.size() == 1 ? first : nullptr;
}

int fingerprint_ad_file(const std::string& path, std::span<std::byte> buffer, AdRecord& record) {
    std::string shown = upper_case(path);
    log_write(format_text("   Adding '%s' to BBS ads database...\n", shown.c_str()));
    FindSearch search;
    const FindEntry* entry = find_ad_file(path, search);
    if (!entry || entry->size > MAX_RECORDED_SIZE) {
        console_print(INVALID_FILENAME_MESSAGE, shown.c_str());
        return EXIT_BAD_FILE;
    }
    console_print("   Processing BBS ad file '%s'...\n", shown.c_str());
    console_write("      Calculating CRC-32 and file size...\n");
    // The file the search found is the one fingerprinted, and size and CRC come from the
    // same open. A file that cannot be read whole is not recorded: a CRC of what was not
    // read would match files that were never looked at.
    Platform& os = platform();
    FileHandle file(os.open_file(entry->host, OpenMode::READ, Sharing::DENY_READ_WRITE));
    FileStatus status;
    FileFingerprint print;
    if (file && os.file_status(file.get(), status) == 0)
        print = read_fingerprint(file.get(), buffer, -1);
    if (!print.complete || status.size > MAX_RECORDED_SIZE) {
        console_print(UNREADABLE_MESSAGE, shown.c_str());
        return EXIT_BAD_FILE;
    }
    record.crc = print.crc;
    record.size = static_cast<std::uint32_t>(status.size);
    console_print("         CRC-32:     %08lX\n", static_cast<unsigned long>(record.crc));
    console_print("         File size:  %ld bytes\n", static_cast<long>(record.size));
    return 0;
}

bool reserve_table(std::vector<AdRecord>& table, std::size_t records) {
    try {
        table.reserve(records);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// A master that cannot be created is no failure yet: the rebuild goes on with no records
// and reports at its write, where the file would have been made.
int load_for_add(FileReplacement& master, const AdRecord& record, std::vector<AdRecord>& table) {
    HoldResult held = master.hold(true);
    if (held == HoldResult::BUSY || held == HoldResult::FAILED) {
        console_write(OPEN_FAILED_MESSAGE);
        return EXIT_DATABASE_OPEN_FAILED;
    }
    std::uint16_t count = 0;
    if (held == HoldResult::HELD) {
        console_write("      Reading original BBS ads database into memory...\n");
        if (file_length(master.handle()) != 0 && read_master_header(master.handle(), count) != 0) {
            console_write(FORMAT_MESSAGE);
            return EXIT_BAD_DATABASE_FORMAT;
        }
    }
    if (!reserve_table(table, count + 1u)) {
        console_write(MEMORY_MESSAGE);
        return EXIT_NO_MEMORY;
    }
    if (held == HoldResult::HELD && !read_records(master.handle(), count, table)) {
        console_write(FORMAT_MESSAGE);
        return EXIT_BAD_DATABASE_FORMAT;
    }
    table.push_back(record);
    return 0;
}

int load_for_merge(FileReplacement& master, const std::string& master_path,
                   const std::string& operand_path, std::vector<AdRecord>& table) {
    std::string shown = upper_case(operand_path);
    log_write(format_text("   Merging '%s' with BBS ads database...\n", shown.c_str()));
    Platform& os = platform();
    FileHandle operand(os.open_file(operand_path, OpenMode::READ, Sharing::DENY_READ_WRITE));
    if (!operand || master.hold(false) != HoldResult::HELD) {
        console_write(OPEN_FAILED_MESSAGE);
        return EXIT_DATABASE_OPEN_FAILED;
    }
    std::byte signature[sizeof DATABASE_SIGNATURE];
    std::int64_t operand_length = file_length(operand.get());
    // An unknown length would pass for a second database without records.
    if (operand_length < 0) {
        console_write(OPEN_FAILED_MESSAGE);
        return EXIT_DATABASE_OPEN_FAILED;
    }
    bool operand_ok =
        read_fully(operand.get(), signature) == sizeof signature && has_signature(signature);
    std::uint16_t count = 0;
    if (!operand_ok || read_master_header(master.handle(), count) != 0) {
        console_write(FORMAT_MESSAGE);
        return EXIT_BAD_DATABASE_FORMAT;
    }
    console_print("   Merging '%s' into '%s'...\n", shown.c_str(), upper_case(master_path).c_str());
    // The second database's own count is never read: its records are all the complete
    // records after its header, and a partial last one is left out.
    std::size_t appended =
        operand_length > static_cast<std::int64_t>(DATABASE_HEADER_SIZE)
            ? static_cast<std::size_t>(operand_length - DATABASE_HEADER_SIZE) / AD_RECORD_SIZE
            : 0;
    console_write("      Reading original BBS ads database into memory...\n");
    if (!reserve_table(table, count + appended)) {
        console_write(MEMORY_MESSAGE);
        return EXIT_NO_MEMORY;
    }
    if (!read_records(master.handle(), count, table)) {
        console_write(FORMAT_MESSAGE);
        return EXIT_BAD_DATABASE_FORMAT;
    }
    if (os.seek(operand.get(), static_cast<std::int64_t>(DATABASE_HEADER_SIZE), Whence::START) <
            0 ||
        !read_records(operand.get(), appended, table)) {
        console_write(OPEN_FAILED_MESSAGE);
        return EXIT_DATABASE_OPEN_FAILED;
    }
    return 0;
}

void sort_ads_table(std::vector<AdRecord>& table) {
    console_write("      Sorting new BBS ads database file...\n");
    std::sort(table.begin(), table.end());
}

// Drops every record equal to the one before it. In add mode each dropped record is
// reported, as the rewrite reports every record it leaves out: usually the new record
// meeting its twin, but also each duplicate the master held already.
void drop_duplicates(std::vector<AdRecord>& table, bool add_mode) {
    auto end = std::unique(table.begin(), table.end());
    std::size_t dropped = static_cast<std::size_t>(table.end() - end);
    table.erase(end, table.end());
    for (std::size_t i = 0; add_mode && i < dropped; ++i) {
        console_write("\n");
        report_line("      BBS ad file is already recorded in BBS ads database.");
    }
}

// The limit holds for the distinct records: a merge of databases that overlap may
// well fit.
int write_ads_database(FileReplacement& master, const std::string& master_path,
                       std::vector<AdRecord>& table, bool add_mode) {
    console_write("      Writing new BBS ads database to disk...\n");
    drop_duplicates(table, add_mode);
    if (table.size() > MAX_DATABASE_RECORDS) {
        console_write(FULL_MESSAGE);
        return EXIT_NO_MEMORY;
    }
    if (master.handle() != NO_HANDLE && master.commit(encode_database(table))) return EXIT_OK;
    console_write(WRITE_FAILED_MESSAGE);
    if (master.failure() == CommitFailure::DIRECTORY) {
        console_print(DIRECTORY_MESSAGE, upper_case(master_path).c_str());
    } else if (master.failure() == CommitFailure::PERMISSIONS) {
        console_print(GROUP_MESSAGE, upper_case(master_path).c_str());
    }
    return EXIT_DATABASE_OPEN_FAILED;
}

int rebuild_database(const std::string& master_path, const std::string& operand_path, bool add_mode,
                     std::span<std::byte> buffer) {
    // Held from its first open to the end of its rewrite; whatever happens before the
    // commit, the master stays as it was.
    FileReplacement master(master_path);
    std::vector<AdRecord> table;
    int code = 0;
    if (add_mode) {
        AdRecord record{};
        code = fingerprint_ad_file(operand_path, buffer, record);
        if (code == 0) code = load_for_add(master, record, table);
    } else {
        code = load_for_merge(master, master_path, operand_path, table);
    }
    if (code != 0) return code;
    sort_ads_table(table);
    return write_ads_database(master, master_path, table, add_mode);
}

}  // namespace

int update_database(const std::string& master_path, const std::string& operand_path, bool add_mode,
                    std::span<std::byte> buffer) {
    try {
        return rebuild_database(master_path, operand_path, add_mode, buffer);
    } catch (const std::bad_alloc&) {
        console_write(MEMORY_MESSAGE);
        return EXIT_NO_MEMORY;
    }
}
