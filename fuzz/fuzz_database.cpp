// The database loader on any file: a file it accepts holds the header, the count and
// every counted record, and the table is exactly those records.
#include <cstring>
#include <string>

#include "adsdb/ads_table.h"
#include "fuzz_support.h"
#include "platform/stream.h"
#include "session/exit_codes.h"

namespace {

std::string database_path;

std::uint32_t little_endian(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    database_path = scratch_path("a.db");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_bytes(database_path, std::string_view(reinterpret_cast<const char*>(data), size));
    ads_table = AdsTable{};
    FileId loaded;
    int code = load_ads_database(database_path, loaded);
    close_all_files();  // an error leaves the file open for the end of the run
    bool signed_ok = size >= 4 && std::memcmp(data, "AD01", 4) == 0;
    std::size_t count = size >= 6 ? static_cast<std::size_t>(data[4] | data[5] << 8) : 0;
    bool complete = size >= DATABASE_HEADER_SIZE + count * AD_RECORD_SIZE;
    if (!signed_ok || size < DATABASE_HEADER_SIZE || !complete) {
        require(code == EXIT_BAD_DATABASE_FORMAT, "a damaged database was not refused with 120");
        return 0;
    }
    require(code == 0, "a whole database was refused");
    require(ads_table.count == count, "the table's count is not the file's");
    FingerprintIndex index;
    build_fingerprint_index(ads_table, index);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* at = data + DATABASE_HEADER_SIZE + i * AD_RECORD_SIZE;
        AdRecord expected{little_endian(at), little_endian(at + 4)};
        require(ads_table.records[i] == expected, "a record differs from the file's");
        require(index_holds(index, expected.crc, expected.size), "the index misses a record");
        // Sizes are asked about for the files a scan examines only: below 64 KiB.
        require(expected.size >= 65536 || index_holds_size(index, expected.size),
                "the index misses a size");
    }
    return 0;
}
