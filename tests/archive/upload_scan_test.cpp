// An upload that is no archive is examined alone: exactly the file named, never its
// neighbours, whatever its name says; an upload that is itself an ad ends the run with a
// code of its own, so that the board does not list a file that is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/exit_codes.h"
#include "support/scan_fixture.h"
#include "support/zip_archive.h"

namespace {

using Names = std::vector<std::string>;

const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
const std::string GOOD = "GOODREAD 1.0 - a reader for text files.\r\n";

class SingleUpload : public ::testing::Test {
protected:
    void SetUp() override {
        f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
        f.database_of({CRC_AD});
        f.dir.make_dir(STORE_DIR);
        // Other users' uploads beside it, ads among them: none of them is looked at.
        f.upload("OTHER.NFO", KEYWORD_AD);
        f.upload("NEON.AD", CRC_AD);
    }
    void expect_neighbours_kept() const {
        EXPECT_EQ(f.dir.read("upload/OTHER.NFO"), KEYWORD_AD);
        EXPECT_EQ(f.dir.read("upload/NEON.AD"), CRC_AD);
    }

    ScanFixture f;
};

TEST_F(SingleUpload, ACleanFileIsExaminedAloneAndPasses) {
    f.upload("GOODREAD.TXT", GOOD);
    RunResult r = f.run({"-Aupload/GOODREAD.TXT"});
    EXPECT_EQ(r.code, EXIT_OK);
    EXPECT_EQ(r.output, run_output(checking(1, "GOODREAD.TXT") + totals(1, 0), EXIT_OK));
    EXPECT_EQ(f.dir.read("upload/GOODREAD.TXT"), GOOD);
    expect_neighbours_kept();
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              "   Processing file 'UPLOAD/GOODREAD.TXT' for BBS ads...\r\n"
              "   Total files checked:  1  BBS ads found:  0\r\n");
}

TEST_F(SingleUpload, AnUploadThatIsAnAdIsDisposedOfAndEndsTheRunWithItsCode) {
    f.upload("LAIR.NFO", KEYWORD_AD + "The Lair");
    RunResult r = f.run({"-Aupload/LAIR.NFO"});
    EXPECT_EQ(r.code, EXIT_UPLOAD_IS_AD);
    EXPECT_EQ(r.output, run_output(checking(1, "LAIR.NFO") +
                                       keyword_detection(1, "LAIR.NFO", "stored as BBS_AD.001") +
                                       totals(1, 1),
                                   EXIT_UPLOAD_IS_AD));
    EXPECT_FALSE(f.dir.exists("upload/LAIR.NFO"));
    EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD + "The Lair");
    expect_neighbours_kept();
}

TEST_F(SingleUpload, InListModeTheAdIsListedAndStays) {
    f.upload("copy.ad", CRC_AD);
    RunResult r = f.run({"-Aupload/copy.ad", "-Lads.lst"});
    EXPECT_EQ(r.code, EXIT_ADS_LISTED);
    EXPECT_EQ(r.output, run_output(checking(1, "COPY.AD") + crc_detection("COPY.AD", "deleted") +
                                       totals(1, 1),
                                   EXIT_ADS_LISTED));
    EXPECT_EQ(f.dir.read("ads.lst"), "COPY.AD\r\n");
    EXPECT_EQ(f.dir.read("upload/copy.ad"), CRC_AD);
}

// Wildcards in an upload's name name only a file of that very name: "*.NFO" is no way to
// reach the neighbours.
TEST_F(SingleUpload, WildcardsInTheNameAreLiteral) {
    RunResult r = f.run({"-Aupload/*.NFO"});
    EXPECT_EQ(r.code, EXIT_ARCHIVE_UNREADABLE);
    expect_neighbours_kept();

    f.upload("*.NFO", KEYWORD_AD);
    r = f.run({"-Aupload/*.NFO"});
    EXPECT_EQ(r.code, EXIT_UPLOAD_IS_AD);
    EXPECT_FALSE(f.dir.exists("upload/*.NFO"));
    expect_neighbours_kept();
}

