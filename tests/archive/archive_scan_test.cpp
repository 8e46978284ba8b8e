// The archive scan end to end, on real archives made by Info-ZIP zip: the members are
// examined by the directory scan's rules, the ads are stored, listed or removed, and
// every other member is left exactly as it was, as unzip and libzip read it.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/exit_codes.h"
#include "support/scan_fixture.h"
#include "support/zip_archive.h"

namespace {

using Names = std::vector<std::string>;

const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
const std::string README = "QUIKLIST 1.0 - read me first.\r\n";
constexpr std::int64_t STAMP_1 = 981173106;  // 3 February 2001
constexpr std::int64_t STAMP_2 = 760000000;  // 1994
constexpr const char* ARCHIVE = "UP.ZIP";

// Text that holds no keyword, of the size.
std::string filler(std::size_t size, char seed) {
    std::string s(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return s;
}

std::string padded(std::string bytes, std::size_t size) {
    bytes.resize(size, ' ');
    return bytes;
}

std::int64_t modified_time(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// A scan's world with an upload archive UP.ZIP beside the configuration; the archive
// as it was made is kept for comparison.
struct ArchiveFixture : ScanFixture {
    std::string before;  // the archive's bytes as zip made them

    explicit ArchiveFixture(std::vector<std::string> extra = {}) {
        extra.push_back("LOG_FILE nixbill.log");
        configure(standard_configuration(extra));
        dir.make_dir(STORE_DIR);
    }
    void archive(const std::vector<ZipInput>& files, const std::string& options = "",
                 bool through_pipe = false) {
        before = make_zip(dir.path(), ARCHIVE, files, options, through_pipe);
        ASSERT_FALSE(before.empty()) << "zip " << options << " failed";
        dir.write("before.zip", before);
    }
    std::string path() const { return dir.file(ARCHIVE); }
    RunResult scan(std::vector<std::string> args = {}) const {
        args.insert(args.begin(), std::string("-A") + ARCHIVE);
        return run(args);
    }

    // The archive holds every member of the one it was but the removed ones, each as
    // unzip and libzip read it before: central record, compressed bytes and data.
    void expect_without(const Names& removed) const {
        EXPECT_TRUE(unzip_tests_clean(path()));
        std::map<std::string, std::string> expected = unzip_records(dir.file("before.zip"));
        std::vector<RawMember> raw = raw_members(dir.file("before.zip"));
        for (const std::string& name : removed) {
            EXPECT_EQ(expected.erase(unzip_name(name)), 1u) << name << " was not in the archive";
            raw.erase(std::remove_if(raw.begin(), raw.end(),
                                     [&](const RawMember& m) { return m.name == name; }),
                      raw.end());
        }
        EXPECT_EQ(unzip_records(path()), expected);
        std::vector<RawMember> now = raw_members(path());
        ASSERT_EQ(now.size(), raw.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(now[i].name, raw[i].name);
            EXPECT_TRUE(now[i].compressed == raw[i].compressed) << now[i].name << " recompressed";
            EXPECT_TRUE(now[i].data == raw[i].data) << now[i].name;
            EXPECT_EQ(now[i].crc, raw[i].crc) << now[i].name;
        }
        EXPECT_EQ(unzip_comment(path()), unzip_comment(dir.file("before.zip")));
    }
    void expect_untouched() const { EXPECT_TRUE(dir.read(ARCHIVE) == before); }
};

}  // namespace

TEST(ArchiveScan, AnUploadIsCleanedInPlaceAndEveryOtherMemberKeptAsItWas) {
    ArchiveFixture f({"CRC_DISP store"});
    f.database_of({CRC_AD});
    const std::string manual = filler(40000, 1) + KEYWORD_AD;  // too large to be examined
    f.archive({{"README.TXT", README, STAMP_1},
               {"Docs/", "", STAMP_1},
               {"Docs/Manual.doc", manual},
               {"Docs/Ads/", ""},
               {"Docs/Ads/Neon.Ad", CRC_AD, STAMP_2},
               {"dragon.nfo", KEYWORD_AD, STAMP_1},
               {"util.exe", filler(5000, 2)}},
              "-n .exe");  // the program stored, the rest deflated
    ASSERT_EQ(
        shell("printf 'QUIKLIST 1.0 from the Dragon BBS' | zip -q -z UP.ZIP", f.dir.path()).code,
        0);
    f.dir.write("before.zip", f.before = f.dir.read(ARCHIVE));

    RunResult r = f.scan({"-Pelsewhere\\"});  // -A has the scan look at the archive only

    EXPECT_EQ(r.code, EXIT_OK);
    EXPECT_EQ(r.output,
              run_output(checking(1, "README.TXT") + checking(2, "DOCS/MANUAL.DOC") +
                             skipping(2, "DOCS/MANUAL.DOC") + checking(3, "DOCS/ADS/NEON.AD") +
                             crc_detection("DOCS/ADS/NEON.AD", "stored as BBS_AD.001") +
                             checking(4, "DRAGON.NFO") +
                             keyword_detection(1, "DRAGON.NFO", "stored as BBS_AD.002") +
                             checking(5, "UTIL.EXE") + totals(5, 2),
                         EXIT_OK));
    f.expect_without({"Docs/Ads/Neon.Ad", "dragon.nfo"});
    EXPECT_EQ(f.names_in(STORE_DIR), (Names{"bbs_ad.001", "bbs_ad.002"}));
    EXPECT_EQ(f.dir.read("store/bbs_ad.001"), CRC_AD);
    EXPECT_EQ(f.dir.read("store/bbs_ad.002"), KEYWORD_AD);
    EXPECT_EQ(modified_time(f.dir.file("store/bbs_ad.001")), STAMP_2);
    EXPECT_EQ(modified_time(f.dir.file("store/bbs_ad.002")), STAMP_1);
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              "   Processing archive 'UP.ZIP' for BBS ads...\r\n"
              "      CRC match:  DOCS/ADS/NEON.AD stored as BBS_AD.001\r\n"
              "      Keyword set #1 match:  DRAGON.NFO stored as BBS_AD.002\r\n"
              "   Total files checked:  5  BBS ads found:  2\r\n");
    // Nothing was extracted anywhere, and nothing is left beside the archive.
    EXPECT_EQ(f.names_in(""), (Names{"UP.ZIP", "ads.db", "before.zip", "nixbill.cfg", "nixbill.log",
                                     "source", "store"}));
}

// However zip wrote the archive, the same members leave and the others stay as they were.
TEST(ArchiveScan, EveryFormOfArchiveThatZipWritesIsCleaned) {
    struct Case {
        const char* name;
        const char* options;
        bool through_pipe;
    } const cases[] = {
        {"deflated", "", false},      {"stored", "-0", false},
        {"zip64", "-fz", false},      {"data descriptors (written to a pipe)", "", true},
        {"bzip2", "-Z bzip2", false}, {"without extra fields", "-X", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveFixture f;
        f.database_of({CRC_AD});
        f.archive({{"README.TXT", README, STAMP_1},
                   {"AD.TXT", CRC_AD, STAMP_2},
                   {"sub/", ""},
                   {"sub/KEY.NFO", KEYWORD_AD, STAMP_1},
                   {"sub/LAST.TXT", filler(6000, 3), STAMP_2}},
                  c.options, c.through_pipe);

        RunResult r = f.scan();

        EXPECT_EQ(r.code, EXIT_OK) << r.output;
        f.expect_without({"AD.TXT", "sub/KEY.NFO"});
        EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
        EXPECT_EQ(modified_time(f.dir.file("store/bbs_ad.001")), STAMP_1);
    }
}

// Its records are read a block at a time: a central directory of several blocks,
// whose records cross their ends, is read whole and right.
TEST(ArchiveScan, AnArchiveOfThousandsOfMembersIsCleaned) {
    ArchiveFixture f;
    f.database_of({CRC_AD});
    std::vector<ZipInput> files;
    for (int i = 0; i < 2000; ++i) {
        files.push_back({"folder" + std::to_string(i % 20) + "/a member with a long name " +
                             std::to_string(i) + ".txt",
                         filler(100, static_cast<char>(i % 26))});
    }
    files.push_back({"folder7/AD.TXT", CRC_AD});
    f.archive(files);

    RunResult r = f.scan();

    EXPECT_EQ(r.code, EXIT_OK) << r.output.substr(r.output.size() - 300);
    f.expect_without({"folder7/AD.TXT"});
}

TEST(ArchiveScan, SizeLimitsAndWhichMembersAreCandidates) {
    ArchiveFixture f;
    const std::string largest_checked = filler(32768, 4);
    const std::string too_large = filler(32769, 5);
    const std::string largest_tested = padded(KEYWORD_AD, 3072);
    const std::string too_large_to_test = padded(KEYWORD_AD, 3073);
    const std::string recorded_keyword_ad = KEYWORD_AD + "f";
    f.database({fingerprint_of(largest_checked),
                fingerprint_of(too_large),
                fingerprint_of(recorded_keyword_ad),
                fingerprint_of(CRC_AD),
                {0, 0}});
    f.archive({{"a.bin", largest_checked},
               {"b.bin", too_large},
               {"c.txt", largest_tested},
               {"d.txt", too_large_to_test},
               {"empty.txt", ""},
               {"f.txt", recorded_keyword_ad},
               {"folder/", ""},
               ZipInput::link("link.txt", "c.txt"),
               {".hidden.ad", CRC_AD}},
              "-y");  // the link as a link

    RunResult r = f.scan();

    EXPECT_EQ(r.code, EXIT_OK);
    // Folders are no candidates and not counted; a symbolic link holds data (its target's
    // name), which an extractor that ignores modes writes as a plain file, so it is
    // examined like any member; a name with a dot in front hides nothing in an archive.
    EXPECT_EQ(
        r.output,
        run_output(
            checking(1, "A.BIN") + crc_detection("A.BIN", "deleted") + checking(2, "B.BIN") +
                skipping(2, "B.BIN") + checking(3, "C.TXT") +
                keyword_detection(1, "C.TXT", "stored as BBS_AD.001") + checking(4, "D.TXT") +
                checking(5, "EMPTY.TXT") + crc_detection("EMPTY.TXT", "deleted") +
                checking(6, "F.TXT") + crc_detection("F.TXT", "deleted") + checking(7, "LINK.TXT") +
                checking(8, ".HIDDEN.AD") + crc_detection(".HIDDEN.AD", "deleted") + totals(8, 5),
            EXIT_OK));
    f.expect_without({"a.bin", "c.txt", "empty.txt", "f.txt", ".hidden.ad"});
}

// The answers to false positives hold in an archive too: a member that an EXCLUDE
// pattern names (by its name without its folders) is skipped and never decompressed,
// and one whose fingerprint the allow database has is never an ad.
TEST(ArchiveScan, ExcludedAndAllowedMembersAreNeverAds) {
    ArchiveFixture f({"EXCLUDE FILE_ID.DIZ", "ALLOW_DB good.db"});
    const std::string good = KEYWORD_AD + "Our own board's welcome.\r\n";
    f.database_of({CRC_AD, good});
    f.dir.write("good.db", database_image({fingerprint_of(good)}));
    f.archive({{"docs/file_id.diz", KEYWORD_AD}, {"WELCOME.TXT", good}, {"AD.TXT", CRC_AD}});

    RunResult r = f.scan();

    EXPECT_EQ(r.code, EXIT_OK);
    EXPECT_EQ(r.output,
              run_output(checking(1, "DOCS/FILE_ID.DIZ") + skipping(1, "DOCS/FILE_ID.DIZ") +
                             checking(2, "WELCOME.TXT") + checking(3, "AD.TXT") +
                             crc_detection("AD.TXT", "deleted") + totals(3, 1),
                         EXIT_OK));
    f.expect_without({"AD.TXT"});
}

// A member that zip read from its standard input carries the type of a pipe; extracted,
// it is an ordinary file, so it is examined like one.
TEST(ArchiveScan, AMemberReadFromAPipeIsExamined) {
    ArchiveFixture f;
    f.database_of({CRC_AD});
    f.archive({{"README.TXT", README}});
    ASSERT_EQ(shell("printf '" + CRC_AD.substr(0, CRC_AD.size() - 2) + "\\r\\n' | zip -q UP.ZIP -",
                    f.dir.path())
                  .code,
              0);
    f.dir.write("before.zip", f.before = f.dir.read(ARCHIVE));

    RunResult r = f.scan();

    EXPECT_EQ(r.code, EXIT_OK);
    EXPECT_NE(r.output.find(crc_detection("-", "deleted")), std::string::npos) << r.output;
    f.expect_without({"-"});
}

TEST(ArchiveScan, ListModeNamesTheMembersAndLeavesTheArchiveAsItWas) {
    ArchiveFixture f;
    f.database_of({CRC_AD});
    f.archive({{"README.TXT", README}, {"Sub/Neon City.Ad", CRC_AD}, {"dragon.NFO", KEYWORD_AD}});

    RunResult r = f.scan({"-Lads.lst"});

    EXPECT_EQ(r.code, EXIT_ADS_LISTED);
    EXPECT_EQ(
        r.output,
        run_output(checking(1, "README.TXT") + checking(2, "SUB/NEON CITY.AD") +
                       crc_detection("SUB/NEON CITY.AD", "deleted") + checking(3, "DRAGON.NFO") +
                       keyword_detection(1, "DRAGON.NFO", "stored as BBS_AD.001") + totals(3, 2),
                   EXIT_ADS_LISTED));
    // The paths as the archive holds them, for whoever removes them.
    EXPECT_EQ(f.dir.read("ads.lst"), "Sub/Neon City.Ad\r\ndragon.NFO\r\n");
    f.expect_untouched();
    EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);

    ArchiveFixture clean;
    clean.database_of({CRC_AD});
    clean.archive({{"README.TXT", README}});
    EXPECT_EQ(clean.scan({"-Lads.lst"}).code, EXIT_OK);
    EXPECT_FALSE(clean.dir.exists("ads.lst"));
    clean.expect_untouched();
}

// A name that could carry a terminal sequence or a line end is shown with "?" and
// never reaches the list; removed from the archive, it is gone all the same.
TEST(ArchiveScan, AMemberNameWithAControlCharacterIsShownSafelyAndNeverListed) {
    for (bool listing : {false, true}) {
        SCOPED_TRACE(listing ? "with a list file" : "cleaned");
        ArchiveFixture f;
        f.database_of({CRC_AD});
        f.archive({{"README.TXT", README}, {"Esc\x1b[2J.ad", CRC_AD}});
        std::vector<std::string> args;
        if (listing) args.push_back("-Lads.lst");

        RunResult r = f.scan(args);

        std::string error =
            listing ? "      ERROR: ESC?[2J.AD cannot be listed; it is kept.\n" : "";
        int code = listing ? EXIT_AD_IN_PLACE : EXIT_OK;
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.output,
                  run_output(checking(1, "README.TXT") + checking(2, "ESC?[2J.AD") +
                                 crc_detection("ESC?[2J.AD", "deleted") + error + totals(2, 1),
                             code));
        if (listing) {
            f.expect_untouched();
            EXPECT_EQ(f.dir.read("ads.lst"), "");
        } else {
            f.expect_without({"Esc\x1b[2J.ad"});
        }
    }
}

