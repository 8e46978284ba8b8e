#include "adsdb/ads_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "config/configuration.h"
#include "platform/stream.h"
#include "run/console.h"
#include "run/exit_codes.h"

AdsTable ads_table;

namespace {

std::uint32_t decode_u32(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void encode_u32(std::uint32_t v, std::byte* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

std::uint64_t fingerprint_key(std::uint32_t crc, std::uint32_t size) {
    return static_cast<std::uint64_t>(crc) << 32 | size;
}

}  // namespace

AdRecord decode_record(std::span<const std::byte, AD_RECORD_SIZE> bytes) {
    return {decode_u32(bytes.data()), decode_u32(bytes.data() + 4)};
}

void encode_record(const AdRecord& record, std::span<std::byte, AD_RECORD_SIZE> bytes) {
    encode_u32(record.crc, bytes.data());
    encode_u32(record.size, bytes.data() + 4);
}

std::uint16_t decode_count(std::span<const std::byte, 2> bytes) {
    return static_cast<std::uint16_t>(static_cast<unsigned>(bytes[0]) |
                                      static_cast<unsigned>(bytes[1]) << 8);
}

bool has_signature(std::span<const std::byte> bytes) {
    return bytes.size() >= sizeof DATABASE_SIGNATURE &&
           std::memcmp(bytes.data(), DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE) == 0;
}

std::vector<std::byte> encode_database(std::span<const AdRecord> records) {
    std::vector<std::byte> image(DATABASE_HEADER_SIZE + records.size() * AD_RECORD_SIZE);
    std::memcpy(image.data(), DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE);
    image[4] = static_cast<std::byte>(records.size() & 0xFF);
    image[5] = static_cast<std::byte>(records.size() >> 8 & 0xFF);
    std::byte* at = image.data() + DATABASE_HEADER_SIZE;
    for (const AdRecord& record : records) {
        encode_record(record, std::span<std::byte, AD_RECORD_SIZE>(at, AD_RECORD_SIZE));
        at += AD_RECORD_SIZE;
    }
    return image;
}

int load_ads_database() {
    Stream* file = open_stream(settings.ads_db, "rb", Sharing::DENY_WRITE);
    if (!file) {
        console_write("ERROR: Unable to open BBS ads database file.\n");
        return EXIT_DATABASE_OPEN_FAILED;
    }
    std::byte header[DATABASE_HEADER_SIZE];
    std::size_t got = stream_read(file, header);
    if (got < sizeof DATABASE_SIGNATURE || !has_signature(header)) {
        console_write("ERROR: Invalid BBS ads database file format.\n");
        return EXIT_BAD_DATABASE_FORMAT;
    }
    // A file that ends inside its count or its records is damaged: refused whole, so
    // that no partial record can ever enter the table.
    if (got < DATABASE_HEADER_SIZE) {
        console_write("ERROR: Invalid BBS ads database file format.\n");
        return EXIT_BAD_DATABASE_FORMAT;
    }
    std::uint16_t count = decode_count(std::span<const std::byte, 2>(header + 4, 2));
    std::unique_ptr<AdRecord[]> records(new (std::nothrow) AdRecord[count]);
    std::unique_ptr<std::byte[]> raw(new (std::nothrow) std::byte[count * AD_RECORD_SIZE]);
    if (!records || !raw) {
        console_write("ERROR: Unable to allocate heap memory for BBS ads database.\n");
        return EXIT_NO_MEMORY;
    }
    std::span<std::byte> bytes(raw.get(), count * AD_RECORD_SIZE);
    if (stream_read(file, bytes) != bytes.size()) {
        console_write("ERROR: Invalid BBS ads database file format.\n");
        return EXIT_BAD_DATABASE_FORMAT;
    }
    for (std::size_t i = 0; i < count; ++i) {
        records[i] = decode_record(
            std::span<const std::byte, AD_RECORD_SIZE>(raw.get() + i * AD_RECORD_SIZE, AD_RECORD_SIZE));
    }
    close_stream(file);
    ads_table.count = count;
    ads_table.records = std::move(records);
    return EXIT_OK;
}

void build_fingerprint_index(const AdsTable& table, FingerprintIndex& index) {
    index.keys.resize(table.count);
    index.sizes.resize(table.count);
    for (std::size_t i = 0; i < table.count; ++i) {
        index.keys[i] = fingerprint_key(table.records[i].crc, table.records[i].size);
        index.sizes[i] = table.records[i].size;
    }
    std::sort(index.keys.begin(), index.keys.end());
    std::sort(index.sizes.begin(), index.sizes.end());
    index.sizes.erase(std::unique(index.sizes.begin(), index.sizes.end()), index.sizes.end());
}

bool index_holds(const FingerprintIndex& index, std::uint32_t crc, std::uint32_t size) {
    return std::binary_search(index.keys.begin(), index.keys.end(), fingerprint_key(crc, size));
}

bool index_holds_size(const FingerprintIndex& index, std::uint32_t size) {
    return std::binary_search(index.sizes.begin(), index.sizes.end(), size);
}
