// The tool's commands, each given its operands after the command line was read. Each
// prints its results and messages and returns the tool's status.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "adsdb/ads_table.h"
#include "platform/file_replacement.h"

// list (records or, with count_only, their number) and export (the text form).
int list_database(const std::string& path, bool count_only);
int export_database(const std::string& path);
int check_database(const std::string& path, bool repair);

// The updates: the database held exclusively from its reading to its replacement.
int add_files(const std::string& path, std::span<const std::string> files);
int remove_files(const std::string& path, std::span<const std::string> files);
int remove_records(const std::string& path, std::span<const std::string> records);
// `text` empty or "-": standard input.
int import_text(const std::string& path, const std::string& text);

// What the commands share.
// The words for why the last platform call failed, as a message gives them.
const char* failure_reason();
const char* reason_text(PlatformError error);
// Holds the database for an update (created empty when missing and asked for), or
// false after the message that says why it cannot be held.
bool hold_database(const std::string& path, bool create_when_missing, FileReplacement& database);
// Replaces the held database by the records, which are in database order; false after
// the message that says why it could not be (too many records, or a failed write).
bool commit_database(const std::string& path, FileReplacement& database,
                     const std::vector<AdRecord>& records);
