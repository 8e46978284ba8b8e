// The complete table of exit codes. Operations return them unchanged up to the run
// sequence, which ends the run with them; below 99 is success, 99 the usage text alone,
// 100 and up failure. EXIT_CODE_TABLE is the one list of them with their meanings:
// the README's table of exit codes says exactly these words, and the man pages, the
// upload hook and every range of codes that a document names are checked against it
// (tests/session/exit_codes_test.cpp).
#pragma once

#include <span>
#include <string_view>

enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_ADS_LISTED = 1,
    EXIT_USAGE = 99,
    EXIT_CLOSE_FAILED = 100,
    EXIT_UNKNOWN_PARAMETER = 101,
    EXIT_CONFIG_NOT_FOUND = 102,
    EXIT_TOO_MANY_KEYWORDS = 103,
    EXIT_TOO_FEW_KEYWORDS = 104,
    EXIT_TOO_MANY_SETS = 105,
    EXIT_SET_LINE_TOO_LONG = 106,
    EXIT_NO_MEMORY = 110,
    EXIT_LOG_OPEN_FAILED = 111,
    EXIT_DATABASE_OPEN_FAILED = 114,
    EXIT_BAD_FILE = 115,
    EXIT_DIRECTORY_UNREADABLE = 116,
    EXIT_AD_IN_PLACE = 117,
    EXIT_ALLOW_DATABASE_FAILED = 118,
    EXIT_FILE_UNREADABLE = 119,
    EXIT_BAD_DATABASE_FORMAT = 120,
    // An archive's own codes (-A): each refusal leaves the archive as it was.
    EXIT_ARCHIVE_UNREADABLE = 121,
    EXIT_NOT_A_ZIP = 122,
    EXIT_ARCHIVE_DAMAGED = 123,
    EXIT_ARCHIVE_MULTI_DISK = 124,
    EXIT_MEMBER_ENCRYPTED = 125,
    EXIT_FILE_OPEN_FAILED = 200,
    EXIT_MEMBER_METHOD_UNSUPPORTED = 201,
    EXIT_DUPLICATE_MEMBER = 202,
    EXIT_LOCAL_HEADER_MISMATCH = 203,
    EXIT_MEMBER_DAMAGED = 204,
    EXIT_MEMBER_OVERSIZED = 205,
    EXIT_ARCHIVE_ALL_ADS = 206,
    EXIT_ARCHIVE_REWRITE_FAILED = 207,
};

inline constexpr int FIRST_FAILURE_CODE = 100;

// What a code concerns: the run as a whole, a scan of what it examines, an update of
// the database, or an upload archive (whose refusals leave it as it was).
enum class ExitGroup { RUN, SCAN, UPDATE, ARCHIVE };

struct ExitCodeRow {
    int code;
    ExitGroup group;
    const char* meaning;  // as the README's table says it
};

