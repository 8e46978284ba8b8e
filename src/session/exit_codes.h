// The complete table of exit codes. Operations return them unchanged up to the run
// sequence, which ends the run with them; below 99 is success, 99 the usage text alone,
// 100 and up failure. EXIT_CODE_TABLE is the one list of them with their meanings:
// the README's table of exit codes says exactly these words, and the man pages, the
// upload hook and every range of codes that a document names are checked against it
// (tests/session/exit_codes_test.cpp).
#pragma once

#include <span>
#include <string_view>

// Numbers the ways a run can end and ties each number to a group and a meaning in a table that is
// checked while compiling. The codes travel as plain int: an operation returns one to the run
// sequence, which passes it to finish_run, and that may still replace it before the process ends.
// The enum is unscoped because those returns and assignments rely on its silent conversion to int.
// A new code needs a number here and a row at its place in the table, since is_exit_code looks at
// the rows alone. Values stay below 256: a Unix parent normally sees the low eight bits, so 256
// would read as 0.
enum ExitCode : int {
    // --help and --version end with this code straight through exit_process, so they print no
    // closing report; a run that reaches finish_run prints one.
    EXIT_OK = 0,
    // Lies below EXIT_USAGE, so finish_run still reports "successfully": finding ads is a result
    // and not a failure.
    EXIT_ADS_LISTED = 1,
    // The threshold for the wording in finish_run: from 99 up the report says "unsuccessfully".
    // The beep starts one higher, so the usage text ends without a tone.
    EXIT_USAGE = 99,
    // finish_run sets this whenever close_all_files reports a failure, whatever the operation
    // returned: a scan that ended with 1 then exits with 100. An operation may also return it
    // itself and must leave the message to finish_run, which prints it once.
    EXIT_CLOSE_FAILED = 100,
    EXIT_UNKNOWN_PARAMETER = 101,
    // Also the starting value in run_sequence: with no configuration path the reader is not
    // called, and this code stands.
    EXIT_CONFIG_NOT_FOUND = 102,
    // The configuration reader returns this and the codes up to 107 without printing. Each needs
    // its case in print_configuration_message, whose default prints nothing and would leave only
    // the exit report.
    EXIT_TOO_MANY_KEYWORDS = 103,
    EXIT_TOO_FEW_KEYWORDS = 104,
    EXIT_TOO_MANY_SETS = 105,
    EXIT_SET_LINE_TOO_LONG = 106,
    // A line of the keys that extend the keyword test (KEYWORD_SIZE and after).
    EXIT_BAD_KEYWORD_SETTING = 107,
    // Shared by several stages, so the message and not the code tells them apart: keyword storage
    // while the configuration is read, the disk buffer, or the heap anywhere else.
    EXIT_NO_MEMORY = 110,
    // open_session_log ends the run with this itself instead of returning it, before any operation
    // starts. A log that stays held costs about three seconds, as each of the three failed
    // attempts is followed by a wait of 1000 ms.
    EXIT_LOG_OPEN_FAILED = 111,
    EXIT_DATABASE_OPEN_FAILED = 114,
    EXIT_BAD_FILE = 115,
    EXIT_DIRECTORY_UNREADABLE = 116,
    // Numeric order is not precedence: this code replaces 119, while 100 replaces both.
    EXIT_AD_IN_PLACE = 117,
    EXIT_ALLOW_DATABASE_FAILED = 118,
    EXIT_FILE_UNREADABLE = 119,
    EXIT_BAD_DATABASE_FORMAT = 120,
    // An archive's own codes (-A): each refusal leaves the archive as it was.
    EXIT_ARCHIVE_UNREADABLE = 121,
    EXIT_FORMAT_NOT_EXAMINED = 122,
    EXIT_ARCHIVE_DAMAGED = 123,
    EXIT_ARCHIVE_MULTI_DISK = 124,
    EXIT_MEMBER_ENCRYPTED = 125,
    // Belongs to the SCAN group although archive codes surround it, so a code's group must be read
    // from its row and not from its range.
    EXIT_FILE_OPEN_FAILED = 200,
    EXIT_MEMBER_METHOD_UNSUPPORTED = 201,
    EXIT_DUPLICATE_MEMBER = 202,
    EXIT_LOCAL_HEADER_MISMATCH = 203,
    EXIT_MEMBER_DAMAGED = 204,
    EXIT_MEMBER_OVERSIZED = 205,
    EXIT_ARCHIVE_ALL_ADS = 206,
    EXIT_ARCHIVE_REWRITE_FAILED = 207,
    EXIT_ARCHIVE_LIMITS = 208,
    EXIT_ARCHIVE_CANNOT_CLEAN = 209,
    // Unlike the refusals, this one means that the upload did not stay in place: it was handled as
    // an ad.
    EXIT_UPLOAD_IS_AD = 210,
};

