#include "adsdb/database_update.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "adsdb/ads_table.h"
#include "detect/crc32.h"
#include "platform/stream.h"
#include "run/console.h"
#include "run/exit_codes.h"

namespace {

constexpr const char* OPEN_FAILED_MESSAGE =
    "\n      ERROR: Unable to open BBS ads database file(s).\n";
constexpr const char* FORMAT_MESSAGE = "\n   ERROR: Invalid BBS ads database file format(s).";
constexpr const char* WRITE_FAILED_MESSAGE =
    "\n      ERROR: Unable to open/create BBS ads database file.\n";
constexpr const char* MEMORY_MESSAGE =
    "\n      ERROR: Unable to allocate heap memory for BBS ads database sort space.\n";
constexpr const char* FULL_MESSAGE =
    "\n      ERROR: BBS ads database would exceed 65535 records.\n";
constexpr std::int64_t MAX_RECORDED_SIZE = 0xFFFFFFFFLL;

// The handles of one update. Whatever is still open when the update returns is closed
// here, and a master that this update created but never wrote is removed again.
struct Update {
    std::string master_path;
    Handle master = NO_HANDLE;
    bool master_created = false;
    bool master_written = false;
    Handle operand = NO_HANDLE;
    std::vector<AdRecord> table;

    ~Update() {
        Platform& os = platform();
        if (operand != NO_HANDLE) os.close(operand);
        if (master != NO_HANDLE) {
            if (master_created && !master_written) os.delete_file(master_path);
            os.close(master);
        }
    }
};

// Reads until `into` is full or the file ends; the count read.
std::size_t read_fully(Handle h, std::span<std::byte> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        long n = platform().read(h, into.subspan(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::int64_t file_length(Handle h) {
    std::int64_t length = platform().seek(h, 0, Whence::END);
    // Without the way back to the start, the next read would begin at the end.
    if (platform().seek(h, 0, Whence::START) != 0) return -1;
    return length;
}

enum MasterOpen { MASTER_OPEN, MASTER_MISSING, MASTER_HELD };

enum NamedFile { SAME_FILE, OTHER_FILE, UNKNOWN_FILE };

// A rewrite by another process renames a new file over the name, so the file just
// locked must still be the one the name gives.
NamedFile named_file(const Update& u) {
    Platform& os = platform();
    FileId locked, named;
    if (os.file_identity(u.master, locked) != 0 || os.path_identity(u.master_path, named) != 0) {
        return UNKNOWN_FILE;
    }
    return locked == named ? SAME_FILE : OTHER_FILE;
}

void release_master(Update& u) {
    platform().close(u.master);
    u.master = NO_HANDLE;
}

// Takes the master exclusively.
MasterOpen open_master(Update& u) {
    Platform& os = platform();
    u.master = os.open_file(u.master_path, OpenMode::READ_WRITE, Sharing::DENY_READ_WRITE);
    if (u.master == NO_HANDLE) {
        return os.last_error() == PlatformError::NOT_FOUND ? MASTER_MISSING : MASTER_HELD;
    }
    if (named_file(u) == SAME_FILE) return MASTER_OPEN;
    release_master(u);
    return MASTER_HELD;
}

bool reserve_table(Update& u, std::size_t records) {
    try {
        u.table.reserve(records);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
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
int read_master_header(Update& u, std::uint16_t& count) {
    std::byte header[DATABASE_HEADER_SIZE];
    std::int64_t length = file_length(u.master);
    if (read_fully(u.master, header) != DATABASE_HEADER_SIZE || !has_signature(header)) {
        return EXIT_BAD_DATABASE_FORMAT;
    }
    count = decode_count(std::span<const std::byte, 2>(header + 4, 2));
    std::int64_t needed = static_cast<std::int64_t>(DATABASE_HEADER_SIZE + count * AD_RECORD_SIZE);
    return length >= needed ? 0 : EXIT_BAD_DATABASE_FORMAT;
}

int fingerprint_ad_file(const std::string& path, AdRecord& record) {
    log_write(format_text("   Adding '%s' to BBS ads database...\n", path.c_str()));
    FindSearch search;
    const FindEntry* entry = find_first(path, search);
    if (!entry || entry->size > MAX_RECORDED_SIZE) {
        console_print("\n   ERROR: Invalid filename '%s'.\n", path.c_str());
        return EXIT_BAD_FILE;
    }
    console_print("   Processing BBS ad file '%s'...\n", path.c_str());
    console_write("      Calculating CRC-32 and file size...\n");
    // The file the search found is the one fingerprinted, so size and CRC agree.
    record.crc = file_crc32(entry->host);
    record.size = static_cast<std::uint32_t>(entry->size);
    console_print("         CRC-32:     %08lX\n", static_cast<unsigned long>(record.crc));
    console_print("         File size:  %ld bytes\n", static_cast<long>(record.size));
    return 0;
}

int load_for_add(Update& u, const AdRecord& record) {
    MasterOpen opened = open_master(u);
    if (opened == MASTER_MISSING) {
        // A new database: created empty and locked before anything else is done.
        u.master =
            platform().open_file(u.master_path, OpenMode::CREATE_NEW, Sharing::DENY_READ_WRITE);
        if (u.master == NO_HANDLE) {
            console_write(OPEN_FAILED_MESSAGE);
            return EXIT_DATABASE_OPEN_FAILED;
        }
        u.master_created = true;
        // Between the creation and the lock another adder may take the new file, fill it
        // and rename its own master over the name, which is then left to it.
        NamedFile named = named_file(u);
        if (named != SAME_FILE) {
            if (named == OTHER_FILE) {
                u.master_created = false;
                release_master(u);
            }
            console_write(OPEN_FAILED_MESSAGE);
            return EXIT_DATABASE_OPEN_FAILED;
        }
    } else if (opened == MASTER_HELD) {
        console_write(OPEN_FAILED_MESSAGE);
        return EXIT_DATABASE_OPEN_FAILED;
    }
    std::uint16_t count = 0;
    if (!u.master_created) {
        console_write("      Reading original BBS ads database into memory...\n");
        if (file_length(u.master) != 0) {
            if (read_master_header(u, count) != 0) {
                console_write(FORMAT_MESSAGE);
                return EXIT_BAD_DATABASE_FORMAT;
            }
        }
    }
    if (!reserve_table(u, count + 1u)) {
        console_write(MEMORY_MESSAGE);
        return EXIT_NO_MEMORY;
    }
    if (!read_records(u.master, count, u.table)) {
        console_write(FORMAT_MESSAGE);
        return EXIT_BAD_DATABASE_FORMAT;
    }
    u.table.push_back(record);
    return 0;
}

int load_for_merge(Update& u, const std::string& operand_path) {
    log_write(format_text("   Merging '%s' with BBS ads database...\n", operand_path.c_str()));
    Platform& os = platform();
    u.operand = os.open_file(operand_path, OpenMode::READ, Sharing::DENY_READ_WRITE);
    if (u.operand == NO_HANDLE || open_master(u) != MASTER_OPEN) {
        console_write(OPEN_FAILED_MESSAGE);
        return EXIT_DATABASE_OPEN_FAILED;
    }
    std::byte signature[sizeof DATABASE_SIGNATURE];
    std::int64_t operand_length = file_length(u.operand);
    // An unknown length would pass for a second database without records.
    if (operand_length < 0) {
        console_write(OPEN_FAILED_MESSAGE);
        return EXIT_DATABASE_OPEN_FAILED;
    }
    bool operand_ok =
        read_fully(u.operand, signature) == sizeof signature && has_signature(signature);
    std::uint16_t count = 0;
    if (!operand_ok || read_master_header(u, count) != 0) {
        console_write(FORMAT_MESSAGE);
        return EXIT_BAD_DATABASE_FORMAT;
    }
    console_print("   Merging '%s' into '%s'...\n", operand_path.c_str(), u.master_path.c_str());
    // The second database's own count is never read: its records are all the complete
    // records after its header, and a partial last one is left out.
    std::size_t appended =
        operand_length > static_cast<std::int64_t>(DATABASE_HEADER_SIZE)
            ? static_cast<std::size_t>(operand_length - DATABASE_HEADER_SIZE) / AD_RECORD_SIZE
            : 0;
    if (count + appended > MAX_DATABASE_RECORDS) {
        console_write(FULL_MESSAGE);
        return EXIT_NO_MEMORY;
    }
    console_write("      Reading original BBS ads database into memory...\n");
    if (!reserve_table(u, count + appended)) {
        console_write(MEMORY_MESSAGE);
        return EXIT_NO_MEMORY;
    }
    if (!read_records(u.master, count, u.table)) {
        console_write(FORMAT_MESSAGE);
        return EXIT_BAD_DATABASE_FORMAT;
    }
    if (os.seek(u.operand, static_cast<std::int64_t>(DATABASE_HEADER_SIZE), Whence::START) < 0 ||
        !read_records(u.operand, appended, u.table)) {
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

// Writes the new database beside the master and renames it over the master, flushed
// at every step, so the master is at any moment either the old or the new database.
int replace_master(Update& u, const std::vector<std::byte>& image) {
    Platform& os = platform();
    HostPath temporary;
    Handle out = os.open_temporary(u.master_path, temporary);
    if (out == NO_HANDLE) return -1;
    bool written = os.write(out, image) == static_cast<long>(image.size()) && os.sync(out) == 0;
    written = os.close(out) == 0 && written;
    written = written && os.rename_file(temporary, u.master_path) == 0;
    if (!written) {
        os.delete_file(temporary);
        return -1;
    }
    u.master_written = true;
    os.sync_directory(u.master_path);
    return 0;
}

int write_ads_database(Update& u, bool add_mode) {
    console_write("      Writing new BBS ads database to disk...\n");
    drop_duplicates(u.table, add_mode);
    if (u.table.size() > MAX_DATABASE_RECORDS) {
        console_write(FULL_MESSAGE);
        return EXIT_NO_MEMORY;
    }
    if (replace_master(u, encode_database(u.table)) != 0) {
        console_write(WRITE_FAILED_MESSAGE);
        return EXIT_DATABASE_OPEN_FAILED;
    }
    return EXIT_OK;
}

}  // namespace

int update_database(const std::string& master_path, const std::string& operand_path,
                    bool add_mode) {
    Update u;
    u.master_path = master_path;
    int code = 0;
    if (add_mode) {
        AdRecord record{};
        code = fingerprint_ad_file(operand_path, record);
        if (code == 0) code = load_for_add(u, record);
    } else {
        code = load_for_merge(u, operand_path);
    }
    if (code != 0) return code;
    sort_ads_table(u.table);
    return write_ads_database(u, add_mode);
}
