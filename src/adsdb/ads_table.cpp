/*
 * Reads and writes the ads database image and answers whether a (crc, size) pair is recorded. A
 * load checks the header, reads the counted records into fresh memory and hands them to the table
 * only when all of them arrived. build_fingerprint_index then turns that table into a hash table,
 * a filter and a bitmap of sizes, which the lookups only read. The index copies what it needs, so
 * it must be built again after the table changes.
 */
#include "adsdb/ads_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/little_endian.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"

AdsTable ads_table;

namespace {

// The crc fills the upper half and the size the lower: crc 1 and size 2 give 0x0000000100000002.
// Different pairs therefore have different keys.
std::uint64_t fingerprint_key(std::uint32_t crc, std::uint32_t size) {
    return static_cast<std::uint64_t>(crc) << 32 | size;
}

}  // namespace

// The caller must make sure that the block holds record i whole: i = 2 reads bytes 16 to 23.
AdRecord record_at(std::span<const std::byte> raw, std::size_t i) {
    const std::byte* p = raw.data() + i * AD_RECORD_SIZE;
    return {load_le32(p), load_le32(p + 4)};
}

bool has_signature(std::span<const std::byte> bytes) {
    return bytes.size() >= sizeof DATABASE_SIGNATURE &&
           std::memcmp(bytes.data(), DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE) == 0;
}

// All six header bytes must be there: a file of five bytes has no count, even when it begins with
// the signature.
std::optional<std::uint16_t> database_count(std::span<const std::byte> header) {
    if (header.size() < DATABASE_HEADER_SIZE || !has_signature(header)) return std::nullopt;
    return load_le16(header.data() + sizeof DATABASE_SIGNATURE);
}

// The count field has 16 bits, so the caller must pass at most 65535 records; 65536 would be
// stored as 0. Two records make an image of 6 + 2 * 8 = 22 bytes.
std::vector<std::byte> encode_database(std::span<const AdRecord> records) {
    std::vector<std::byte> image(DATABASE_HEADER_SIZE + records.size() * AD_RECORD_SIZE);
    std::memcpy(image.data(), DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE);
    store_le16(static_cast<std::uint16_t>(records.size()),
               image.data() + sizeof DATABASE_SIGNATURE);
    std::byte* at = image.data() + DATABASE_HEADER_SIZE;
    for (const AdRecord& record : records) {
        store_le32(record.crc, at);
        store_le32(record.size, at + 4);
        at += AD_RECORD_SIZE;
    }
    return image;
}

DatabaseLoad read_database_file(const std::string& path, AdsTable& table, FileId& loaded_file) {
    Stream* file = open_stream(path, "rb", Sharing::DENY_WRITE);
    FileStatus status;
    if (!file || platform().file_status(stream_handle(file), status) != 0)
        return DatabaseLoad::OPEN_FAILED;
    // Set before the format is checked, so the caller learns the file's identity even when the
    // load then ends with BAD_FORMAT or NO_MEMORY.
    loaded_file = status.id;
    std::byte header[DATABASE_HEADER_SIZE];
    // The span is only as long as what was read, so a short header fails the size test in
    // database_count.
    std::optional<std::uint16_t> counted =
        database_count(std::span<const std::byte>(header, stream_read(file, header)));
    // A file that ends inside its count or its records is damaged: refused whole, so
    // that no partial record can ever enter the table.
    if (!counted) return DatabaseLoad::BAD_FORMAT;
    std::uint16_t count = *counted;
    // The nothrow form gives null instead of an exception, which becomes NO_MEMORY below. A count
    // of 0 still gives non-null pointers, so a database without records loads.
    std::unique_ptr<AdRecord[]> records(new (std::nothrow) AdRecord[count]);
    std::unique_ptr<std::byte[]> raw(new (std::nothrow) std::byte[count * AD_RECORD_SIZE]);
    if (!records || !raw) return DatabaseLoad::NO_MEMORY;
    std::span<std::byte> bytes(raw.get(), count * AD_RECORD_SIZE);
    // A count of 3 needs 24 bytes here; 23 are refused, while bytes after the counted records are
    // not looked at.
    if (stream_read(file, bytes) != bytes.size()) return DatabaseLoad::BAD_FORMAT;
    for (std::size_t i = 0; i < count; ++i) {
        records[i] = record_at(bytes, i);
    }
    close_stream(file);
    table.count = count;
    table.records = std::move(records);
    return DatabaseLoad::LOADED;
}

int load_ads_database(const std::string& path, FileId& loaded_file) {
    switch (read_database_file(path, ads_table, loaded_file)) {
        case DatabaseLoad::LOADED:
            return EXIT_OK;
        case DatabaseLoad::OPEN_FAILED:
            console_write("ERROR: Unable to open BBS ads database file.\n");
            return EXIT_DATABASE_OPEN_FAILED;
        case DatabaseLoad::BAD_FORMAT:
            console_write("ERROR: Invalid BBS ads database file format.\n");
            return EXIT_BAD_DATABASE_FORMAT;
        case DatabaseLoad::NO_MEMORY:
            break;
    }
    console_write("ERROR: Unable to allocate heap memory for BBS ads database.\n");
    return EXIT_NO_MEMORY;
}

