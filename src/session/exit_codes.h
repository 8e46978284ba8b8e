// The complete table of exit codes. Operations return them unchanged up to the run
// sequence, which ends the run with them; below 99 is success, 99 the usage text alone,
// 100 and up failure.
#pragma once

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
    // A line of the keys that extend the keyword test (KEYWORD_SIZE and after).
    EXIT_BAD_KEYWORD_SETTING = 107,
    EXIT_NO_MEMORY = 110,
    EXIT_LOG_OPEN_FAILED = 111,
    EXIT_DATABASE_OPEN_FAILED = 114,
    EXIT_BAD_FILE = 115,
    EXIT_DIRECTORY_UNREADABLE = 116,
    EXIT_AD_IN_PLACE = 117,
    EXIT_ALLOW_DATABASE_FAILED = 118,
    EXIT_BAD_DATABASE_FORMAT = 120,
    // An archive's own codes (-A): each refusal leaves the archive as it was.
    EXIT_ARCHIVE_UNREADABLE = 121,
    EXIT_NOT_A_ZIP = 122,
    EXIT_ARCHIVE_DAMAGED = 123,
    EXIT_ARCHIVE_MULTI_DISK = 124,
    EXIT_MEMBER_ENCRYPTED = 125,
    EXIT_MEMBER_METHOD_UNSUPPORTED = 201,
    EXIT_DUPLICATE_MEMBER = 202,
    EXIT_LOCAL_HEADER_MISMATCH = 203,
    EXIT_MEMBER_DAMAGED = 204,
    EXIT_MEMBER_OVERSIZED = 205,
    EXIT_ARCHIVE_ALL_ADS = 206,
    EXIT_ARCHIVE_REWRITE_FAILED = 207,
    EXIT_FILE_OPEN_FAILED = 200,
};

inline constexpr int FIRST_FAILURE_CODE = 100;
