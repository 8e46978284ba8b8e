// The files a scan must leave alone although they may look like ads: names that the
// configuration's EXCLUDE patterns match, which are never opened, and files whose
// fingerprint is in the allow database (ALLOW_DB), which are never ads, neither by
// fingerprint nor by keyword set.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "adsdb/ads_table.h"

// Whether one of the patterns matches the name, as the directory search matches: DOS
// wildcards, case ignored.
bool is_excluded(std::span<const std::string> patterns, std::string_view name);
// The same for a listed file by either of its names, as the directory search matches a
// pattern: the name it is shown by (on Windows its short 8.3 name) and its own host name.
bool is_excluded(std::span<const std::string> patterns, const DirectoryEntry& entry);

// The known-good fingerprints of the allow database; empty when none is configured.
struct AllowList {
    FingerprintIndex index;
};

// Loads the allow database that `path` names, when one is configured, and tells which
// file it was; 0, or EXIT_ALLOW_DATABASE_FAILED or EXIT_NO_MEMORY after its message. A
// configured allow database that cannot be had is an error, never an empty list: the
// files it would protect would be deleted.
int load_allow_list(const std::string& path, AllowList& allowed, FileId& loaded_file);

bool is_allowed(const AllowList& allowed, std::uint32_t crc, std::uint32_t size);
// The same for a file's whole bytes, read apart from its fingerprint's read (which did
// not give them whole): a file is allowed by what it holds, however it was read.
bool is_allowed_file(const AllowList& allowed, std::span<const std::byte> whole_file);
