// The configuration file and what it yields: the global Settings record and the keyword
// sets. read_configuration fills both once at the start of a run and prints nothing; it
// returns a status code whose message the run prints. Nothing changes them afterwards.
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

inline constexpr std::uint8_t DISPOSE_DELETE = 0;
inline constexpr std::uint8_t DISPOSE_STORE = 1;

// The paths keep their whole value as typed, so that a name spelled exactly so is the
// one found; they are shown upper-cased, as DOS showed them.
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
    FileId config_file;  // the file these settings came from, never a scan candidate
};

// One keyword set: its keywords in line order, ended by the first null entry.
struct KeywordSet {
    const char* keywords[MAX_SET_KEYWORDS + 1];
};

extern Settings settings;
extern std::unique_ptr<char[]> keyword_text;  // keyword_set_count slots of 129 bytes
extern KeywordSet keyword_sets[MAX_KEYWORD_SETS];
extern std::int16_t keyword_set_count;

// The sets that the last read configuration holds, in configuration order.
std::span<const KeywordSet> configured_keyword_sets();

// Reads the file in two passes; 0, or one of 102, 103, 104, 105, 106, 110.
int read_configuration(const std::string& path);

// Cuts a text in place at its first newline.
void strip_newline(char* line);