namespace {

constexpr std::uint64_t EMPTY_SLOT = ~0ull;  // the pair (0xFFFFFFFF, 0xFFFFFFFF)
constexpr std::uint32_t SMALL_SIZE_LIMIT = 1u << 16;

// Fibonacci hashing: the CRC half is already well mixed, the multiplication spreads
// the size half over the top bits as well.
std::size_t slot_of(std::uint64_t key, std::size_t slot_count) {
    // Takes the upper half of the product and masks it, which needs a power of two as slot_count:
    // with 8 slots the mask is 7.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slot_count - 1);
}

// The filter's bit of a pair, from another multiplier than the slot's.
std::size_t filter_bit_of(std::uint64_t key, int bits) {
    // Keeps the top `bits` bits, so the result is below 1 << bits. With 0 bits the shift by 64
    // would be undefined, so the lookups return early on an index without slots or filter.
    return static_cast<std::size_t>((key * 0xC2B2AE3D27D4EB4Full) >> (64 - bits));
}

constexpr int FILTER_BITS_PER_PAIR_LOG2 = 4;
constexpr int MIN_FILTER_BITS = 10;

}  // namespace

// Doubling ends at the first power of two that is at least twice the count: 3 records get 8 slots,
// 65535 get 131072. The filter starts at 1024 bits, enough for 64 records; 65 records need 1040
// bits and so get 2048.
void build_fingerprint_index(const AdsTable& table, FingerprintIndex& index) {
    index = FingerprintIndex{};
    std::size_t slot_count = 2;
    while (slot_count < 2u * table.count)
        slot_count *= 2;
    index.slots.assign(table.count != 0 ? slot_count : 0, EMPTY_SLOT);
    index.filter_bits = MIN_FILTER_BITS;
    while ((std::size_t{1} << index.filter_bits) <
           (std::size_t{table.count} << FILTER_BITS_PER_PAIR_LOG2))
        ++index.filter_bits;
    index.filter.assign(table.count != 0 ? (std::size_t{1} << index.filter_bits) / 64 : 0, 0);
    index.small_sizes.assign(SMALL_SIZE_LIMIT / 64, 0);
    for (std::size_t i = 0; i < table.count; ++i) {
        const AdRecord& r = table.records[i];
        std::uint64_t key = fingerprint_key(r.crc, r.size);
        if (key == EMPTY_SLOT) {
            index.holds_marker_pair = true;
        } else {
            std::size_t at = slot_of(key, slot_count);
            // Probing ends because at least half of the slots stay empty. A repeated record stops
            // at its own key and writes it again, so it takes no second slot.
            while (index.slots[at] != EMPTY_SLOT && index.slots[at] != key)
                at = (at + 1) & (slot_count - 1);
            index.slots[at] = key;
            std::size_t bit = filter_bit_of(key, index.filter_bits);
            index.filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
        // Size 130 sets bit 2 of word 2.
        if (r.size < SMALL_SIZE_LIMIT) index.small_sizes[r.size / 64] |= 1ull << (r.size % 64);
    }
}

// A clear filter bit proves that the pair is absent. A set bit may come from another pair, so the
// slots decide: the walk follows the same path as the insertion and ends at the key or at the
// first empty slot.
bool index_holds(const FingerprintIndex& index, std::uint32_t crc, std::uint32_t size) {
    std::uint64_t key = fingerprint_key(crc, size);
    if (key == EMPTY_SLOT) return index.holds_marker_pair;
    std::size_t slot_count = index.slots.size();
    if (slot_count == 0) return false;
    std::size_t bit = filter_bit_of(key, index.filter_bits);
    if ((index.filter[bit / 64] >> (bit % 64) & 1u) == 0) return false;
    for (std::size_t at = slot_of(key, slot_count);; at = (at + 1) & (slot_count - 1)) {
        if (index.slots[at] == key) return true;
        if (index.slots[at] == EMPTY_SLOT) return false;
    }
}

// A size of 65536 or more gets false even when a record has it, so false means absent only below
// that limit.
bool index_holds_size(const FingerprintIndex& index, std::uint32_t size) {
    return size < SMALL_SIZE_LIMIT && !index.small_sizes.empty() &&
           (index.small_sizes[size / 64] >> (size % 64) & 1u);
}

// Only a hint: it changes no answer, and it fetches the filter word, not the slot.
void prefetch_pair(const FingerprintIndex& index, std::uint32_t crc, std::uint32_t size) {
#if defined(__GNUC__)
    if (index.filter.empty()) return;
    std::size_t bit = filter_bit_of(fingerprint_key(crc, size), index.filter_bits);
    __builtin_prefetch(&index.filter[bit / 64]);
#else
    (void)index;
    (void)crc;
    (void)size;
#endif
}
