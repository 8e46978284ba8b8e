// Every kind of upload a board receives, end to end: archives made by the real
// archivers (zip, arj, 7z, tar, gzip) or committed where Debian has no writer (LHA,
// RAR), each scanned by -A and cleaned in place, then read back by those archivers; and
// archives inside archives, examined member by member and cleaned innermost first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/exit_codes.h"
#include "support/scan_fixture.h"
#include "support/zip_archive.h"

namespace {

const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
const std::string README = "QUIKLIST 1.0 - read me first.\r\n";
// The ad in the committed LHA archives (tests/archive/data/README).
const std::string LHA_AD = "Call our BBS tonight!\r\n";

std::string data_path(const std::string& name) {
    return std::string(NIXBILL_ARCHIVE_TEST_DATA) + "/" + name;
}

// An upload beside the configuration, made in `src/` by a command of a real archiver.
struct Board : ScanFixture {
    Board() {
        configure(standard_configuration({"CRC_DISP store"}));
        dir.make_dir(STORE_DIR);
        database_of({CRC_AD, LHA_AD});
        dir.make_dir("src");
        dir.write("src/README.TXT", README);
        dir.write("src/AD.TXT", CRC_AD);
        dir.write("src/KEY.NFO", KEYWORD_AD);
    }
    void make(const std::string& command) const {
        RunResult r = shell(command, dir.file("src"));
        ASSERT_EQ(r.code, 0) << command << ": " << r.output;
    }
    std::string listing(const std::string& command) const {
        return shell(command, dir.path()).output;
    }
};

// The upload's name is the board's (.ZIP): what it is, its content says.
TEST(UploadFormats, EachArchiverKindIsCleanedInPlace) {
    struct Case {
        const char* name;
        const char* make;  // in src/, making ../UPLOAD
        const char* list;  // the members left, one a line
        const char* test;  // the archiver's own check of the new archive
    } const cases[] = {
        // arj insists on its extension: it reads the upload under another name.
        {"ARJ",
         "arj a -y ../UPLOAD.ARJ README.TXT AD.TXT KEY.NFO >/dev/null && mv ../UPLOAD.ARJ "
         "../UPLOAD",
         "cp UPLOAD C.ARJ && arj l C.ARJ | grep -E '^(README|AD|KEY)' | cut -d' ' -f1",
         "cp UPLOAD T.ARJ && arj t T.ARJ"},
        {"7z",
         "7z a -bd -y ../UPLOAD.7z README.TXT AD.TXT KEY.NFO >/dev/null && mv ../UPLOAD.7z "
         "../UPLOAD",
         "7z l -ba -slt UPLOAD | sed -n 's/^Path = //p'", "7z t UPLOAD"},
        {"tar", "tar -cf ../UPLOAD README.TXT AD.TXT KEY.NFO", "tar -tf UPLOAD", "tar -tf UPLOAD"},
        {"tar.gz", "tar -czf ../UPLOAD README.TXT AD.TXT KEY.NFO", "tar -tzf UPLOAD",
         "gzip -t < UPLOAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        b.make(c.make);
        RunResult r = b.run({"-AUPLOAD"});
        EXPECT_EQ(r.code, EXIT_OK) << r.output;
        EXPECT_NE(r.output.find("CRC match:  AD.TXT stored as BBS_AD."), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("Keyword set #1 match:  KEY.NFO stored as BBS_AD."),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(b.listing(c.list), "README.TXT\n");
        EXPECT_EQ(shell(c.test, b.dir.path()).code, 0) << "the archiver rejects the new archive";
        EXPECT_EQ(b.names_in(STORE_DIR), (std::vector<std::string>{"bbs_ad.001", "bbs_ad.002"}));
    }
}

TEST(UploadFormats, AnLhaUploadIsCleanedInPlace) {
    Board b;
    b.dir.write("UPLOAD.LZH", read_file(data_path("L1_LH5.LZH")));
    RunResult r = b.run({"-AUPLOAD.LZH"});
    EXPECT_EQ(r.code, EXIT_OK) << r.output;
    EXPECT_NE(r.output.find("CRC match:  AD.NFO stored as BBS_AD.001"), std::string::npos)
        << r.output;
    EXPECT_EQ(shell("lha t UPLOAD.LZH", b.dir.path()).code, 0);
    std::string left = b.listing("lha l UPLOAD.LZH");
    EXPECT_EQ(left.find("AD.NFO"), std::string::npos) << left;
    EXPECT_NE(left.find("README.TXT"), std::string::npos) << left;
}

// No free program writes RAR: an ad in one refuses the upload, named, and nothing of it
// changes.
TEST(UploadFormats, AnAdInARarRefusesTheUploadWithItsName) {
    Board b;
    const std::string rar = read_file(data_path("rar4.rar"));
    b.dir.write("UPLOAD", rar);
    RunResult r = b.run({"-AUPLOAD"});
    EXPECT_EQ(r.code, EXIT_ARCHIVE_CANNOT_CLEAN) << r.output;
    EXPECT_NE(r.output.find("ERROR: Member 'AD.TXT' of 'UPLOAD' is an ad in an archive that "
                            "cannot be rewritten; it is left as it was."),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(b.dir.read("UPLOAD") == rar);
}

// A ZIP in a ZIP: the inner archive's members are examined too, shown by their path in
// it, and the inner archive is rewritten without its ads, the outer one with the new
// inner archive.
TEST(UploadFormats, AnArchiveInsideIsExaminedAndCleaned) {
    Board b;
    b.make("zip -q ../INNER.ZIP README.TXT AD.TXT KEY.NFO && mv ../INNER.ZIP INNER.ZIP");
    b.make("zip -q ../UPLOAD.ZIP README.TXT INNER.ZIP");
    RunResult r = b.run({"-AUPLOAD.ZIP"});
    EXPECT_EQ(r.code, EXIT_OK) << r.output;
    EXPECT_EQ(r.output,
              run_output(checking(1, "README.TXT") + checking(2, "INNER.ZIP") +
                             checking(3, "INNER.ZIP/README.TXT") + checking(4, "INNER.ZIP/AD.TXT") +
                             crc_detection("INNER.ZIP/AD.TXT", "stored as BBS_AD.001") +
                             checking(5, "INNER.ZIP/KEY.NFO") +
                             keyword_detection(1, "INNER.ZIP/KEY.NFO", "stored as BBS_AD.002") +
                             totals(5, 2),
                         EXIT_OK));
    EXPECT_EQ(shell("unzip -tq UPLOAD.ZIP", b.dir.path()).code, 0);
    EXPECT_EQ(b.listing("unzip -Z1 UPLOAD.ZIP"), "README.TXT\nINNER.ZIP\n");
    EXPECT_EQ(shell("unzip -q UPLOAD.ZIP INNER.ZIP -d out", b.dir.path()).code, 0);
    EXPECT_EQ(b.listing("unzip -Z1 out/INNER.ZIP"), "README.TXT\n");
    EXPECT_EQ(shell("unzip -tq out/INNER.ZIP", b.dir.path()).code, 0);
}

// An inner archive of ads alone leaves the upload whole; archives nested deeper than
// the limits allow refuse the upload, never pass it.
TEST(UploadFormats, NestingHasLimitsAndAnInnerArchiveOfAdsLeaves) {
    {
        Board b;
        b.make("zip -q ../ADS.ZIP AD.TXT KEY.NFO && mv ../ADS.ZIP ADS.ZIP");
        b.make("zip -q ../UPLOAD.ZIP README.TXT ADS.ZIP");
        RunResult r = b.run({"-AUPLOAD.ZIP"});
        EXPECT_EQ(r.code, EXIT_OK) << r.output;
        EXPECT_EQ(b.listing("unzip -Z1 UPLOAD.ZIP"), "README.TXT\n");
    }
    {
        Board b;
        b.make(
            "zip -q L4.ZIP AD.TXT && zip -q L3.ZIP L4.ZIP && zip -q L2.ZIP L3.ZIP && "
            "zip -q L1.ZIP L2.ZIP && zip -q ../UPLOAD.ZIP README.TXT L1.ZIP");
        const std::string before = b.dir.read("UPLOAD.ZIP");
        RunResult r = b.run({"-AUPLOAD.ZIP"});
        EXPECT_EQ(r.code, EXIT_ARCHIVE_LIMITS) << r.output;
        EXPECT_NE(r.output.find("holds archives beyond the limits of one upload"),
                  std::string::npos)
            << r.output;
        EXPECT_TRUE(b.dir.read("UPLOAD.ZIP") == before);
    }
}

// A known format that is not read, inside an archive, refuses the upload: what it holds
// would pass unseen.
TEST(UploadFormats, AnArchiveInsideThatCannotBeReadRefusesTheUpload) {
    Board b;
    b.dir.write("src/OLD.ZOO", std::string("ZOO 2.10 Archive.\x1A\0\0\xDC\xA7\xC4\xFD", 24) +
                                   std::string(100, '\0'));
    b.make("zip -q ../UPLOAD.ZIP README.TXT OLD.ZOO");
    RunResult r = b.run({"-AUPLOAD.ZIP"});
    EXPECT_EQ(r.code, EXIT_FORMAT_NOT_EXAMINED) << r.output;
    EXPECT_NE(r.output.find("'OLD.ZOO' of 'UPLOAD.ZIP' is an archive of a format that cannot "
                            "be examined (ZOO)"),
              std::string::npos)
        << r.output;
}

}  // namespace

namespace {

// The report of an archive's scan names the archive and each member by its path in the
// tree, and says of each ad what became of it once the archive was rewritten.
TEST(UploadFormats, TheReportNamesEachMemberAndWhatBecameOfIt) {
    Board b;
    b.configure(ScanFixture::standard_configuration({"REPORT_FILE report.jsonl"}));
    b.make("zip -q ../INNER.ZIP README.TXT AD.TXT && mv ../INNER.ZIP INNER.ZIP");
    b.make("zip -q ../UPLOAD.ZIP INNER.ZIP KEY.NFO");
    RunResult r = b.run({"-AUPLOAD.ZIP"});
    ASSERT_EQ(r.code, EXIT_OK) << r.output;
    std::string report = b.dir.read("report.jsonl");
    for (const char* expected :
         {"\"path\":\"UPLOAD.ZIP\",\"member\":\"INNER.ZIP\",\"name\":\"INNER.ZIP\"",
          "\"member\":\"INNER.ZIP/AD.TXT\",\"name\":\"INNER.ZIP/AD.TXT\"",
          "\"verdict\":\"ad\",\"match\":\"fingerprint\",\"action\":\"deleted\"",
          "\"member\":\"KEY.NFO\"",
          "\"match\":\"keyword set 1\",\"action\":\"stored as BBS_AD.001 and deleted\"",
          "\"files_checked\":4,\"ads_found\":2,\"exit_code\":0}"}) {
        EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    }
}

}  // namespace
