// The two answers to false positives: EXCLUDE patterns, whose files get no keyword test
// (counted and shown as skipped, never read unless a record has their size), and the
// allow database, whose files are never ads, neither by fingerprint nor by keyword set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "session/exit_codes.h"
#include "support/fault_platform.h"
#include "support/held_lock.h"
#include "support/scan_fixture.h"

namespace {

using Names = std::vector<std::string>;

// A door game's description for the file areas of a board: every keyword of the
// standard set (BBS, SysOp, Node, baud, Call), and no ad.
const std::string DOOR_GAME_DIZ =
    dos_lines({"STARLANES v3.0 - the BBS door game", "Multi-Node play, ANSI graphics. Your",
               "SysOp sets it up in minutes; any baud", "rate. Call your board and play!"});
const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";

TEST(Exclusion, ADoorGamesDescriptionIsKeptWhenItsNameIsExcluded) {
    ScanFixture f;
    f.dir.make_dir(STORE_DIR);
    f.database({});
    f.upload("FILE_ID.DIZ", DOOR_GAME_DIZ);
    f.upload("DESC.SDI", DOOR_GAME_DIZ);

    // Without the exclusion, the description is taken for an ad.
    f.configure(ScanFixture::standard_configuration({"KEYWORD_DISP delete"}));
    RunResult r = f.run({"-Pupload/", "-Llist.txt"});
    EXPECT_EQ(r.code, EXIT_ADS_LISTED);
    EXPECT_EQ(f.dir.read("list.txt"), "DESC.SDI\r\nFILE_ID.DIZ\r\n");

    f.configure(ScanFixture::standard_configuration(
        {"KEYWORD_DISP delete", "EXCLUDE FILE_ID.DIZ DESC.SDI"}));
    r = f.run({"-Pupload/"});
    EXPECT_EQ(r.output,
              run_output(checking(1, "DESC.SDI") + skipping(1, "DESC.SDI") +
                             checking(2, "FILE_ID.DIZ") + skipping(2, "FILE_ID.DIZ") + totals(2, 0),
                         0));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"DESC.SDI", "FILE_ID.DIZ"}));
}

TEST(Exclusion, PatternsAreDosWildcardsThatIgnoreCase) {
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::string file;
        bool excluded;
        // Where the file has a short 8.3 name (on Windows), the pattern matches that too,
        // as Windows' own searches do: ANY.DIZZY is ANY~1.DIZ there.
        bool short_name_matches = false;
    } cases[] = {
        {"exact name", {"EXCLUDE FILE_ID.DIZ"}, "FILE_ID.DIZ", true},
        {"pattern in lower case", {"EXCLUDE file_id.diz"}, "FILE_ID.DIZ", true},
        {"name in lower case", {"EXCLUDE FILE_ID.DIZ"}, "file_id.diz", true},
        {"another name", {"EXCLUDE FILE_ID.DIZ"}, "FILE_ID.DIX", false},
        {"star extension", {"EXCLUDE *.DIZ"}, "ANY.diz", true},
        {"star extension, longer extension", {"EXCLUDE *.DIZ"}, "ANY.DIZZY", false, true},
        {"star extension matches no dot", {"EXCLUDE FILE_ID.*"}, "FILE_ID", true},
        {"star extension, other name", {"EXCLUDE FILE_ID.*"}, "FILE_IDS.DIZ", false},
        {"question mark", {"EXCLUDE ?ESC.SDI"}, "DESC.SDI", true},
        {"question mark is one character", {"EXCLUDE ?ESC.SDI"}, "DDESC.SDI", false},
        {"a long Linux name", {"EXCLUDE *.description"}, "game.Description", true},
        {"second pattern of a line", {"EXCLUDE A.TXT,DESC.SDI"}, "DESC.SDI", true},
        {"second line", {"EXCLUDE A.TXT", "EXCLUDE DESC.SDI"}, "DESC.SDI", true},
        {"a pattern with a directory names no file",
         {"EXCLUDE upload/FILE_ID.DIZ"},
         "FILE_ID.DIZ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration(c.lines));
        f.dir.make_dir(STORE_DIR);
        f.database({});
        f.upload(c.file, KEYWORD_AD);
        RunResult r = f.run({"-Pupload/", "-Llist.txt"});
        std::string shown = f.search_name(c.file);
        bool has_short_name = shown != upper_case(c.file);
        if (c.excluded || (has_short_name && c.short_name_matches)) {
            EXPECT_EQ(r.output,
                      run_output(checking(1, shown) + skipping(1, shown) + totals(1, 0), 0));
            EXPECT_EQ(r.code, 0);
        } else {
            EXPECT_EQ(r.code, EXIT_ADS_LISTED) << r.output;
        }
    }
}