// What an upload is, its content says: an archive of a format that is not read, named
// like a text file, is refused as it cannot be examined, never passed as one clean file;
// a file that merely begins as an archive of a read format does is a damaged archive.
TEST_F(SingleUpload, AnArchiveNamedLikeATextIsNoSingleFile) {
    const std::string zoo =
        std::string("ZOO 2.10 Archive.\x1A\0\0\xDC\xA7\xC4\xFD", 24) + KEYWORD_AD;
    f.upload("README.TXT", zoo);
    RunResult r = f.run({"-Aupload/README.TXT"});
    EXPECT_EQ(r.code, EXIT_FORMAT_NOT_EXAMINED);
    EXPECT_EQ(r.output, run_output("ERROR: 'UPLOAD/README.TXT' is an archive of a format that "
                                   "cannot be examined (ZOO).\n",
                                   EXIT_FORMAT_NOT_EXAMINED));
    EXPECT_EQ(f.dir.read("upload/README.TXT"), zoo);

    const std::string rar = std::string("Rar!\x1A\x07\x00", 7) + KEYWORD_AD;
    f.upload("INFO.TXT", rar);
    r = f.run({"-Aupload/INFO.TXT"});
    EXPECT_EQ(r.code, EXIT_ARCHIVE_DAMAGED);
    EXPECT_EQ(f.dir.read("upload/INFO.TXT"), rar);
}

// An archive whose own bytes a record names is an ad as a file of a directory would be
// (BBSAD.ZIP recorded with -F), whatever its members are and whether its format is read:
// it goes whole, as a single file does. Its bytes get no keyword test, and an archive
// of other bytes is examined member by member as before.
TEST_F(SingleUpload, AnArchiveThatARecordNamesAsAWholeGoesAsOneFile) {
    const std::string zip = hand_zip({stored_member("BBSINFO.TXT", GOOD)});
    const std::string zoo = std::string("ZOO 2.10 Archive.\x1A\0\0\xDC\xA7\xC4\xFD", 24) + GOOD;
    f.database_of({CRC_AD, zip, zoo});
    f.upload("BBSAD.ZIP", zip);
    RunResult r = f.run({"-Aupload/BBSAD.ZIP"});
    EXPECT_EQ(r.code, EXIT_UPLOAD_IS_AD);
    EXPECT_EQ(r.output, run_output(checking(1, "BBSAD.ZIP") +
                                       crc_detection("BBSAD.ZIP", "deleted") + totals(1, 1),
                                   EXIT_UPLOAD_IS_AD));
    EXPECT_FALSE(f.dir.exists("upload/BBSAD.ZIP"));
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              "   Processing archive 'UPLOAD/BBSAD.ZIP' for BBS ads...\r\n"
              "      CRC match:  BBSAD.ZIP deleted\r\n"
              "   Total files checked:  1  BBS ads found:  1\r\n");
    expect_neighbours_kept();

    f.upload("OLD.ZOO", zoo);
    r = f.run({"-Aupload/OLD.ZOO", "-Lads.lst"});
    EXPECT_EQ(r.code, EXIT_ADS_LISTED);
    EXPECT_EQ(f.dir.read("ads.lst"), "OLD.ZOO\r\n");

    const std::string other = hand_zip({stored_member("BBSINFO.TXT", GOOD + " ")});
    f.upload("GOOD.ZIP", other);
    r = f.run({"-Aupload/GOOD.ZIP"});
    EXPECT_EQ(r.code, EXIT_OK);
    EXPECT_EQ(r.output, run_output(checking(1, "BBSINFO.TXT") + totals(1, 0), EXIT_OK));
    EXPECT_EQ(f.dir.read("upload/GOOD.ZIP"), other);
}

}  // namespace
