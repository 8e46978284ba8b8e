// add, remove and import: each fingerprints or reads what it is given first, then holds
// the database exclusively, reads it, and replaces it whole by the sorted, distinct
// records, as nixbill -F and -M do; nothing is changed unless everything it was given
// could be read. Results are printed only once the new database is in place.
#include <algorithm>
#include <new>
#include <set>

#include "adsdb/database_rewrite.h"
#include "dbtool/database_access.h"
#include "dbtool/database_tool.h"
#include "dbtool/record_text.h"
#include "dbtool/tool_output.h"
#include "dbtool/update_commands.h"
#include "platform/dos_path.h"
#include "session/console.h"
#include "session/disk_buffer.h"

namespace {

constexpr const char* STANDARD_INPUT_NAME = "standard input";
constexpr std::size_t TEXT_PIECE_SIZE = 64 * 1024;
// The files whose fingerprints the tool takes are read through this, any size.
constexpr std::size_t TOOL_BUFFER_SIZE = 64 * 1024;

// A file given to add or remove, and its record.
struct NamedRecord {
    std::string name;  // the file's path as the directory search found it, as it may be shown
    AdRecord record;
};

// A line of the results, kept until the database has been replaced.
struct ResultLine {
    bool is_error;  // a message for standard error
    std::string text;
};

// The files an operand names: the one of that host path exactly, as a Unix tool takes
// its operands (no drive letter dropped, no case twin taken for it); an operand with a
// DOS wildcard in its name, every file that the pattern matches, by the lookup of -F.
std::vector<const FindEntry*> operand_files(const std::string& operand, FindSearch& search) {
    FindEntry entry;
    entry.host = HostPath{operand};
    std::string_view name = host_file_name(entry.host);
    if (name.find_first_of("*?") != std::string_view::npos) return find_ad_files(operand, search);
    entry.name = upper_case(name);
    FileHandle file(platform().open_file(entry.host, OpenMode::READ, Sharing::DENY_WRITE));
    FileStatus status;
    if (file && platform().file_status(file.get(), status) == 0) {
        entry.size = status.size;
        entry.id = status.id;
    } else if (platform().last_error() == PlatformError::NOT_FOUND) {
        return {};  // missing, or no ordinary file
    }
    // Held by another process, say: its reading says why it has no fingerprint.
    search.entries.push_back(std::move(entry));
    return {&search.entries.back()};
}

// The records of the files that the operands name (operand_files); false after a
// message for each operand or file that could not be had, and one that says the
// database stays as it was.
bool fingerprint_operands(const std::string& path, std::span<const std::string> operands,
                          std::vector<NamedRecord>& found) {
    DiskBuffer buffer;
    if (!buffer.allocate(TOOL_BUFFER_SIZE)) throw std::bad_alloc();
    bool all = true;
    for (const std::string& operand : operands) {
        FindSearch search;
        std::vector<const FindEntry*> entries = operand_files(operand, search);
        if (entries.empty()) {
            file_error(operand, search.entries.size() > 1
                                    ? "names several files that differ only in case; name one "
                                      "exactly"
                                    : "no such file");
            all = false;
        }
        for (const FindEntry* entry : entries) {
            AdRecord record{};
            if (entry->size > MAX_RECORDED_SIZE) {
                file_error(entry->host.text, "is too large for a record (over 4294967295 bytes)");
                all = false;
            } else if (!read_ad_record(*entry, buffer.bytes(), record)) {
                file_error(entry->host.text,
                           "cannot be read whole (another process may hold it), so it has no "
                           "fingerprint");
                all = false;
            } else {
                found.push_back({printable_name(entry->host.text), record});
            }
        }
    }
    if (!all) file_error(path, "nothing was changed");
    return all;
}

// Holds the database for its update and reads its records, in database order, with room
// for `more`; false after the message.
bool hold_for_update(const std::string& path, bool create_when_missing, FileReplacement& database,
                     std::size_t more, std::vector<AdRecord>& records) {
    // The hold comes before the read, so that no other update can fall between the records read
    // here and the database written from them.
    if (!hold_database(path, create_when_missing, database)) return false;
    switch (read_master(database.handle(), more, records)) {
        case MasterRead::READ:
            // The callers look records up with holds, which needs them sorted, and import_text
            // counts them right after this call.
            put_in_database_order(records);
            return true;
        case MasterRead::BAD_FORMAT:
            file_error(path,
                       "is no usable ads database (nixbill-db check tells why); nothing was "
                       "changed");
            return false;
        case MasterRead::NO_MEMORY:
            break;
    }
    // NO_MEMORY leaves the switch for this throw. Returning false would tell the caller that a
    // message had been given, and none was.
    throw std::bad_alloc();
}

// Searches by halving, so the records must be in the order that AdRecord's own comparison gives.
// On a list with records appended at its end, the answer could be wrong.
bool holds(const std::vector<AdRecord>& sorted, const AdRecord& record) {
    return std::binary_search(sorted.begin(), sorted.end(), record);
}

// Keeps the order of the lines across both streams, since tool_error flushes the results printed
// before it. The text of an error line already begins with the database's path, which is why it
// does not go through file_error.
void print_results(const std::vector<ResultLine>& lines) {
    for (const ResultLine& line : lines) {
        if (line.is_error) {
            tool_error(line.text);
        } else {
            tool_print(line.text + "\n");
        }
    }
}

void print_total(const std::string& path, const std::vector<AdRecord>& records) {
    tool_print(printable_name(path) + ": " + counted(records.size(), "record") + "\n");
}

// Takes out every record that `gone` holds; the lines say which were there.
int remove_from(const std::string& path, std::span<const NamedRecord> gone) {
    FileReplacement database(HostPath{path});
    std::vector<AdRecord> records;
    if (!hold_for_update(path, false, database, 0, records)) return TOOL_FAILED;
    std::vector<ResultLine> lines;
    std::set<AdRecord> removed;
    bool all_there = true;
    for (const NamedRecord& r : gone) {
        if (holds(records, r.record)) {
            removed.insert(r.record);
            lines.push_back(
                {false, "removed " + record_text(r.record) + (r.name.empty() ? "" : " " + r.name)});
        } else {
            all_there = false;
            lines.push_back({true, printable_name(path) + ": no record " + record_text(r.record) +
                                       (r.name.empty() ? "" : " (" + r.name + ")")});
        }
    }
    std::erase_if(records, [&](const AdRecord& r) { return removed.count(r) != 0; });
    if (!commit_database(path, database, records)) return TOOL_FAILED;
    print_results(lines);
    print_total(path, records);
    return all_there ? TOOL_OK : TOOL_NOT_FOUND;
}

// The whole text, read before the database is held: the text may be the database
// itself, whose own open would then conflict with the hold.
bool read_text(const std::string& text, RecordTextReader& reader, std::string& name) {
    bool from_input = text.empty() || text == "-";
    name = from_input ? STANDARD_INPUT_NAME : text;
    // The empty device (NUL, /dev/null) is no file, but as a text it is an empty one:
    // the way to make an empty database.
    if (!from_input && names_null_device(text)) {
        reader.finish();
        return true;
    }
    Platform& os = platform();
    FileHandle file;
    if (!from_input) {
        file = FileHandle(os.open_input(HostPath{text}));
        if (!file) {
            file_error(name, std::string("cannot be opened: ") + failure_reason());
            return false;
        }
    }
    Handle h = from_input ? os.standard_input() : file.get();
    std::string piece(TEXT_PIECE_SIZE, '\0');
    for (;;) {
        long n = os.read(h, std::as_writable_bytes(std::span<char>(piece)));
        if (n < 0) {
            file_error(name, std::string("cannot be read: ") + failure_reason());
            return false;
        }
        if (n == 0) break;
        reader.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    reader.finish();
    return true;
}

// The reader can count more bad lines than it keeps. With 120 counted and 100 kept, 100 lines get
// their own message and a last one speaks of 20 more. The result rests on the full count, so a
// single bad line is enough to stop the import.
bool report_bad_lines(const std::string& name, const RecordTextReader& reader) {
    for (const BadLine& bad : reader.bad_lines)
        file_error(name + ":" + std::to_string(bad.line), line_problem_text(bad.problem));
    if (reader.bad_line_count > reader.bad_lines.size()) {
        file_error(name, counted(reader.bad_line_count - reader.bad_lines.size(), "more bad line"));
    }
    return reader.bad_line_count == 0;
}

}  // namespace

int add_files(const std::string& path, std::span<const std::string> files) {
    std::vector<NamedRecord> found;
    if (!fingerprint_operands(path, files, found)) return TOOL_FAILED;
    FileReplacement database(HostPath{path});
    std::vector<AdRecord> records;
    if (!hold_for_update(path, true, database, found.size(), records)) return TOOL_FAILED;
    std::vector<AdRecord> known = records;
    std::vector<ResultLine> lines;
    std::set<AdRecord> added;
    for (const NamedRecord& f : found) {
        bool is_new = !holds(known, f.record) && added.insert(f.record).second;
        lines.push_back({false, (is_new ? "added " : "already recorded ") + record_text(f.record) +
                                    " " + f.name});
        if (is_new) records.push_back(f.record);
    }
    put_in_database_order(records);
    if (!commit_database(path, database, records)) return TOOL_FAILED;
    print_results(lines);
    print_total(path, records);
    return TOOL_OK;
}

int remove_files(const std::string& path, std::span<const std::string> files) {
    std::vector<NamedRecord> gone;
    if (!fingerprint_operands(path, files, gone)) return TOOL_FAILED;
    return remove_from(path, gone);
}

int remove_records(const std::string& path, std::span<const std::string> records) {
    std::vector<NamedRecord> gone;
    for (const std::string& operand : records) {
        AdRecord record{};
        if (!parse_record_operand(operand, record)) {
            tool_error("'" + operand +
                       "' is no record: give CRC32:SIZE, such as 1A2B3C4D:1024 (the CRC-32 in "
                       "hexadecimal, the size in bytes)");
            // The first operand that cannot be parsed ends the command, before the database is
            // held, so the valid operands before it have no effect either.
            return TOOL_FAILED;
        }
        // The empty name marks a record that was given directly; remove_from then leaves the file
        // name out of its line.
        gone.push_back({"", record});
    }
    return remove_from(path, gone);
}

int import_text(const std::string& path, const std::string& text) {
    RecordTextReader reader;
    std::string name;
    if (!read_text(text, reader, name)) return TOOL_FAILED;
    if (!report_bad_lines(name, reader)) {
        file_error(path, "nothing was imported");
        return TOOL_FAILED;
    }
    FileReplacement database(HostPath{path});
    std::vector<AdRecord> records;
    if (!hold_for_update(path, true, database, reader.records.size(), records)) return TOOL_FAILED;
    std::size_t before = records.size();
    records.insert(records.end(), reader.records.begin(), reader.records.end());
    put_in_database_order(records);
    if (!commit_database(path, database, records)) return TOOL_FAILED;
    tool_print(printable_name(name) + ": " + counted(reader.records.size(), "record") + ", " +
               std::to_string(records.size() - before) + " new\n");
    print_total(path, records);
    return TOOL_OK;
}