// A file held by another process stops the scan when its keyword test cannot open it;
// excluded, it is never read at all.
TEST(Exclusion, AnExcludedFileIsNeverOpened) {
    ScanFixture f;
    f.database({});
    f.upload("FILE_ID.DIZ", DOOR_GAME_DIZ);
    HeldLock held(f.upload_path("FILE_ID.DIZ"), LOCK_EX);
    f.configure(ScanFixture::standard_configuration());
    EXPECT_EQ(f.run({"-Pupload/"}).code, EXIT_FILE_OPEN_FAILED);
    f.configure(ScanFixture::standard_configuration({"EXCLUDE FILE_ID.DIZ"}));
    RunResult r = f.run({"-Pupload/"});
    EXPECT_EQ(
        r.output,
        run_output(checking(1, "FILE_ID.DIZ") + skipping(1, "FILE_ID.DIZ") + totals(1, 0), 0));
}

// An exclusion spares a name the keyword test, never a fingerprint match: a known ad
// named like a description is still an ad.
TEST(Exclusion, AKnownAdNamedLikeADescriptionIsStillAnAd) {
    ScanFixture f;
    f.database_of({CRC_AD});
    f.upload("FILE_ID.DIZ", CRC_AD);
    f.upload("DESC.SDI", DOOR_GAME_DIZ);
    f.configure(ScanFixture::standard_configuration({"EXCLUDE FILE_ID.DIZ DESC.SDI"}));
    RunResult r = f.run({"-Pupload/"});
    EXPECT_EQ(r.output, run_output(checking(1, "DESC.SDI") + skipping(1, "DESC.SDI") +
                                       checking(2, "FILE_ID.DIZ") +
                                       crc_detection("FILE_ID.DIZ", "deleted") + totals(2, 1),
                                   0));
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"DESC.SDI"}));
}

TEST(AllowDatabase, AnAllowedFileIsNoAdByFingerprintNorByKeywordSet) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"ALLOW_DB good.db"}));
    f.dir.make_dir(STORE_DIR);
    const std::string other_crc_ad = CRC_AD + "and more";
    f.database_of({CRC_AD, other_crc_ad});
    f.dir.write(
        "good.db",
        database_image({fingerprint_of(CRC_AD),
                        fingerprint_of(DOOR_GAME_DIZ),
                        // the same CRC with another size allows nothing
                        {fingerprint_of(KEYWORD_AD).crc, fingerprint_of(KEYWORD_AD).size + 1}}));
    f.upload("A_CRC.AD", CRC_AD);
    f.upload("B_OTHER.AD", other_crc_ad);
    f.upload("C_KEYWORD.AD", KEYWORD_AD);
    f.upload("FILE_ID.DIZ", DOOR_GAME_DIZ);

    std::string keyword_ad = f.search_name("C_KEYWORD.AD");  // while it is there

    RunResult r = f.run({"-Pupload/"});

    EXPECT_EQ(r.output,
              run_output(checking(1, "A_CRC.AD") + checking(2, "B_OTHER.AD") +
                             crc_detection("B_OTHER.AD", "deleted") + checking(3, keyword_ad) +
                             keyword_detection(1, keyword_ad, "stored as BBS_AD.001") +
                             checking(4, "FILE_ID.DIZ") + totals(4, 2),
                         0));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"A_CRC.AD", "FILE_ID.DIZ"}));
}

