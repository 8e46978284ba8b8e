// Add and merge on any master and any second file. The first byte chooses the mode
// (bit 0: add, bit 1: no master at all), the next two give the master's length, the
// master's bytes follow and the rest is the second database or the ad file. Whatever
// the bytes: the code is one of the update's, a failed update leaves the master as it
// was, and a successful one leaves exactly the sorted, distinct union of the records.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adsdb/database_update.h"
#include "fuzz_support.h"
#include "platform/stream.h"
#include "session/exit_codes.h"

namespace {

using Record = std::pair<std::uint32_t, std::uint32_t>;  // crc, size

std::string master_path;
std::string operand_path;
// The largest count that the header's two-byte field can hold.
constexpr std::size_t LIMIT = 65535;

// Reads four bytes from the highest down, so 01 02 00 00 gives 513. The caller makes sure that `at
// + 4` lies within the string; the cast keeps bytes above 127 from being sign-extended.
std::uint32_t little_endian(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Nothing is bounds-checked here: callers first make sure that the image holds 6 + 8 * count
// bytes. A count of 0 reads nothing, so even a 4-byte image is fine then.
std::vector<Record> records_of(const std::string& image, std::size_t count) {
    std::vector<Record> records;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = 6 + 8 * i;
        records.push_back({little_endian(image, at), little_endian(image, at + 4)});
    }
    return records;
}

bool is_database(const std::string& image) {
    return image.size() >= 4 && image.compare(0, 4, "AD01") == 0;
}

// Needs at least 6 bytes, which `is_database` alone does not ensure. Bytes 02 01 give 258.
std::size_t count_of(const std::string& image) {
    return static_cast<unsigned char>(image[4]) | static_cast<unsigned char>(image[5]) << 8;
}

// The records a successful update must leave, or false when it must fail.
bool expected_records(const std::string& master, bool master_exists, const std::string& operand,
                      bool add, std::vector<Record>& records) {
    records.clear();
    if (add) {
        // When adding, an empty master counts as a missing one: the result is the new record
        // alone.
        if (master_exists && !master.empty()) {
            if (!is_database(master) || master.size() < 6) return false;
            std::size_t count = count_of(master);
            // Bytes after the last counted record are allowed and ignored.
            if (master.size() < 6 + 8 * count) return false;
            records = records_of(master, count);
        }
        uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(operand.data()),
                          static_cast<uInt>(operand.size()));
        records.push_back(
            {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(operand.size())});
    } else {
        if (!master_exists || !is_database(master) || master.size() < 6 || !is_database(operand))
            return false;
        std::size_t count = count_of(master);
        if (master.size() < 6 + 8 * count) return false;
        records = records_of(master, count);
        // The second database's own count is not consulted; its length decides. With 29 bytes, (29
        // - 6) / 8 gives 2 records and the last 7 bytes are dropped.
        std::size_t appended = operand.size() > 6 ? (operand.size() - 6) / 8 : 0;
        // A merge is held to the limit before duplicates go, so 65535 records plus one duplicate
        // must fail. An add is measured only after them, at the end.
        if (count + appended > LIMIT) return false;
        std::vector<Record> more = records_of(operand, appended);
        records.insert(records.end(), more.begin(), more.end());
    }
    // Orders by crc, then size. `unique` drops only neighbouring equals, so the sort must come
    // first; records with equal crc but different sizes both stay.
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
    return records.size() <= LIMIT;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    master_path = scratch_path("m.db");
    operand_path = scratch_path("o.db");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    bool add = data[0] & 1;
    bool master_exists = !(data[0] & 2);
    // A length beyond the input is cut to what is left: 10 bytes asking for 300 give a 7-byte
    // master and an empty operand.
    std::size_t master_length = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
    std::string master(reinterpret_cast<const char*>(data + 3), master_length);
    std::string operand(reinterpret_cast<const char*>(data + 3 + master_length),
                        size - 3 - master_length);
    if (master_exists) {
        write_bytes(master_path, master);
    } else {
        // An earlier input may have left a master at this path.
        remove_file(master_path);
    }
    write_bytes(operand_path, operand);

    int code = update_database(master_path, operand_path, add, fuzz_buffer());
    require(close_all_files() == 0, "an update left a stream that would not close");
    require(code == 0 || code == EXIT_NO_MEMORY || code == EXIT_DATABASE_OPEN_FAILED ||
                code == EXIT_BAD_FILE || code == EXIT_BAD_DATABASE_FORMAT,
            "a code the update never gives");
    require(read_bytes(operand_path) == operand, "the second file was changed");
    // Just the operand and, if present, the master may remain, so a leftover temporary file would
    // raise the number.
    require(scratch_names().size() == (file_exists(master_path) ? 2u : 1u),
            "the update left a file behind");
    std::vector<Record> expected;
    bool must_succeed = expected_records(master, master_exists, operand, add, expected);
    std::string after = read_bytes(master_path);
    if (code != 0) {
        // EXIT_NO_MEMORY passes the check of codes above, yet still fails here when the update was
        // expected to succeed.
        require(!must_succeed, "a valid update failed");
        require(file_exists(master_path) == master_exists,
                "a failed update created or removed the master");
        require(after == (master_exists ? master : std::string()),
                "a failed update changed the master");
        return 0;
    }
    require(must_succeed, "an update that must fail succeeded");
    // The size must match exactly, so trailing bytes of the old master may not survive. Testing
    // signature and size first also keeps `count_of` and the later `records_of` within the image.
    require(is_database(after) && after.size() == 6 + 8 * expected.size() &&
                count_of(after) == expected.size(),
            "the new master's header does not match its records");
    require(records_of(after, expected.size()) == expected,
            "the new master is not the sorted, distinct union");
    return 0;
}