// In ascending order of code.
inline constexpr ExitCodeRow EXIT_CODE_TABLE[] = {
    {EXIT_OK, ExitGroup::RUN,
     "The operation completed: a scan without a list file, a scan with a list file that "
     "found no ad (the list file is removed), an add (also of a fingerprint recorded "
     "already) or a merge"},
    {EXIT_ADS_LISTED, ExitGroup::SCAN,
     "A scan with a list file found at least one ad; the list file holds their names"},
    {EXIT_USAGE, ExitGroup::RUN, "The usage text was shown and nothing else was done"},
    {EXIT_CLOSE_FAILED, ExitGroup::RUN,
     "Closing the files at the end of the run failed; data may be lost (replaces any other "
     "code)"},
    {EXIT_UNKNOWN_PARAMETER, ExitGroup::RUN, "Unknown command line parameter"},
    {EXIT_CONFIG_NOT_FOUND, ExitGroup::RUN,
     "The configuration file cannot be opened, or none was named"},
    {EXIT_TOO_MANY_KEYWORDS, ExitGroup::RUN, "A keyword set has more than 10 keywords"},
    {EXIT_TOO_FEW_KEYWORDS, ExitGroup::RUN, "A keyword set has fewer than 5 keywords"},
    {EXIT_TOO_MANY_SETS, ExitGroup::RUN, "There are more than 100 keyword sets"},
    {EXIT_SET_LINE_TOO_LONG, ExitGroup::RUN, "A keyword set's text is longer than 128 characters"},
    {EXIT_NO_MEMORY, ExitGroup::RUN,
     "Memory cannot be allocated (never a crash), or an update would take the database past "
     "65,535 records"},
    {EXIT_LOG_OPEN_FAILED, ExitGroup::RUN,
     "The session log cannot be opened and locked within three attempts (another run holds "
     "it)"},
    {EXIT_DATABASE_OPEN_FAILED, ExitGroup::RUN,
     "An ads database cannot be opened (missing, empty path, held by an update), or the new "
     "master cannot be written"},
    {EXIT_BAD_FILE, ExitGroup::RUN,
     "The list file or the report cannot be opened (or would be another of the run's own "
     "files, such as the configuration, the master database or the log), or the ad file to be "
     "added is not a usable file or cannot be read"},
    {EXIT_DIRECTORY_UNREADABLE, ExitGroup::SCAN,
     "The directory to scan cannot be read: it does not exist, is no directory, or may not "
     "be listed"},
    {EXIT_AD_IN_PLACE, ExitGroup::SCAN,
     "The scan ended, but at least one detected ad is still in place: its copy, its deletion "
     "or its listing failed (replaces 0 or 1)"},
    {EXIT_ALLOW_DATABASE_FAILED, ExitGroup::SCAN,
     "The allow database that `ALLOW_DB` names cannot be opened or is no ads database; no "
     "file was examined"},
    {EXIT_FILE_UNREADABLE, ExitGroup::SCAN,
     "The scan ended, but a file that a record could match could not be read (another "
     "process holds it); it was kept unexamined (replaces 0 or 1; 117 replaces it)"},
    {EXIT_BAD_DATABASE_FORMAT, ExitGroup::RUN,
     "An ads database does not begin with the signature `AD01` (or a master ends before its "
     "records)"},
    {EXIT_ARCHIVE_UNREADABLE, ExitGroup::ARCHIVE,
     "The archive of `-A` cannot be opened (missing, no file, held by another process) or "
     "read, or libzip cannot be loaded"},
    {EXIT_NOT_A_ZIP, ExitGroup::ARCHIVE,
     "The archive is not a ZIP archive (another format such as ARJ, LZH, RAR or 7z, an empty "
     "file, text)"},
    {EXIT_ARCHIVE_DAMAGED, ExitGroup::ARCHIVE,
     "The archive's central directory is damaged or truncated (records out of place, a "
     "member's data running into the directory, members that share bytes)"},
    {EXIT_ARCHIVE_MULTI_DISK, ExitGroup::ARCHIVE,
     "The archive is one part of a multi-disk (split) archive"},
    {EXIT_MEMBER_ENCRYPTED, ExitGroup::ARCHIVE, "A member that the scan must read is encrypted"},
    {EXIT_FILE_OPEN_FAILED, ExitGroup::SCAN,
     "A file due for the keyword test cannot be opened (another process holds it); the scan "
     "stopped there"},
    {EXIT_MEMBER_METHOD_UNSUPPORTED, ExitGroup::ARCHIVE,
     "A member that the scan must read is compressed by a method that libzip cannot read"},
    {EXIT_DUPLICATE_MEMBER, ExitGroup::ARCHIVE, "Two members of the archive have one name"},
    {EXIT_LOCAL_HEADER_MISMATCH, ExitGroup::ARCHIVE,
     "A member's local header disagrees with its central directory record, or is missing"},
    {EXIT_MEMBER_DAMAGED, ExitGroup::ARCHIVE, "A member's data do not match its CRC and size"},
    {EXIT_MEMBER_OVERSIZED, ExitGroup::ARCHIVE,
     "A member's data go on past its declared size (a decompression bomb stops there)"},
    {EXIT_ARCHIVE_ALL_ADS, ExitGroup::ARCHIVE,
     "The archive holds nothing but ads; it is left as it was"},
    {EXIT_ARCHIVE_REWRITE_FAILED, ExitGroup::ARCHIVE,
     "The archive without its ads cannot be written or put in place; it is left as it was"},
};

// Whether the code is one of the table's.
constexpr bool is_exit_code(int code) {
    for (const ExitCodeRow& row : EXIT_CODE_TABLE) {
        if (row.code == code) return true;
    }
    return false;
}

constexpr bool exit_table_ascends() {
    for (std::size_t i = 1; i < std::size(EXIT_CODE_TABLE); ++i) {
        if (EXIT_CODE_TABLE[i - 1].code >= EXIT_CODE_TABLE[i].code) return false;
    }
    return true;
}
static_assert(exit_table_ascends(), "EXIT_CODE_TABLE is in ascending order of code");
