// The configuration file and what it yields: the global Settings record and the keyword
// sets. read_configuration fills both once at the start of a run and prints nothing; it
// returns a status code whose message the run prints. Nothing changes them afterwards.
//
// Besides the original keys, a few keys say how the keyword test reads a file
// (KEYWORD_SIZE, KEYWORD_FORM, KEYWORD_CASE) and add sets that match on some of their
// keywords (KEYWORDS_AT_LEAST) and keywords that keep a file from matching those sets
// (KEYWORDS_UNLESS). Without them every setting is the original one: a
// configuration of the original keys alone reads and behaves exactly as it always did.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

inline constexpr int CONFIG_LINE_MAX = 253;
inline constexpr int MAX_SET_LINE = 128;
inline constexpr int MAX_KEYWORD_SETS = 100;
inline constexpr int MIN_SET_KEYWORDS = 5;
inline constexpr int MAX_SET_KEYWORDS = 10;

// The keyword test's size limit: the original 3,072 bytes unless KEYWORD_SIZE says
// otherwise, up to the largest file that a scan examines.
inline constexpr std::int32_t DEFAULT_KEYWORD_SIZE = 3072;
inline constexpr std::int32_t MAX_KEYWORD_SIZE = 32768;

// KEYWORDS_AT_LEAST sets: at most 100, each a count and 2 to 20 keywords in at most
// 200 characters. Their numbers in detection lines are their own range, 101 to 200,
// after the 100 that KEYWORDS sets may have: set i (from 0) is reported as 101 + i,
// whatever the number of KEYWORDS sets.
inline constexpr int MAX_AT_LEAST_SETS = 100;
inline constexpr int MIN_AT_LEAST_KEYWORDS = 2;
inline constexpr int MAX_AT_LEAST_KEYWORDS = 20;
inline constexpr int MAX_AT_LEAST_LINE = 200;
inline constexpr int AT_LEAST_SET_BASE = MAX_KEYWORD_SETS;  // the 0-based index of the first

// KEYWORDS_UNLESS: keywords, at most 100 from every line together, each line at most 200
// characters, any one of which occurring keeps the file from every KEYWORDS_AT_LEAST set.
inline constexpr int MAX_UNLESS_KEYWORDS = 100;
inline constexpr int MAX_UNLESS_LINE = 200;

// How the keyword test reads a file's bytes (KEYWORD_FORM): as they are, or as the text
// that a terminal shows (escape sequences removed, the SAUCE record's fields apart,
// drawing characters as blanks; see detect/keyword_text.h).
enum class KeywordForm : std::uint8_t { BYTES, TEXT };
// How keywords are compared (KEYWORD_CASE): byte for byte, or with the letters of
// either case alike (ASCII's, and code page 437's accented letters that have a pair).
enum class KeywordCase : std::uint8_t { EXACT, IGNORE };

inline constexpr std::uint8_t DISPOSE_DELETE = 0;
inline constexpr std::uint8_t DISPOSE_STORE = 1;

// The paths keep their whole value as typed, so that a name spelled exactly so is the
// one found; they are shown upper-cased, as DOS showed them. Paths and patterns are in
// UTF-8: a value that is no valid UTF-8 is read as code page 437, a DOS editor's.
struct Settings {
    std::uint8_t crc_disp = 0;      // fingerprint matches: DISPOSE_STORE or DISPOSE_DELETE
    std::uint8_t keyword_disp = 0;  // keyword-set matches, the same
    std::string log_file;           // empty: no session log
    std::string storage_dir;        // prefix of stored copies; empty: none
    std::string ads_db;             // the master ads database
    std::string allow_db;           // known-good fingerprints, never ads; empty: none
    std::string report_file;        // the report (JSON Lines) of every scan; empty: none
    // Name patterns (DOS wildcards) of files that a scan never examines, from every
    // EXCLUDE line in file order.
    std::vector<std::string> exclude;
    // Upload archives (-A): every member decoded whole and its CRC tested (ARCHIVE_VERIFY
    // YES), and the text that takes the place of an archive comment found to be an ad
    // (ARCHIVE_COMMENT; without it, the comment is cleared).
    bool archive_verify = false;
    std::string archive_comment;
    FileId config_file;  // the file these settings came from, never a scan candidate
    // Files of at most this many bytes get the keyword test.
    std::int32_t keyword_size = DEFAULT_KEYWORD_SIZE;
    KeywordForm keyword_form = KeywordForm::BYTES;
    KeywordCase keyword_case = KeywordCase::EXACT;
};

// One keyword set: its keywords in line order, ended by the first null entry.
struct KeywordSet {
    const char* keywords[MAX_SET_KEYWORDS + 1];
};

// One KEYWORDS_AT_LEAST set: it matches when at least `needed` of its keywords occur,
// each counted as often as it is listed. A keyword in braces is a pattern
// (detect/keyword_pattern.h), kept here with its braces.
struct AtLeastSet {
    int needed = 0;
    std::vector<std::string> keywords;
};

// Everything the keyword test is built from.
struct KeywordConfiguration {
    std::span<const KeywordSet> sets;
    std::span<const AtLeastSet> at_least_sets;
    // A file in which one of these occurs completes no at-least set (plain keywords, as
    // typed; the KEYWORDS sets do not look at them).
    std::span<const std::string> unless;
    KeywordForm form = KeywordForm::BYTES;
    KeywordCase letter_case = KeywordCase::EXACT;
};

extern Settings settings;
extern std::unique_ptr<char[]> keyword_text;  // keyword_set_count slots of 129 bytes
extern KeywordSet keyword_sets[MAX_KEYWORD_SETS];
extern std::int16_t keyword_set_count;
extern std::vector<AtLeastSet> at_least_sets;
extern std::vector<std::string> unless_keywords;

// The sets that the last read configuration holds, in configuration order.
std::span<const KeywordSet> configured_keyword_sets();

// The sets and the reading that the last read configuration holds.
KeywordConfiguration configured_keywords();

// Reads the file in two passes; 0, or one of 102, 103, 104, 105, 106, 107, 110.
int read_configuration(const std::string& path);

// After 107: the key of the line that was refused and why, for the run's message.
struct RefusedSetting {
    std::string key;
    std::string reason;
};
const RefusedSetting& refused_setting();

// Cuts a text in place at its first newline.
void strip_newline(char* line);