TEST(ArchiveScan, AListFileNamingTheArchiveIsRefused) {
    ArchiveFixture f;
    f.database_of({CRC_AD});
    f.archive({{"README.TXT", README}, {"AD.TXT", CRC_AD}});

    RunResult r = f.scan({"-Lup.zip"});

    EXPECT_EQ(r.code, EXIT_BAD_FILE);
    EXPECT_EQ(r.output,
              run_output("ERROR: Unable to open BBS ads list file 'UP.ZIP'.", EXIT_BAD_FILE));
    f.expect_untouched();
}

// Left without members, the upload would pass as an empty archive.
TEST(ArchiveScan, AnArchiveOfNothingButAdsIsLeftAsItWasAndRejected) {
    ArchiveFixture f;
    f.database_of({CRC_AD});
    f.archive({{"folder/", ""}, {"folder/AD.TXT", CRC_AD}, {"KEY.NFO", KEYWORD_AD}});

    RunResult r = f.scan();

    EXPECT_EQ(r.code, EXIT_ARCHIVE_ALL_ADS);
    EXPECT_EQ(
        r.output,
        run_output(checking(1, "FOLDER/AD.TXT") + crc_detection("FOLDER/AD.TXT", "deleted") +
                       checking(2, "KEY.NFO") +
                       keyword_detection(1, "KEY.NFO", "stored as BBS_AD.001") + totals(2, 2) +
                       "ERROR: 'UP.ZIP' holds nothing but BBS ads; it is left as it was.\n",
                   EXIT_ARCHIVE_ALL_ADS));
    f.expect_untouched();
    EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
}

