/*
 * Rebuilds the master database with one ad file added or a second database merged in. The new
 * records are collected in a vector together with the master's own, sorted, freed of repeats and
 * committed through a FileReplacement that holds the master throughout. Each step prints its own
 * message and returns an exit code, and the first code that is not 0 ends the rebuild before the
 * commit. The order matters: repeats are found only between neighbours, and the record limit is
 * tested only once they are gone.
 */
#include "adsdb/database_update.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "adsdb/ads_table.h"
#include "adsdb/database_rewrite.h"
#include "platform/dos_path.h"
#include "platform/file_replacement.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

// The messages with a %s are formats for console_print; the others go to console_write as they
// stand.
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

// The search gets the path as typed; the upper-case form is only for display. The record is filled
// in only when the result is 0.
int fingerprint_ad_file(const std::string& path, std::span<std::byte> buffer, AdRecord& record) {
    std::string shown = upper_case(path);
    log_write(format_text("   Adding '%s' to BBS ads database...\n", shown.c_str()));
    FindSearch search;
    const FindEntry* entry = find_ad_file(path, search);
    // The size from the search turns away a file too large for a record before any of it is read.
    // read_ad_record tests the size again on the opened file.
    if (!entry || entry->size > MAX_RECORDED_SIZE) {
        console_print(INVALID_FILENAME_MESSAGE, shown.c_str());
        return EXIT_BAD_FILE;
    }
    console_print("   Processing BBS ad file '%s'...\n", shown.c_str());
    console_write("      Calculating CRC-32 and file size...\n");
    if (!read_ad_record(*entry, buffer, record)) {
        console_print(UNREADABLE_MESSAGE, shown.c_str());
        return EXIT_BAD_FILE;
    }
    console_print("         CRC-32:     %08lX\n", static_cast<unsigned long>(record.crc));
    console_print("         File size:  %ld bytes\n", static_cast<long>(record.size));
    return 0;
}

// A master that cannot be created is no failure yet: the rebuild goes on with no records
// and reports at its write, where the file would have been made.
int load_for_add(FileReplacement& master, const AdRecord& record, std::vector<AdRecord>& table) {
    HoldResult held = master.hold(true);
    // Results other than these two go on: HELD reads the master, and what remains is the master
    // that could not be created.
    if (held == HoldResult::BUSY || held == HoldResult::FAILED) {
        console_write(OPEN_FAILED_MESSAGE);
        return EXIT_DATABASE_OPEN_FAILED;
    }
    MasterRead read = MasterRead::READ;
    if (held == HoldResult::HELD) {
        console_write("      Reading original BBS ads database into memory...\n");
        // The 1 asks for room for the new record, so the push_back below needs no further
        // allocation.
        read = read_master(master.handle(), 1, table);
    } else if (!reserve_table(table, 1)) {
        read = MasterRead::NO_MEMORY;
    }
    if (read == MasterRead::BAD_FORMAT) {
        console_write(FORMAT_MESSAGE);
        return EXIT_BAD_DATABASE_FORMAT;
    }
    if (read == MasterRead::NO_MEMORY) {
        console_write(MEMORY_MESSAGE);
        return EXIT_NO_MEMORY;
    }
    table.push_back(record);
    return 0;
}