// finish_run sounds the error beep from this code up, so a failure numbered lower would end
// silently.
inline constexpr int FIRST_FAILURE_CODE = 100;

// What a code concerns: the run as a whole, a scan of what it examines, an update of
// the database, or an upload archive (whose refusals leave it as it was).
enum class ExitGroup { RUN, SCAN, UPDATE, ARCHIVE };

// Plain members and pointers to string literals keep the row a constant expression, which the
// compile-time check of the table needs. The literals live as long as the program, so nothing owns
// or frees them.
struct ExitCodeRow {
    int code;
    ExitGroup group;
    const char* meaning;  // as the README's table says it
};

// In ascending order of code.
inline constexpr ExitCodeRow EXIT_CODE_TABLE[] = {
    {EXIT_OK, ExitGroup::RUN,
     "The operation completed: a scan without a list file, a scan with a list file that found no "
     "ad (the list file is removed), an add (also of a fingerprint recorded already) or a merge"},
    {EXIT_ADS_LISTED, ExitGroup::SCAN,
     "A scan with a list file found at least one ad; the list file holds their names"},
    {EXIT_USAGE, ExitGroup::RUN, "The usage text was shown and nothing else was done"},
    {EXIT_CLOSE_FAILED, ExitGroup::RUN,
     "Closing the files at the end of the run failed; data may be lost (replaces any other code)"},
    {EXIT_UNKNOWN_PARAMETER, ExitGroup::RUN, "Unknown command line parameter"},
    {EXIT_CONFIG_NOT_FOUND, ExitGroup::RUN,
     "The configuration file cannot be opened, or none was named (a line then says that neither "
     "`-C` nor `NIXBILL_CFG` names one)"},
    {EXIT_TOO_MANY_KEYWORDS, ExitGroup::RUN, "A keyword set has more than 10 keywords"},
    {EXIT_TOO_FEW_KEYWORDS, ExitGroup::RUN, "A keyword set has fewer than 5 keywords"},
    {EXIT_TOO_MANY_SETS, ExitGroup::RUN, "There are more than 100 keyword sets"},
    {EXIT_SET_LINE_TOO_LONG, ExitGroup::RUN, "A keyword set's text is longer than 128 characters"},
    {EXIT_BAD_KEYWORD_SETTING, ExitGroup::RUN,
     "A `KEYWORD_SIZE`, `KEYWORD_FORM`, `KEYWORD_CASE`, `KEYWORDS_AT_LEAST` or `KEYWORDS_UNLESS` "
     "line has a value that is none of that key's; the message names the key and why"},
    {EXIT_NO_MEMORY, ExitGroup::RUN,
     "Memory cannot be allocated (never a crash, wherever it runs out), or an update would take "
     "the database past 65,535 records"},
    {EXIT_LOG_OPEN_FAILED, ExitGroup::RUN,
     "The session log cannot be opened and locked within three attempts (another run holds it), or "
     "cannot be created or written (a line then says why, at once for a permission denied)"},
    {EXIT_DATABASE_OPEN_FAILED, ExitGroup::RUN,
     "An ads database cannot be opened (missing, empty path, held by an update), or the new master "
     "cannot be written"},
    {EXIT_BAD_FILE, ExitGroup::RUN,
     "The list file or the report cannot be opened (or would be another of the run's own "
     "files, such as the configuration, the master database, the log, a stored copy or the "
     "file the console is sent to), or the ad file to be added is not a usable file or cannot "
     "be read"},
    {EXIT_DIRECTORY_UNREADABLE, ExitGroup::SCAN,
     "The directory to scan cannot be read: it does not exist, is no directory, may not be listed "
     "or searched, or is one of case twins that `-P` cannot tell apart"},
    {EXIT_AD_IN_PLACE, ExitGroup::SCAN,
     "The scan ended, but at least one detected ad is still in place: its copy, its deletion or "
     "its listing failed (also for a name that code page 437 cannot hold), or a removal that a "
     "killed run began cannot be completed (replaces 0 or 1)"},
    {EXIT_ALLOW_DATABASE_FAILED, ExitGroup::SCAN,
     "The allow database that `ALLOW_DB` names cannot be opened or is no ads database; no file was "
     "examined"},
    {EXIT_FILE_UNREADABLE, ExitGroup::SCAN,
     "The scan ended, but a file that a record could match could not be read (another process "
     "holds it); it was kept unexamined (replaces 0 or 1; 117 replaces it)"},
    {EXIT_BAD_DATABASE_FORMAT, ExitGroup::RUN,
     "An ads database does not begin with the signature `AD01` (or a master ends before its "
     "records)"},
    {EXIT_ARCHIVE_UNREADABLE, ExitGroup::ARCHIVE,
     "The archive of `-A` cannot be opened (missing, no file, held by another process) or read"},
    {EXIT_FORMAT_NOT_EXAMINED, ExitGroup::ARCHIVE,
     "The upload is an archive of a format that cannot be examined; it is left as it was"},
    {EXIT_ARCHIVE_DAMAGED, ExitGroup::ARCHIVE,
     "The archive's directory or headers are damaged or truncated (records out of place, a "
     "member's data running into the directory, members that share bytes, a local entry that the "
     "directory does not list, bytes between members)"},
    {EXIT_ARCHIVE_MULTI_DISK, ExitGroup::ARCHIVE,
     "The archive is one part of a multi-disk (split) archive"},
    {EXIT_MEMBER_ENCRYPTED, ExitGroup::ARCHIVE, "A member due for the keyword test is encrypted"},
    {EXIT_FILE_OPEN_FAILED, ExitGroup::SCAN,
     "A file due for the keyword test cannot be opened (another process holds it); the scan "
     "stopped there"},
    {EXIT_MEMBER_METHOD_UNSUPPORTED, ExitGroup::ARCHIVE,
     "A member that cannot be decoded is due for the keyword test, or its declared size could be "
     "belied (deflate64, PPMd); the line names the method"},
    {EXIT_DUPLICATE_MEMBER, ExitGroup::ARCHIVE, "Two members of the archive have one name"},
    {EXIT_LOCAL_HEADER_MISMATCH, ExitGroup::ARCHIVE,
     "A member's local header or data descriptor disagrees with its central directory record, or "
     "is missing"},
    {EXIT_MEMBER_DAMAGED, ExitGroup::ARCHIVE,
     "A member's data end before its declared size, or do not match its CRC"},
    {EXIT_MEMBER_OVERSIZED, ExitGroup::ARCHIVE,
     "A member's data go on past its declared size (a decompression bomb stops there)"},
    {EXIT_ARCHIVE_ALL_ADS, ExitGroup::ARCHIVE,
     "The archive holds nothing but ads; it is left as it was"},
    {EXIT_ARCHIVE_REWRITE_FAILED, ExitGroup::ARCHIVE,
     "The archive without its ads cannot be written or put in place; it is left as it was"},
    {EXIT_ARCHIVE_LIMITS, ExitGroup::ARCHIVE,
     "The archives nested in the upload go beyond the limits of one upload (3 levels deep, 256 MiB "
     "of nested archives, 65,536 members); it is left as it was"},
    {EXIT_ARCHIVE_CANNOT_CLEAN, ExitGroup::ARCHIVE,
     "An ad was found in an archive of a format that cannot be rewritten (RAR); the upload is left "
     "as it was"},
    {EXIT_UPLOAD_IS_AD, ExitGroup::ARCHIVE,
     "The upload of `-A` was itself an ad (a file that is no archive, or an archive that a "
     "record names whole): it was stored and deleted as the configuration says, so it must not "
     "be listed"},
};

// Whether the code is one of the table's.
constexpr bool is_exit_code(int code) {
    // Compares every row instead of testing a range, because the numbers have gaps: 111 is found,
    // while 112 matches no row and gives false.
    for (const ExitCodeRow& row : EXIT_CODE_TABLE) {
        if (row.code == code) return true;
    }
    return false;
}

constexpr bool exit_table_ascends() {
    // Starts at 1 so that each row has a predecessor to compare with. std::size comes in through
    // <span> or <string_view>, so one of them must stay included.
    for (std::size_t i = 1; i < std::size(EXIT_CODE_TABLE); ++i) {
        // Equality fails too, which rules out two rows for one code. A row for 107 placed after
        // 110 gives 110 >= 107, hence false.
        if (EXIT_CODE_TABLE[i - 1].code >= EXIT_CODE_TABLE[i].code) return false;
    }
    return true;
}
// Stops the build of every source file that includes this header when a row is misplaced or
// doubled. It does not notice an enumerator that has no row.
static_assert(exit_table_ascends(), "EXIT_CODE_TABLE is in ascending order of code");