// An ad whose copy cannot be made stays in the archive, and the upload must not pass;
// the others leave all the same.
TEST(ArchiveScan, AnAdWhoseCopyFailsStaysInTheArchive) {
    ArchiveFixture f({"CRC_DISP store", "KEYWORD_DISP delete", "STORAGE_DIR missing\\"});
    f.database_of({CRC_AD});
    f.archive({{"README.TXT", README}, {"AD.TXT", CRC_AD}, {"KEY.NFO", KEYWORD_AD}});

    RunResult r = f.scan();

    EXPECT_EQ(r.code, EXIT_AD_IN_PLACE);
    EXPECT_EQ(r.output,
              run_output(checking(1, "README.TXT") + checking(2, "AD.TXT") +
                             crc_detection("AD.TXT", "not stored") +
                             "      ERROR: Unable to store a copy of AD.TXT; the file is kept.\n" +
                             checking(3, "KEY.NFO") + keyword_detection(1, "KEY.NFO", "deleted") +
                             totals(3, 2),
                         EXIT_AD_IN_PLACE));
    f.expect_without({"KEY.NFO"});
}

// The archive is replaced where it is, whatever its permissions and however it is named.
TEST(ArchiveScan, AReadOnlyOrLinkedArchiveIsReplacedWithItsModeKept) {
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "through a symbolic link" : "read-only");
        ArchiveFixture f;
        f.database_of({CRC_AD});
        f.archive({{"README.TXT", README}, {"AD.TXT", CRC_AD}});
        ASSERT_EQ(chmod(f.path().c_str(), linked ? 0640 : 0444), 0);
        if (linked) {
            f.dir.make_dir("incoming");
            ASSERT_EQ(rename(f.path().c_str(), f.dir.file("incoming/UP.ZIP").c_str()), 0);
            ASSERT_EQ(symlink("incoming/UP.ZIP", f.path().c_str()), 0);
        }

        EXPECT_EQ(f.scan().code, EXIT_OK);

        f.expect_without({"AD.TXT"});
        struct stat st {};
        ASSERT_EQ(lstat(f.path().c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), linked);
        ASSERT_EQ(stat(f.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, linked ? 0640u : 0444u);
    }
}