// Both files are open before either is judged, and the table stays empty until both headers have
// passed and the room is reserved. The master's records go in first, but the later sort makes
// their order irrelevant to the result.
int load_for_merge(FileReplacement& master, const std::string& master_path,
                   const std::string& operand_path, std::vector<AdRecord>& table) {
    std::string shown = upper_case(operand_path);
    log_write(format_text("   Merging '%s' with BBS ads database...\n", shown.c_str()));
    Platform& os = platform();
    FileHandle operand(os.open_file(operand_path, OpenMode::READ, Sharing::DENY_READ_WRITE));
    // A merge accepts nothing but HELD, whereas an add also goes on without a master. When the
    // operand does not open, the master is not held at all.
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
    // Only the four signature bytes are required of the operand, so a file that ends right after
    // them counts as a database without records.
    bool operand_ok =
        read_fully(operand.get(), signature) == sizeof signature && has_signature(signature);
    std::uint16_t count = 0;
    // Besides checking the master, this leaves its handle at the first record, where the
    // read_records call below starts.
    if (!operand_ok || !read_master_header(master.handle(), count)) {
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
    // Room for both sets before repeats are dropped, so this may be more than the final table
    // needs.
    if (!reserve_table(table, count + appended)) {
        console_write(MEMORY_MESSAGE);
        return EXIT_NO_MEMORY;
    }
    if (!read_records(master.handle(), count, table)) {
        console_write(FORMAT_MESSAGE);
        return EXIT_BAD_DATABASE_FORMAT;
    }
    // The signature test stopped at offset 4, so the handle must be moved past the count to offset
    // 6. With an operand of 35 bytes, appended is 29 / 8 = 3: offsets 6 to 29 are read and the
    // last 5 bytes are left out.
    if (os.seek(operand.get(), static_cast<std::int64_t>(DATABASE_HEADER_SIZE), Whence::START) <
            0 ||
        !read_records(operand.get(), appended, table)) {
        console_write(OPEN_FAILED_MESSAGE);
        return EXIT_DATABASE_OPEN_FAILED;
    }
    return 0;
}

// Sorts without dropping repeats, because write_ads_database has to count them to report them in
// add mode.
void sort_ads_table(std::vector<AdRecord>& table) {
    console_write("      Sorting new BBS ads database file...\n");
    std::sort(table.begin(), table.end());
}

// Drops every record equal to the one before it. In add mode each dropped record is
// reported, as the rewrite reports every record it leaves out: usually the new record
// meeting its twin, but also each duplicate the master held already.
void drop_duplicates(std::vector<AdRecord>& table, bool add_mode) {
    // Repeats go in both modes; add_mode decides only about the report. Adding a record that the
    // master already holds twice makes three equal ones, so two are dropped and two lines are
    // reported.
    std::size_t dropped = drop_repeated_records(table);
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
    // Adding a known record to a full master passes, since the table is back at 65535 by now. This
    // test also keeps the 16-bit count in encode_database from wrapping to 0 at 65536 records. The
    // exit code is the same as for lack of memory, and only the message tells them apart.
    if (table.size() > MAX_DATABASE_RECORDS) {
        console_write(FULL_MESSAGE);
        return EXIT_NO_MEMORY;
    }
    // NO_HANDLE is the master that load_for_add could not create: no image is built, and the
    // failure is reported here.
    if (master.handle() != NO_HANDLE && master.commit(encode_database(table))) return EXIT_OK;
    console_write(WRITE_FAILED_MESSAGE);
    // Two causes get a second line that names the master; after other failures the general message
    // stands alone.
    if (master.failure() == CommitFailure::DIRECTORY) {
        console_print(DIRECTORY_MESSAGE, upper_case(master_path).c_str());
    } else if (master.failure() == CommitFailure::PERMISSIONS) {
        console_print(GROUP_MESSAGE, upper_case(master_path).c_str());
    }
    return EXIT_DATABASE_OPEN_FAILED;
}

// In add mode the ad file is fingerprinted before the master is held, so a bad file name ends the
// run without opening the master.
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
    // The step that failed has already printed its message, so the code is only passed on.
    if (code != 0) return code;
    sort_ads_table(table);
    return write_ads_database(master, master_path, table, add_mode);
}

}  // namespace

// Catches the allocations that reserve_table does not cover, such as the raw block in read_records
// or the image from encode_database. Unwinding destroys the FileReplacement before the message is
// printed.
int update_database(const std::string& master_path, const std::string& operand_path, bool add_mode,
                    std::span<std::byte> buffer) {
    try {
        return rebuild_database(master_path, operand_path, add_mode, buffer);
    } catch (const std::bad_alloc&) {
        console_write(MEMORY_MESSAGE);
        return EXIT_NO_MEMORY;
    }
}