TEST(AllowDatabase, AConfiguredAllowDatabaseThatCannotBeHadEndsTheScanWith118) {
    const struct {
        const char* name;
        std::string image;  // empty: no file
        std::string message;
    } cases[] = {
        {"missing", "", "ERROR: Unable to open allow database file 'GOOD.DB'.\n"},
        {"no database", "Read me\r\n", "ERROR: Invalid allow database file format 'GOOD.DB'.\n"},
        {"a count beyond its length", database_image({{1, 2}}, 2, ""),
         "ERROR: Invalid allow database file format 'GOOD.DB'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration({"ALLOW_DB good.db"}));
        f.database_of({CRC_AD});
        if (!c.image.empty()) f.dir.write("good.db", c.image);
        f.upload("A_CRC.AD", CRC_AD);
        RunResult r = f.run({"-Pupload/", "-Llist.txt"});
        EXPECT_EQ(r.output, run_output(c.message, EXIT_ALLOW_DATABASE_FAILED));
        EXPECT_EQ(r.code, EXIT_ALLOW_DATABASE_FAILED);
        EXPECT_FALSE(f.dir.exists("list.txt"));
        EXPECT_EQ(f.names_in(UPLOAD_DIR), Names{"A_CRC.AD"});
    }
}

// The allow database is one of the run's own files: never examined, even where it lies
// in the scanned directory and its own fingerprint is an ad's.
TEST(AllowDatabase, TheAllowDatabaseIsNeverACandidate) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"ALLOW_DB upload/good.db"}));
    std::string allow_image = database_image({{0x12345678u, 9}});
    f.database_of({allow_image});
    f.upload("good.db", allow_image);
    RunResult r = f.run({"-Pupload/"});
    EXPECT_EQ(r.output, run_output(totals(0, 0), 0));
    EXPECT_EQ(f.names_in(UPLOAD_DIR), Names{"good.db"});
}

// Older configurations have no ALLOW_DB; a line that empties it switches the list off.
TEST(AllowDatabase, AnEmptyAllowDbLineMeansNoAllowDatabase) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"ALLOW_DB missing.db", "ALLOW_DB"}));
    f.database_of({CRC_AD});
    f.upload("A_CRC.AD", CRC_AD);
    RunResult r = f.run({"-Pupload/"});
    EXPECT_EQ(r.output, run_output(checking(1, "A_CRC.AD") + crc_detection("A_CRC.AD", "deleted") +
                                       totals(1, 1),
                                   0));
}

// A small file's one read serves its fingerprint and its keyword test; when that read
// fails, the file has neither a fingerprint nor bytes to test, so an allowed file that
// holds a whole keyword set never passes for an ad.
#ifndef _WIN32
// Linux only: the run is forked onto a platform whose read fails.
TEST(AllowDatabase, AnAllowedFileIsKnownAlsoWhenItsFirstReadFails) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"ALLOW_DB good.db"}));
    f.dir.make_dir(STORE_DIR);
    f.database({});
    f.dir.write("good.db", database_image({fingerprint_of(DOOR_GAME_DIZ)}));
    f.upload("FILE_ID.DIZ", DOOR_GAME_DIZ);
    FaultPlatform fault;
    fault.fail(Service::READ, 1, false, named("FILE_ID.DIZ"));
    RunResult r = f.run_on(fault, {"-Pupload/"});
    EXPECT_EQ(r.output, run_output(checking(1, "FILE_ID.DIZ") + totals(1, 0), 0));
    EXPECT_EQ(f.names_in(UPLOAD_DIR), Names{"FILE_ID.DIZ"});
}
#endif

}  // namespace
