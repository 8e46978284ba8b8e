// What a database file holds, read as far as its format allows and never further than
// its counted records, and what is wrong with it: the signature, a header cut short, a
// count that claims more records than the file holds, bytes after the counted records,
// records out of order and records that stand twice. A scan accepts a database with any
// of the last three, nixbill -F and -M write none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adsdb/ads_table.h"

struct DatabaseImage {
    std::int64_t length = 0;
    std::size_t head_bytes = 0;    // of the header that the file holds, at most 6
    bool signature_agrees = true;  // the bytes it holds of the signature are "AD01"'s
    bool header = false;           // a whole header that begins with the signature
    std::uint16_t count = 0;
    std::size_t whole_records = 0;  // complete records after the header, counted or not
    std::vector<AdRecord> records;  // the counted records that the file holds, in its order
};

// Reads an open database from its start; false when a read fails.
bool read_database_image(Handle h, DatabaseImage& image);

// Whether a scan can use the file: a whole header and all of its counted records.
bool is_usable(const DatabaseImage& image);
// Whether the file is a database, perhaps a damaged one, that a repair may rewrite: it
// begins as a database does, as far as it goes (an empty file is a database yet to
// begin, as it is for nixbill -F). Anything else may be another file named by mistake.
bool is_repairable(const DatabaseImage& image);

// Every finding, one line each, in the order: signature and header, count and length,
// order, records that stand more than once.
std::vector<std::string> database_findings(const DatabaseImage& image);
