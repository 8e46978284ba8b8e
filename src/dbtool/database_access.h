// What the tool's commands share about a database file: why a platform call failed, in
// the words of a message; and a database held for an update, then replaced whole, each
// with the message that says why it could not be.
#pragma once

#include <string>
#include <vector>

#include "adsdb/ads_table.h"
#include "platform/file_replacement.h"

const char* reason_text(PlatformError error);
// The words for why the last platform call failed.
const char* failure_reason();

// Holds the database for an update (created empty when missing and asked for), or
// false after the message that says why it cannot be held.
bool hold_database(const std::string& path, bool create_when_missing, FileReplacement& database);
// Replaces the held database by the records, which are in database order; false after
// the message that says why it could not be (too many records, or a failed write).
bool commit_database(const std::string& path, FileReplacement& database,
                     const std::vector<AdRecord>& records);
