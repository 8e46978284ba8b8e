// Loading the master ads database into the AdsTable, byte for byte, with the message
// and code of each refusal; and the fingerprint index built from the loaded table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adsdb/ads_table.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"
#include "support/fault_platform.h"
#include "support/run_program.h"
#include "support/scan_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* OPEN_MESSAGE = "ERROR: Unable to open BBS ads database file.\n";
constexpr const char* FORMAT_MESSAGE = "ERROR: Invalid BBS ads database file format.\n";

// The host platform with the console collected instead of printed.
class ConsoleCapture : public FaultPlatform {
public:
    // Reports the full length, as a write that took every byte would.
    long console_write(std::string_view bytes) override {
        text.append(bytes);
        return static_cast<long>(bytes.size());
    }
    std::string text;
};

// The bytes of one record, and a header with any signature and count.
std::string record(std::uint32_t crc, std::uint32_t size) {
    // The image of a one-record database begins with six header bytes, four of signature and two
    // of count; cutting them off leaves the eight bytes of the record.
    return database_image({{crc, size}}).substr(6);
}

// The count is given apart from the records, so a case can claim a number that the bytes after the
// header do not match.
std::string header(const char* signature, std::uint16_t count) {
    return database_image({}, count, "", signature);
}

// Runs the loader on files in a temporary directory with the console captured. The current
// platform is global, so TearDown puts the host platform back before console_ is destroyed, and
// closes the files first, while the platform they were opened under is still in place.
class LoadAdsDatabase : public ::testing::Test {
protected:
    void SetUp() override { use_platform(console_); }
    void TearDown() override {
        close_all_files();
        use_platform(host_platform());
    }

    // Loads `bytes` as the master; returns the code, with what was printed in `printed`.
    int load(const std::string& bytes, std::string& printed) {
        dir_.write("ads.db", bytes);
        return load_and_capture(dir_.file("ads.db"), printed);
    }

    int load_and_capture(const std::string& path, std::string& printed) {
        // The table and the collected text outlive a load; emptying both keeps a case from passing
        // on what the one before it left.
        ads_table = AdsTable{};
        console_.text.clear();
        FileId loaded;
        int code = load_ads_database(path, loaded);
        // A message may still sit in the console buffer; without the flush it would be missing
        // here and turn up in the next case.
        console_flush();
        printed = console_.text;
        return code;
    }

    // Copies the counted records into a vector, which compares by length and by element; a count
    // of 0 gives an empty one.
    std::vector<AdRecord> table() const {
        return {ads_table.records.get(), ads_table.records.get() + ads_table.count};
    }

    ConsoleCapture console_;
    TempDir dir_;
};

// One acceptable file: its bytes, and the records expected from it in the same order.
struct LoadCase {
    const char* name;
    std::string bytes;
    std::vector<AdRecord> records;
};

TEST_F(LoadAdsDatabase, LoadsCountRecordsInFileOrder) {
    std::string many;
    std::vector<AdRecord> many_records;
    // 0x0102 is 258, stored as the bytes 02 01; read the wrong way round it would be 513, more
    // records than the file has. The CRCs fall while the sizes rise, so a table sorted by CRC
    // would not match either.
    for (std::uint32_t i = 0; i < 0x0102; ++i) {
        many += record(0x1000 - i, i);
        many_records.push_back({0x1000 - i, i});
    }
    // A record is the CRC and then the size, each with its low byte first: 44 33 22 11 reads as
    // 0x11223344 and D0 C0 B0 A0 as 0xA0B0C0D0.
    const LoadCase cases[] = {
        {"three records, unsorted, one twice",
         header("AD01", 3) + record(9, 100) + record(2, 50) + record(9, 100),
         {{9, 100}, {2, 50}, {9, 100}}},
        {"little-endian fields, high bits set",
         header("AD01", 1) + "\x44\x33\x22\x11\xD0\xC0\xB0\xA0",
         {{0x11223344u, 0xA0B0C0D0u}}},
        {"bytes after the counted records are ignored",
         header("AD01", 1) + record(7, 8) + record(1, 1) + "xyz",
         {{7, 8}}},
        {"count 0 loads an empty table", header("AD01", 0), {}},
        {"count 0 with bytes after it", header("AD01", 0) + record(1, 2), {}},
        {"the count is little-endian (258 records)", header("AD01", 0x0102) + many, many_records},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string printed;
        ASSERT_EQ(load(c.bytes, printed), EXIT_OK);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(ads_table.count, c.records.size());
        EXPECT_EQ(table(), c.records);
    }
}

TEST_F(LoadAdsDatabase, ClosesTheFileAfterLoading) {
    std::string printed;
    ASSERT_EQ(load(header("AD01", 1) + record(1, 2), printed), EXIT_OK);
    // Asks the host for the file with all sharing denied, an open that is expected to fail while
    // the loader's own handle is still there.
    Handle h = host_platform().open_file(dir_.file("ads.db"), OpenMode::READ_WRITE,
                                         Sharing::DENY_READ_WRITE);
    EXPECT_NE(h, NO_HANDLE) << "the loader still holds the file";
    if (h != NO_HANDLE) host_platform().close(h);
}

struct RefusalCase {
    const char* name;
    std::string bytes;
};

