// The ads database file format ("AD01", a 16-bit count, 8-byte records, little-endian),
// the run's one in-memory AdsTable, and its loading for a scan. Also the fingerprint
// index that the scan looks records up in; the table itself stays as loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

struct AdRecord {
    std::uint32_t crc;
    std::uint32_t size;
    bool operator==(const AdRecord&) const = default;
};

// Ascending by crc, then size, both unsigned: the order of a rewritten database.
inline bool operator<(const AdRecord& a, const AdRecord& b) {
    return a.crc != b.crc ? a.crc < b.crc : a.size < b.size;
}

struct AdsTable {
    std::uint16_t count = 0;
    std::unique_ptr<AdRecord[]> records;  // count records in file order
};

inline constexpr char DATABASE_SIGNATURE[4] = {'A', 'D', '0', '1'};
inline constexpr std::size_t DATABASE_HEADER_SIZE = 6;
inline constexpr std::size_t AD_RECORD_SIZE = 8;
inline constexpr std::size_t MAX_DATABASE_RECORDS = 65535;

extern AdsTable ads_table;

enum class DatabaseLoad { LOADED, OPEN_FAILED, BAD_FORMAT, NO_MEMORY };
// Reads a database as a scan does (shared, so that other readers may read it too) into
// the table, and tells which file it was; prints nothing. The table is left as it was
// unless the file is LOADED.
DatabaseLoad read_database_file(const std::string& path, AdsTable& table, FileId& loaded_file);
// Loads the master database into ads_table, and tells which file it was; 0, or 114,
// 120, 110 after its message.
int load_ads_database(const std::string& path, FileId& loaded_file);

// The i-th record of a block of raw records as the file holds them.
AdRecord record_at(std::span<const std::byte> raw, std::size_t i);
// Whether the bytes begin with "AD01".
bool has_signature(std::span<const std::byte> bytes);
// The count of a database's header, or none when the bytes are no whole header that
// begins with the signature.
std::optional<std::uint16_t> database_count(std::span<const std::byte> header);
// A whole database image: header, count and records.
std::vector<std::byte> encode_database(std::span<const AdRecord> records);

// Looks fingerprints up in constant time and memory per record, built once after
// loading. The (crc, size) pairs are kept in an open-addressing table at most half full;
// the one pair that equals the empty-slot marker is held aside. In front of the table, a
// bitmap of 16 bits per pair, with one bit set for each pair, turns most pairs that no
// record has away with one look at a block small enough to stay in the caches. The
// recorded sizes below 64 KiB are a bitmap too: the scan asks only about the sizes of
// the files it examines, which are never larger than 32 KiB.
struct FingerprintIndex {
    std::vector<std::uint64_t> slots;  // a power of two of them, or none
    bool holds_marker_pair = false;
    std::vector<std::uint64_t> filter;  // 1 << filter_bits bits, or none
    int filter_bits = 0;
    std::vector<std::uint64_t> small_sizes;  // bit s: some record has size s
};

void build_fingerprint_index(const AdsTable& table, FingerprintIndex& index);
bool index_holds(const FingerprintIndex& index, std::uint32_t crc, std::uint32_t size);
bool index_holds_size(const FingerprintIndex& index, std::uint32_t size);
// Asks the processor to fetch the part of the index that index_holds looks at first for
// the pair, so that a lookup made after other work finds it in the cache.
void prefetch_pair(const FingerprintIndex& index, std::uint32_t crc, std::uint32_t size);
