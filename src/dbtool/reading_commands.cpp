// list, export and check: a database read as a scan reads it, shared with other readers
// and kept from writers while it is read; check --repair holds it as an update does.
#include <algorithm>

#include "adsdb/database_rewrite.h"
#include "dbtool/database_access.h"
#include "dbtool/database_check.h"
#include "dbtool/database_tool.h"
#include "dbtool/reading_commands.h"
#include "dbtool/record_text.h"
#include "dbtool/tool_output.h"
#include "platform/dos_path.h"
#include "platform/file_replacement.h"
#include "session/console.h"

namespace {

constexpr const char* EXPORT_HEADER[] = {
    "# NIXBILL ads database: %s",
    "# CRC32 SIZE: the CRC-32 of an ad file in hexadecimal, its size in bytes",
};

// The database's image, or false after the message that says why there is none.
bool read_shared(const std::string& path, DatabaseImage& image) {
    FileHandle file(platform().open_file(HostPath{path}, OpenMode::READ, Sharing::DENY_WRITE));
    if (!file) {
        file_error(path, std::string("cannot be opened: ") + failure_reason());
        return false;
    }
    if (!read_database_image(file.get(), image)) {
        file_error(path, std::string("cannot be read: ") + failure_reason());
        return false;
    }
    return true;
}

// The records a scan would use, or false after saying why a scan would refuse the file.
bool read_usable(const std::string& path, DatabaseImage& image) {
    if (!read_shared(path, image)) return false;
    if (is_usable(image)) return true;
    // front() has a finding to return: an image is unusable for want of a header or of counted
    // records, and database_findings reports either.
    file_error(path, "is no usable ads database: " + database_findings(image).front() +
                         " (nixbill-db check tells more)");
    return false;
}

void print_findings(const std::string& path, const std::vector<std::string>& findings) {
    for (const std::string& finding : findings)
        tool_print(printable_name(path) + ": " + finding + "\n");
}

int repair_database(const std::string& path) {
    FileReplacement database(HostPath{path});
    if (!hold_database(path, false, database)) return TOOL_FAILED;
    DatabaseImage image;
    if (!read_database_image(database.handle(), image)) {
        file_error(path, std::string("cannot be read: ") + failure_reason());
        return TOOL_FAILED;
    }
    std::vector<std::string> findings = database_findings(image);
    print_findings(path, findings);
    if (findings.empty()) {
        tool_print(printable_name(path) + ": " + counted(image.records.size(), "record") +
                   ", well-formed: nothing to repair\n");
        return TOOL_OK;
    }
    if (!is_repairable(image)) {
        file_error(path, "not repaired: it is no ads database, and a rewrite would destroy it");
        return TOOL_NOT_FOUND;
    }
    std::vector<AdRecord> records = std::move(image.records);
    put_in_database_order(records);
    if (!commit_database(path, database, records)) return TOOL_FAILED;
    tool_print(printable_name(path) + ": repaired: " + counted(records.size(), "record") + "\n");
    return TOOL_OK;
}

}  // namespace

int list_database(const std::string& path, bool count_only) {
    DatabaseImage image;
    if (!read_usable(path, image)) return TOOL_FAILED;
    if (count_only) {
        // A usable image holds all its counted records, so this equals the count in the header.
        tool_print(format_text("%zu\n", image.records.size()));
        return TOOL_OK;
    }
    for (const AdRecord& record : image.records)
        tool_print(record_text(record) + "\n");
    return TOOL_OK;
}

// The text form is a file of the host's kind, with its line ends (CR LF on Windows, for
// Notepad, edit and the DOS tools).
int export_database(const std::string& path) {
    DatabaseImage image;
    if (!read_usable(path, image)) return TOOL_FAILED;
    auto line = [](const std::string& text) { tool_print(text + std::string(HOST_LINE_END)); };
    line(format_text(EXPORT_HEADER[0], counted(image.records.size(), "record").c_str()));
    line(EXPORT_HEADER[1]);
    for (const AdRecord& record : image.records)
        line(record_text(record));
    return TOOL_OK;
}

int check_database(const std::string& path, bool repair) {
    if (repair) return repair_database(path);
    DatabaseImage image;
    // Uses read_shared and not read_usable, because a damaged database is what check has to
    // describe: it gives findings and status 1, while 2 is kept for a file that cannot be opened
    // or read.
    if (!read_shared(path, image)) return TOOL_FAILED;
    std::vector<std::string> findings = database_findings(image);
    print_findings(path, findings);
    if (!findings.empty()) return TOOL_NOT_FOUND;
    tool_print(printable_name(path) + ": " + counted(image.records.size(), "record") +
               ", well-formed\n");
    return TOOL_OK;
}