TEST_F(LoadAdsDatabase, AForeignOrDamagedFileIsAFormatError) {
    const std::string records = record(1, 2) + record(3, 4);
    // Each altered signature is followed by a right count and two whole records, so the signature
    // alone causes the refusal. The short cases stop at different points: inside the signature,
    // after it, after one of the two count bytes, and five bytes into an eight-byte record.
    const RefusalCase cases[] = {
        {"empty file", ""},
        {"shorter than the signature", "AD0"},
        {"first byte off", header("BD01", 2) + records},
        {"second byte off", header("AE01", 2) + records},
        {"third byte off", header("AD11", 2) + records},
        {"fourth byte off", header("AD02", 2) + records},
        {"lower-case a", header("aD01", 2) + records},
        {"lower-case d", header("Ad01", 2) + records},
        {"ends after the signature", "AD01"},
        {"ends inside the count", "AD01\x01"},
        {"no records for a count of 1", header("AD01", 1)},
        {"the last record cut short", header("AD01", 2) + record(1, 2) + "\x03\x00\x00\x00\x04"},
        {"one record short", header("AD01", 3) + records},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string printed;
        EXPECT_EQ(load(c.bytes, printed), EXIT_BAD_DATABASE_FORMAT);
        EXPECT_EQ(printed, FORMAT_MESSAGE);
        // Closes any file still open before the next case writes ads.db anew.
        close_all_files();
    }
}

TEST_F(LoadAdsDatabase, AMissingFileOrEmptySettingCannotBeOpened) {
    // An unset setting, a missing file in a directory that exists, and a file in a directory that
    // does not.
    const char* paths[] = {"", "missing.db", "none/ads.db"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        std::string printed;
        // The empty path goes in bare, not joined to the temporary directory, because that is how
        // an unset setting arrives.
        EXPECT_EQ(load_and_capture(*path ? dir_.file(path) : "", printed),
                  EXIT_DATABASE_OPEN_FAILED);
        EXPECT_EQ(printed, OPEN_MESSAGE);
    }
}

TEST(FingerprintIndex, HoldsExactlyTheRecordedPairs) {
    AdsTable table;
    // The pairs share halves on purpose: CRC 5 occurs with sizes 10 and 11, and size 10 with CRCs
    // 5 and 6. The pair 5/10 stands twice, as the loader keeps duplicates.
    const AdRecord records[] = {{5, 10}, {5, 11}, {6, 10}, {0xFFFFFFFFu, 0x80000000u}, {5, 10}};
    table.count = std::size(records);
    table.records.reset(new AdRecord[table.count]);
    std::copy(std::begin(records), std::end(records), table.records.get());
    FingerprintIndex index;
    build_fingerprint_index(table, index);

    // The pairs not held are near misses: 6/11 has both halves recorded but not together, and 10/5
    // is a recorded pair with its fields swapped.
    struct Case {
        std::uint32_t crc;
        std::uint32_t size;
        bool held;
    } const cases[] = {
        {5, 10, true},           {5, 11, true},
        {6, 10, true},           {0xFFFFFFFFu, 0x80000000u, true},
        {6, 11, false},          {5, 12, false},
        {7, 10, false},          {10, 5, false},
        {0xFFFFFFFFu, 0, false}, {0, 0x80000000u, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(index_holds(index, c.crc, c.size), c.held) << c.crc << " " << c.size;
    }
    // The size lookup takes no CRC. Size 5 is refused further down although 5 is a recorded CRC,
    // which shows that the two fields are not mixed.
    for (std::uint32_t size : {10u, 11u})
        EXPECT_TRUE(index_holds_size(index, size));
    // Only the sizes of files that a scan examines are asked about: at most 32 KiB.
    for (std::uint32_t size : {0u, 5u, 12u, 32768u})
        EXPECT_FALSE(index_holds_size(index, size));

    // An empty table must not seem to hold 0/0, the pair that zero-filled storage would resemble.
    FingerprintIndex empty;
    build_fingerprint_index(AdsTable{}, empty);
    EXPECT_FALSE(index_holds(empty, 0, 0));
    EXPECT_FALSE(index_holds_size(empty, 0));
}

TEST(AdsDatabaseRun, AMissingDatabaseEndsTheScanAfterTheLogHeader) {
    TempDir dir;
    dir.write("nix.cfg", "LOG_FILE nix.log\nADS_DB missing.db\nKEYWORDS a,b,c,d,e\n");
    dir.make_dir("upload");
    // file.txt contains all five keywords, so a scan that went on without the database would have
    // had something to detect.
    dir.write("upload/file.txt", "a b c d e");
    // The elapsed time can differ from run to run, so it is taken out before the output is
    // compared.
    RunResult result =
        without_elapsed_time(run_program({"-Cnix.cfg", "-Pupload/", "-Llist.txt"}, dir.path()));
    EXPECT_EQ(result.code, EXIT_DATABASE_OPEN_FAILED);
    EXPECT_EQ(result.output, banner() + OPEN_MESSAGE + exit_report(114));
    std::string log = dir.read("nix.log");
    // 79 characters of header and a two-byte line end make 81, so anything logged after the header
    // would show.
    EXPECT_EQ(log.size(), 81u) << "the header line alone: " << log;
    EXPECT_EQ(log.substr(0, 17), "NIXBILL Session: ");
    EXPECT_FALSE(dir.exists("list.txt"));
    EXPECT_TRUE(dir.exists("upload/file.txt"));
}

}  // namespace