// A self-extracting archive keeps its program, and the members before the first ad
// keep their records byte for byte.
TEST(ArchiveScan, WhatPrecedesTheFirstAdIsKeptByteForByte) {
    ArchiveFixture f;
    f.database_of({CRC_AD});
    f.archive({{"README.TXT", README}, {"AD.TXT", CRC_AD}, {"LAST.TXT", filler(900, 6)}});
    const std::string program = "MZ" + filler(3000, 7);
    f.dir.write(ARCHIVE, program + f.before);
    ASSERT_EQ(shell("zip -q -A UP.ZIP", f.dir.path()).code, 0);  // offsets past the program
    f.dir.write("before.zip", f.before = f.dir.read(ARCHIVE));
    std::size_t first_ad = ZipImage(f.before).local("AD.TXT");

    EXPECT_EQ(f.scan().code, EXIT_OK);

    f.expect_without({"AD.TXT"});
    EXPECT_TRUE(f.dir.read(ARCHIVE).compare(0, first_ad, f.before, 0, first_ad) == 0);
}

// A member gets the keyword test as a file does: up to KEYWORD_SIZE, in the text form,
// and by the at-least sets, numbered from 101.
TEST(ArchiveScan, MembersAreReadAsTheKeywordKeysSay) {
    const std::string coloured =
        "\x1b[1;31mC\x1b[33mall our \x1b[1mB\x1b[0mBS\x1b[5C tonight!"
        "\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
    const std::string board = "\x1b[1;35mDragon \x1b[36mBBS\x1b[1C telnet dragon.example.org\r\n";
    ArchiveFixture f({"KEYWORD_SIZE 8000", "KEYWORD_FORM TEXT",
                      "KEYWORDS_AT_LEAST 3 {~BBS},{~BBS},{telnet~*.*}"});
    f.database({});
    f.archive({{"A.ANS", padded(coloured, 6000)}, {"B.ANS", board}, {"C.TXT", README}});

    RunResult r = f.scan();

    EXPECT_EQ(r.code, EXIT_OK);
    EXPECT_EQ(r.output, run_output(checking(1, "A.ANS") +
                                       keyword_detection(1, "A.ANS", "stored as BBS_AD.001") +
                                       checking(2, "B.ANS") +
                                       keyword_detection(101, "B.ANS", "stored as BBS_AD.002") +
                                       checking(3, "C.TXT") + totals(3, 2),
                                   EXIT_OK));
    f.expect_without({"A.ANS", "B.ANS"});
}
