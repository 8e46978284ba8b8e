// What every rewrite of a database shares, nixbill's -F and -M and the database tool's
// updates alike: the ad files a path names and their records, the records of a master
// held for its rewrite, and the order of the new table. The pieces print nothing; each
// caller says what a failure means in its own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "adsdb/ads_table.h"
#include "platform/stream.h"

// The largest file a record can hold: its size is a 32-bit field.
inline constexpr std::int64_t MAX_RECORDED_SIZE = 0xFFFFFFFFLL;

// The ad files that `path` names, by the rule of every lookup: a file spelled exactly as
// typed wins; otherwise the one file whose name differs only in case, and none when
// there are several, since guessing could record an innocent file. A wildcard pattern
// names every file it matches, in the order of the directory search.
std::vector<const FindEntry*> find_ad_files(const std::string& path, FindSearch& search);
// The same for one file: a wildcard pattern takes the first file it matches.
const FindEntry* find_ad_file(const std::string& path, FindSearch& search);

// The record of a file that a search found: its CRC and size from one exclusive open.
// False for a file that cannot be read whole, or is too large for a record: a CRC of
// what was not read would match files that were never looked at.
bool read_ad_record(const FindEntry& entry, std::span<std::byte> buffer, AdRecord& record);

// The length of an open file, read from its start again afterwards; -1 when unknown.
std::int64_t file_length(Handle h);
// Appends `count` records read from the handle's current position to the table.
bool read_records(Handle h, std::size_t count, std::vector<AdRecord>& table);
// The count of a master's header, after the signature test; false for a master that
// ends inside its header or its counted records.
bool read_master_header(Handle master, std::uint16_t& count);
// Room for `records` records; false when the memory cannot be had.
bool reserve_table(std::vector<AdRecord>& table, std::size_t records);

enum class MasterRead { READ, BAD_FORMAT, NO_MEMORY };
// The counted records of a held master, appended to the table, which gets room for
// `more` records besides. A master of 0 bytes holds none: that is how a database starts.
MasterRead read_master(Handle master, std::size_t more, std::vector<AdRecord>& table);

// Drops every record of a sorted table that equals the one before it; how many went.
std::size_t drop_repeated_records(std::vector<AdRecord>& table);
// Sorts the table and keeps each record once: the order of every rewritten database.
void put_in_database_order(std::vector<AdRecord>& table);
