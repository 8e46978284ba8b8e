#ifndef _WIN32
#include <fcntl.h>
#endif
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "session/exit_codes.h"
#include "support/fault_platform.h"
#include "support/scan_fixture.h"

namespace {

using Names = std::vector<std::string>;

// An ad known to the database only, one that only the standard keyword set recognises
// (BBS, SysOp, Node, baud, Call), and an ordinary file.
const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
const std::string ORDINARY = "Just a readme.\r\n";

// The bytes padded with blanks to the size.
std::string padded(const std::string& bytes, std::size_t size) {
    std::string s = bytes;
    s.resize(size, ' ');
    return s;
}

// A file of the size whose bytes hold no keyword.
std::string filler(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

}  // namespace

TEST(Scan, TypicalScanShowsProgressDetectionsAndTotalsOnConsoleAndLog) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
    f.database_of({CRC_AD});
    f.dir.make_dir(STORE_DIR);
    f.upload("ad.txt", CRC_AD);
    f.upload("a_long_file_name.text", ORDINARY);
    f.upload("dragon.nfo", KEYWORD_AD);
    f.upload("readme.txt", ORDINARY);

    RunResult r = f.run({"-Pupload\\"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, run_output(checking(1, "AD.TXT") + crc_detection("AD.TXT", "deleted") +
                                       checking(2, f.search_name("a_long_file_name.text")) +
                                       checking(3, "DRAGON.NFO") +
                                       keyword_detection(1, "DRAGON.NFO", "stored as BBS_AD.001") +
                                       checking(4, "README.TXT") + totals(4, 2),
                                   0));
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"a_long_file_name.text", "readme.txt"}));
    EXPECT_EQ(f.names_in(STORE_DIR), (Names{"bbs_ad.001"}));
    EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              "   Processing 'UPLOAD\\' for BBS ads...\r\n"
              "      CRC match:  AD.TXT deleted\r\n"
              "      Keyword set #1 match:  DRAGON.NFO stored as BBS_AD.001\r\n"
              "   Total files checked:  4  BBS ads found:  2\r\n");
}

TEST(Scan, SizeLimitsAndFingerprintRules) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.dir.make_dir(STORE_DIR);
    const std::string largest_checked = filler(32768, 'a');
    const std::string too_large = filler(32769, 'b');
    const std::string largest_tested = padded(KEYWORD_AD, 3072);
    const std::string too_large_to_test = padded(KEYWORD_AD, 3073);
    const std::string recorded_too_large_to_test = padded(KEYWORD_AD + "e", 3073);
    const std::string recorded_keyword_ad = KEYWORD_AD + "f";
    const std::string other_size = CRC_AD + "g";
    const std::string other_crc = CRC_AD + "h";
    Fingerprint g = fingerprint_of(other_size);
    Fingerprint h = fingerprint_of(other_crc);
    f.database({fingerprint_of(largest_checked),
                fingerprint_of(too_large),
                fingerprint_of(recorded_too_large_to_test),
                fingerprint_of(recorded_keyword_ad),
                {g.crc, g.size + 1},
                {h.crc ^ 1, h.size},
                {0, 0}});
    f.upload("a.bin", largest_checked);
    f.upload("b.bin", too_large);
    f.upload("c.txt", largest_tested);
    f.upload("d.txt", too_large_to_test);
    f.upload("e.txt", recorded_too_large_to_test);
    f.upload("empty.txt", "");
    f.upload("f.txt", recorded_keyword_ad);
    f.upload("g.txt", other_size);
    f.upload("h.txt", other_crc);

    RunResult r = f.run({"-Pupload\\"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output,
              run_output(checking(1, "A.BIN") + crc_detection("A.BIN", "deleted") +
                             checking(2, "B.BIN") + skipping(2, "B.BIN") + checking(3, "C.TXT") +
                             keyword_detection(1, "C.TXT", "stored as BBS_AD.001") +
                             checking(4, "D.TXT") + checking(5, "E.TXT") +
                             crc_detection("E.TXT", "deleted") + checking(6, "EMPTY.TXT") +
                             crc_detection("EMPTY.TXT", "deleted") + checking(7, "F.TXT") +
                             crc_detection("F.TXT", "deleted") + checking(8, "G.TXT") +
                             checking(9, "H.TXT") + totals(9, 5),
                         0));
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"b.bin", "d.txt", "g.txt", "h.txt"}));
    EXPECT_EQ(f.names_in(STORE_DIR), (Names{"bbs_ad.001"}));
}

#ifndef _WIN32
// Linux only: dot names, symbolic links and fifos; windows_scan_test.cpp has the hidden and system
// attributes.
TEST(Scan, HiddenFilesDirectoriesSymlinksAndFifosAreNeitherExaminedNorCounted) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database_of({CRC_AD});
    f.upload(".hidden.ad", CRC_AD);
    f.upload("readonly.ad", CRC_AD);
    f.dir.make_dir("upload/subdir.ad");
    f.dir.write("upload/subdir.ad/inner.ad", CRC_AD);
    f.dir.write("outside.ad", CRC_AD);
    ASSERT_EQ(symlink("../outside.ad", f.upload_path("link.ad").c_str()), 0);
    ASSERT_EQ(mkfifo(f.upload_path("pipe.ad").c_str(), 0644), 0);
    ASSERT_EQ(chmod(f.upload_path("readonly.ad").c_str(), 0444), 0);

    RunResult r = f.run({"-Pupload\\"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, run_output(checking(1, "READONLY.AD") +
                                       crc_detection("READONLY.AD", "deleted") + totals(1, 1),
                                   0));
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{".hidden.ad", "link.ad", "pipe.ad", "subdir.ad"}));
    EXPECT_EQ(f.dir.read("upload/subdir.ad/inner.ad"), CRC_AD);
    EXPECT_EQ(f.dir.read("outside.ad"), CRC_AD);
}
#endif

TEST(Scan, ListModeListsNamesAndTouchesNoAd) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database_of({CRC_AD});
    f.dir.make_dir(STORE_DIR);
    f.dir.write("list.txt", "OLD.TXT\r\nLIST.TXT\r\n");
    f.upload("ad.txt", CRC_AD);
    f.upload("dragon.nfo", KEYWORD_AD);
    f.upload("readme.txt", ORDINARY);

    RunResult r = f.run({"-Pupload\\", "-Llist.txt"});

    // The text says what would be done without the list: deleted, or stored as.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.output, run_output(checking(1, "AD.TXT") + crc_detection("AD.TXT", "deleted") +
                                       checking(2, "DRAGON.NFO") +
                                       keyword_detection(1, "DRAGON.NFO", "stored as BBS_AD.001") +
                                       checking(3, "README.TXT") + totals(3, 2),
                                   1));
    EXPECT_EQ(f.dir.read("list.txt"), "AD.TXT\r\nDRAGON.NFO\r\n");
    EXPECT_EQ(f.dir.read("upload/ad.txt"), CRC_AD);
    EXPECT_EQ(f.dir.read("upload/dragon.nfo"), KEYWORD_AD);
    EXPECT_EQ(f.dir.read("upload/readme.txt"), ORDINARY);
    EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
}

TEST(Scan, ListModeWithoutAdsRemovesTheListAndSucceeds) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database_of({CRC_AD});
    f.dir.write("list.txt", "OLD.TXT\r\n");
    f.upload("readme.txt", ORDINARY);

    RunResult r = f.run({"-Pupload\\", "-Llist.txt"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, run_output(checking(1, "README.TXT") + totals(1, 0), 0));
    EXPECT_FALSE(f.dir.exists("list.txt"));
    EXPECT_EQ(f.dir.read("upload/readme.txt"), ORDINARY);
}

// Scanning the current directory with the list and the log in it: neither may be taken
// for a candidate (both would match by keyword and the list could not even be read).
TEST(Scan, CurrentDirectoryWithTheListAndTheLogInIt) {
    ScanFixture f;
    f.configure({"ADS_DB ..\\ads.db", "STORAGE_DIR ..\\store\\", "LOG_FILE nixbill.log",
                 "KEYWORDS BBS,SysOp,Node,baud,Call"});
    f.database_of({CRC_AD});
    f.upload("ad.txt", CRC_AD);
    f.upload("readme.txt", ORDINARY);
    const std::string earlier_log = "Call our BBS, SysOp Node baud\r\n";
    f.upload(LOG_NAME, earlier_log);

    RunResult r = f.run({"-C..\\nixbill.cfg", "-Llist.txt"}, UPLOAD_DIR);

    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.output, run_output(checking(1, "AD.TXT") + crc_detection("AD.TXT", "deleted") +
                                       checking(2, "README.TXT") + totals(2, 1),
                                   1));
    EXPECT_EQ(f.dir.read("upload/list.txt"), "AD.TXT\r\n");
    std::string log = f.dir.read("upload/nixbill.log");
    ASSERT_EQ(log.rfind(earlier_log, 0), 0u);
    EXPECT_EQ(session_log_body(log.substr(earlier_log.size())),
              "   Processing current directory for BBS ads...\r\n"
              "      CRC match:  AD.TXT deleted\r\n"
              "   Total files checked:  2  BBS ads found:  1\r\n");
}

// The keyword test of a file that another process holds ends the scan with 200 at
// once; a held file too large for that test merely goes undetected.
#ifndef _WIN32
// Linux only: flock(2) locks; windows_scan_test.cpp holds the files with CreateFile sharing.
TEST(Scan, HeldFileDueForTheKeywordTestEndsTheScanWith200) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
    f.database_of({CRC_AD});
    f.dir.make_dir(STORE_DIR);
    f.upload("a.ad", CRC_AD);
    f.upload("b.nfo", KEYWORD_AD);
    f.upload("big.txt", filler(4000, 'x'));
    f.upload("c.txt", ORDINARY);
    f.upload("d.ad", CRC_AD);
    int big = open(f.upload_path("big.txt").c_str(), O_RDONLY | O_CLOEXEC);
    int held = open(f.upload_path("c.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(big, 0);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(big, LOCK_EX), 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    RunResult r = f.run({"-Pupload\\"});
    close(big);
    close(held);

    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.output, run_output(checking(1, "A.AD") + crc_detection("A.AD", "deleted") +
                                       checking(2, "B.NFO") +
                                       keyword_detection(1, "B.NFO", "stored as BBS_AD.001") +
                                       checking(3, "BIG.TXT") + checking(4, "C.TXT"),
                                   200));
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"big.txt", "c.txt", "d.ad"}));
    EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              "   Processing 'UPLOAD\\' for BBS ads...\r\n"
              "      CRC match:  A.AD deleted\r\n"
              "      Keyword set #1 match:  B.NFO stored as BBS_AD.001\r\n");
}
#endif

// A file that the user may not read is still an ordinary file of the directory, and its
// size says what it is due for: shown as skipped above 32,768 bytes, an error line
// naming it when a record has its size, and the end of the scan (200) when it is due
// for the keyword test.
#ifndef _WIN32
// Linux only: file modes and another user.
TEST(Scan, AFileTheUserMayNotReadIsJudgedByItsSize) {
    if (!can_run_unprivileged()) GTEST_SKIP() << "no unprivileged user";
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database({fingerprint_of(filler(5000, 'b'))});
    f.upload("a.bin", filler(40000, 'a'));
    f.upload("b.doc", filler(5000, 'b'));
    f.upload("c.nfo", KEYWORD_AD);
    f.upload("d.ad", CRC_AD);
    for (const char* name : {"a.bin", "b.doc", "c.nfo"})
        ASSERT_EQ(chmod(f.upload_path(name).c_str(), 0), 0);
    ASSERT_EQ(chmod(f.dir.path().c_str(), 0755), 0);

    RunResult r = run_program({"-Cnixbill.cfg", "-Pupload/"}, f.dir.path(), {}, run_unprivileged);

    EXPECT_EQ(r.code, EXIT_FILE_OPEN_FAILED);
    EXPECT_EQ(without_elapsed_time(r.output),
              run_output(checking(1, "A.BIN") + skipping(1, "A.BIN") + checking(2, "B.DOC") + "\n" +
                             unreadable_line("B.DOC") + checking(3, "C.NFO"),
                         EXIT_FILE_OPEN_FAILED));
    EXPECT_EQ(f.dir.read("upload/d.ad"), CRC_AD) << "nothing after it is examined";
}
#endif

// Every candidate is opened, but its size decides before anything else is asked: a file
// above 32,768 bytes, or above 3,072 bytes with a size that no record has, is closed
// again without a lock and without a read; any other is locked and read once, the one
// read showing its end.
#ifndef _WIN32
// Linux only: the run is forked onto a platform that watches its calls.
TEST(Scan, OnlyTheFilesThatAreTestedAreLockedAndReadOnce) {
    const std::string small = KEYWORD_AD;
    const std::string largest = filler(32768, 'l');
    const std::string recorded = filler(5000, 'r');
    struct Case {
        const char* file;
        Service service;
        int nth;  // of the calls of that service on the file
        bool made;
    } const cases[] = {
        {"BIG.BIN", Service::OPEN, 1, true},
        {"BIG.BIN", Service::TAKE_SHARING, 1, false},
        {"BIG.BIN", Service::READ, 1, false},
        {"MIDDLE.DOC", Service::OPEN, 1, true},
        {"MIDDLE.DOC", Service::TAKE_SHARING, 1, false},
        {"MIDDLE.DOC", Service::READ, 1, false},
        {"RECORDED.DOC", Service::TAKE_SHARING, 1, true},
        {"RECORDED.DOC", Service::READ, 1, true},
        {"RECORDED.DOC", Service::READ, 2, false},
        {"LARGEST.BIN", Service::READ, 1, true},
        {"LARGEST.BIN", Service::READ, 2, false},
        {"SMALL.NFO", Service::TAKE_SHARING, 1, true},
        {"SMALL.NFO", Service::READ, 1, true},
        {"SMALL.NFO", Service::READ, 2, false},
        {"EMPTY.TXT", Service::READ, 1, true},
        {"EMPTY.TXT", Service::READ, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " call " + std::to_string(c.nth) + " of service " +
                     std::to_string(static_cast<int>(c.service)));
        ScanFixture f;
        // No copies, whose reads would be counted too.
        f.configure({"ADS_DB ads.db", "KEYWORDS BBS,SysOp,Node,baud,Call"});
        f.database({fingerprint_of(recorded), {1, 32768}});
        f.upload("BIG.BIN", filler(32769, 'b'));
        f.upload("EMPTY.TXT", "");
        f.upload("LARGEST.BIN", largest);
        f.upload("MIDDLE.DOC", filler(6000, 'm'));
        f.upload("RECORDED.DOC", recorded);
        f.upload("SMALL.NFO", small);
        FaultPlatform watching;
        std::string marker = f.dir.file("made");
        watching.before(
            c.service, c.nth, [&] { write_file(marker, ""); }, named(c.file));

        RunResult r = f.run_on(watching, {"-Pupload/", "-Llist.txt"});

        EXPECT_EQ(r.code, EXIT_ADS_LISTED) << r.output;
        EXPECT_EQ(f.dir.read("list.txt"), "RECORDED.DOC\r\nSMALL.NFO\r\n");
        EXPECT_EQ(f.dir.exists("made"), c.made);
    }
}
#endif

TEST(Scan, FailuresBeforeTheSearchExamineNothing) {
    struct Case {
        const char* name;
        std::string database;  // written as ads.db unless empty
        std::vector<std::string> args;
        int code;
        std::string body;
    } const cases[] = {
        {"no database", "", {"-Pupload\\"}, 114, "ERROR: Unable to open BBS ads database file.\n"},
        {"not a database",
         "AD02" + database_image({fingerprint_of(CRC_AD)}).substr(4),
         {"-Pupload\\", "-Llist.txt"},
         120,
         "ERROR: Invalid BBS ads database file format.\n"},
        {"the list cannot be created",
         database_image({fingerprint_of(CRC_AD)}),
         {"-Pupload\\", "-Lnodir\\list.txt"},
         115,
         "ERROR: Unable to open BBS ads list file 'NODIR\\LIST.TXT'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
        if (!c.database.empty()) f.dir.write(DATABASE_NAME, c.database);
        f.upload("ad.txt", CRC_AD);

        RunResult r = f.run(c.args);

        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.output, run_output(c.body, c.code));
        EXPECT_EQ(f.dir.read("upload/ad.txt"), CRC_AD);
        EXPECT_FALSE(f.dir.exists("list.txt"));
        EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)), "");
    }
}

// The configuration and the master database are the run's own files, like the list and
// the log: never candidates, wherever they are, whatever their names (a configuration
// holds every keyword of its own sets).
TEST(Scan, TheConfigurationAndTheDatabaseAreNeverCandidates) {
    for (const char* where : {"the current directory", "the scanned directory"}) {
        SCOPED_TRACE(where);
        bool current = std::string(where) == "the current directory";
        ScanFixture f;
        f.upload("ad.txt", CRC_AD);
        f.upload("nix.cfg", dos_lines({"ADS_DB " + f.upload_path("Ads.DB"), "KEYWORD_DISP delete",
                                       "KEYWORDS BBS,SysOp,Node,baud,Call"}));
        // Bytes after the records are no part of the database, but a keyword test would
        // find the set in them.
        f.dir.write("upload/Ads.DB",
                    database_image({fingerprint_of(CRC_AD)}, 1, "BBS SysOp Node baud Call"));

        RunResult r = current ? run_program({"-Cnix.cfg"}, f.dir.file(UPLOAD_DIR))
                              : run_program({"-Cupload/nix.cfg", "-Pupload/"}, f.dir.path());

        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(
            without_elapsed_time(r.output),
            run_output(checking(1, "AD.TXT") + crc_detection("AD.TXT", "deleted") + totals(1, 1),
                       0));
        EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"Ads.DB", "nix.cfg"}));
    }
}

// -L naming the configuration or the master database (in any case, or through a link)
// is refused like -L naming the log: 115, and nothing is emptied.
#ifndef _WIN32
// Linux only: symbolic links name the run's own files.
TEST(Scan, AListNamingTheRunsOwnFilesIsRefused) {
    for (const char* list : {"ads.db", "NIXBILL.CFG", "link.db", "nixbill.log"}) {
        SCOPED_TRACE(list);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
        f.database_of({CRC_AD});
        ASSERT_EQ(symlink("ads.db", f.dir.file("link.db").c_str()), 0);
        f.upload("ad.txt", CRC_AD);
        std::string config = f.dir.read(CONFIG_NAME);
        std::string database = f.dir.read(DATABASE_NAME);

        RunResult r = f.run({"-Pupload/", std::string("-L") + list});

        EXPECT_EQ(r.code, EXIT_BAD_FILE);
        EXPECT_EQ(r.output,
                  run_output("ERROR: Unable to open BBS ads list file '" + upper_case(list) + "'.",
                             EXIT_BAD_FILE));
        EXPECT_EQ(f.dir.read(CONFIG_NAME), config);
        EXPECT_EQ(f.dir.read(DATABASE_NAME), database);
        EXPECT_EQ(f.dir.read("upload/ad.txt"), CRC_AD);
    }
}
#endif

// -L naming a stored copy (any file that the numbering counts, in any case, or a link
// to one) would replace the copy by the list: refused with 115 before anything is
// emptied, like the run's own files.
TEST(Scan, AListNamingAStoredCopyIsRefused) {
    struct Case {
        const char* list;
        const char* shown;
    } const cases[] = {
        {"store/bbs_ad.001", "STORE/BBS_AD.001"},
        {"STORE\\BBS_AD.007", "STORE\\BBS_AD.007"},
#ifndef _WIN32
        // Linux only: a hard link of the copy, and a symbolic one.
        {"copy.lst", "COPY.LST"},
        {"link.lst", "LINK.LST"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration());
        f.database_of({CRC_AD});
        f.dir.make_dir(STORE_DIR);
        f.dir.write("store/bbs_ad.001", KEYWORD_AD);
        f.dir.write("store/bbs_ad.007", KEYWORD_AD);
#ifndef _WIN32
        ASSERT_EQ(link(f.dir.file("store/bbs_ad.001").c_str(), f.dir.file("copy.lst").c_str()), 0);
        ASSERT_EQ(symlink("store/bbs_ad.007", f.dir.file("link.lst").c_str()), 0);
#endif
        f.upload("ad.txt", CRC_AD);

        RunResult r = f.run({"-Pupload/", std::string("-L") + c.list});

        EXPECT_EQ(r.code, EXIT_BAD_FILE);
        EXPECT_EQ(r.output, run_output(std::string("ERROR: Unable to open BBS ads list file '") +
                                           c.shown + "'.",
                                       EXIT_BAD_FILE));
        EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
        EXPECT_EQ(f.dir.read("store/bbs_ad.007"), KEYWORD_AD);
        EXPECT_EQ(f.dir.read("upload/ad.txt"), CRC_AD);
    }
}

// -L naming the file that the console writes to (standard output or standard error sent
// to a file, by its own name or as /dev/stdout) would overwrite the one with the other:
// refused with 115, the console's file untouched but for the run's own text.
#ifndef _WIN32
// Linux only: the console's streams are sent to files in the child.
TEST(Scan, AListNamingTheConsolesFileIsRefused) {
    struct Case {
        const char* list;
        int stream;  // the one sent to console.txt
    } const cases[] = {
        {"/dev/stdout", STDOUT_FILENO},
        {"console.txt", STDOUT_FILENO},
        {"/dev/stderr", STDERR_FILENO},
        {"CONSOLE.TXT", STDERR_FILENO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + (c.stream == STDOUT_FILENO ? " (output)" : " (errors)"));
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration());
        f.database_of({CRC_AD});
        f.upload("ad.txt", CRC_AD);
        f.dir.write("console.txt", "");
        std::string console = f.dir.file("console.txt");
        int stream = c.stream;

        RunResult r = run_program({"-Cnixbill.cfg", "-Pupload/", std::string("-L") + c.list},
                                  f.dir.path(), {}, [&console, stream] {
                                      int fd = open(console.c_str(), O_WRONLY | O_APPEND);
                                      if (fd < 0 || dup2(fd, stream) < 0) _exit(124);
                                      close(fd);
                                  });

        EXPECT_EQ(r.code, EXIT_BAD_FILE);
        std::string shown = upper_case(c.list);
        std::string expected =
            run_output("ERROR: Unable to open BBS ads list file '" + shown + "'.", EXIT_BAD_FILE);
        std::string output = c.stream == STDOUT_FILENO ? f.dir.read("console.txt") : r.output;
        EXPECT_EQ(without_elapsed_time(output), expected);
        if (c.stream == STDERR_FILENO) {
            EXPECT_EQ(f.dir.read("console.txt"), "");
        }
        EXPECT_EQ(f.dir.read("upload/ad.txt"), CRC_AD);
    }
}
#endif

// A scan killed between hiding an ad and unlinking it leaves the ad under a private name
// that says what it was. The next scan of the directory completes the removal of the
// examined file, unchanged, and puts any other back under its name, where it is
// examined with the rest; never over a file that took the name meanwhile. A line says
// which, on the console and in the log.
#ifndef _WIN32
// Linux only: Windows deletes through one handle, which a kill leaves nothing of.
TEST(Scan, ARemovalThatAKilledScanLeftIsCompletedOrUndone) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
    f.database_of({CRC_AD});
    f.upload("gone.ad", CRC_AD);
    f.upload("back.ad", CRC_AD);
    f.upload("taken.ad", CRC_AD);
    f.upload("readme.txt", ORDINARY);
    auto hide = [&](const std::string& name) {
        std::string hidden = hidden_removal_name(f.upload_path(name), name);
        EXPECT_EQ(rename(f.upload_path(name).c_str(), f.upload_path(hidden).c_str()), 0);
        return hidden;
    };
    hide("gone.ad");
    // Touched after its examination: no longer the examined file, though still the ad.
    std::string back = hidden_removal_name(f.upload_path("back.ad"), "back.ad");
    ASSERT_EQ(utimensat(AT_FDCWD, f.upload_path("back.ad").c_str(), nullptr, 0), 0);
    ASSERT_EQ(rename(f.upload_path("back.ad").c_str(), f.upload_path(back).c_str()), 0);
    std::string taken = hidden_removal_name(f.upload_path("taken.ad"), "taken.ad");
    f.upload("taken.ad", KEYWORD_AD + "and more");
    ASSERT_EQ(rename(f.upload_path("taken.ad").c_str(), f.upload_path(taken).c_str()), 0);
    f.upload("taken.ad", ORDINARY + "a new upload");

    RunResult r = f.run({"-Pupload/"});

    const std::string said =
        "   BACK.AD, whose removal an earlier run did not finish, is back in place.\n"
        "   Completed the removal of GONE.AD, interrupted by an earlier run.\n"
        "   ERROR: TAKEN.AD, whose removal an earlier run did not finish, cannot be put back; "
        "it is kept as " +
        taken + ".\n";
    EXPECT_EQ(r.code, EXIT_OK);
    EXPECT_EQ(r.output,
              run_output(said + checking(1, "BACK.AD") + crc_detection("BACK.AD", "deleted") +
                             checking(2, "README.TXT") + checking(3, "TAKEN.AD") + totals(3, 1),
                         EXIT_OK));
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              dos_text("   Processing 'UPLOAD/' for BBS ads...\n" + said +
                       "      CRC match:  BACK.AD deleted\n"
                       "   Total files checked:  3  BBS ads found:  1\n"));
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{taken, "readme.txt", "taken.ad"}));
    EXPECT_EQ(f.dir.read("upload/taken.ad"), ORDINARY + "a new upload");
    EXPECT_EQ(f.dir.read("upload/" + taken), KEYWORD_AD + "and more");
}
#endif

// An examined ad that a killed scan hid and that cannot be removed now either (its
// directory may not be changed) is still there: said so, and the run ends with 117.
#ifndef _WIN32
// Linux only: file modes and another user.
TEST(Scan, ARemovalThatCannotBeCompletedLeavesTheAdInPlace) {
    if (!can_run_unprivileged()) GTEST_SKIP() << "no unprivileged user";
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database_of({CRC_AD});
    f.upload("gone.ad", CRC_AD);
    std::string hidden = hidden_removal_name(f.upload_path("gone.ad"), "gone.ad");
    ASSERT_EQ(rename(f.upload_path("gone.ad").c_str(), f.upload_path(hidden).c_str()), 0);
    ASSERT_EQ(chmod(f.dir.file(UPLOAD_DIR).c_str(), 0555), 0);
    ASSERT_EQ(chmod(f.dir.path().c_str(), 0755), 0);

    RunResult r = run_program({"-Cnixbill.cfg", "-Pupload/"}, f.dir.path(), {}, run_unprivileged);
    ASSERT_EQ(chmod(f.dir.file(UPLOAD_DIR).c_str(), 0755), 0);

    EXPECT_EQ(r.code, EXIT_AD_IN_PLACE);
    EXPECT_EQ(without_elapsed_time(r.output),
              run_output("   ERROR: Unable to complete the removal of GONE.AD, interrupted by an "
                         "earlier run; it is kept as " +
                             hidden + ".\n" + totals(0, 0),
                         EXIT_AD_IN_PLACE));
    EXPECT_EQ(f.dir.read("upload/" + hidden), CRC_AD);
}
#endif

// A file that could not be read whole has no fingerprint, so it never matches a
// record, not even one that an older version recorded for an unreadable file; it is
// named in an error line, on the console and in the log, kept, and the run ends with a
// code of its own, never as if it had been examined.
#ifndef _WIN32
// Linux only: flock(2) locks; windows_scan_test.cpp holds the files with CreateFile sharing.
TEST(Scan, AFileThatCannotBeReadIsNoFingerprintMatch) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
    f.database({{0xFFFFFFFFu, 5000}});
    f.upload("doc.txt", filler(5000, 'd'));
    int held = open(f.upload_path("doc.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0);

    RunResult r = f.run({"-Pupload/"});
    close(held);

    EXPECT_EQ(r.code, EXIT_FILE_UNREADABLE);
    EXPECT_EQ(r.output,
              run_output(checking(1, "DOC.TXT") + "\n" + unreadable_line("DOC.TXT") + totals(1, 0),
                         EXIT_FILE_UNREADABLE));
    EXPECT_EQ(f.dir.read("upload/doc.txt"), filler(5000, 'd'));
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              "   Processing 'UPLOAD/' for BBS ads...\r\n" + dos_text(unreadable_line("DOC.TXT")) +
                  "   Total files checked:  1  BBS ads found:  0\r\n");
}
#endif

// STORAGE_DIR naming an existing directory without its closing separator stores into
// it; a prefix that is no directory stays a prefix.
TEST(Scan, AStorageDirectoryWithoutItsSeparatorIsThatDirectory) {
    struct Case {
        const char* storage_dir;
        const char* copy;
    } const cases[] = {
        {"store", "store/bbs_ad.001"},
        {"STORE", "store/bbs_ad.001"},
        {"store/old_", "store/old_bbs_ad.001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storage_dir);
        ScanFixture f;
        f.configure({"ADS_DB ads.db", std::string("STORAGE_DIR ") + c.storage_dir,
                     "KEYWORDS BBS,SysOp,Node,baud,Call"});
        f.database({});
        f.dir.make_dir(STORE_DIR);
        f.upload("a.nfo", KEYWORD_AD);

        RunResult r = f.run({"-Pupload/"});

        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(f.dir.read(c.copy), KEYWORD_AD);
        EXPECT_FALSE(f.dir.exists("storebbs_ad.001"));
    }
}

// The limits of DOS buffers are gone: paths are used whole, however long.
TEST(Scan, LongPathsAreUsedWhole) {
    ScanFixture f;
    std::string deep = "a_directory_name_of_some_length/another_directory_name_of_length";
    f.dir.make_dir("a_directory_name_of_some_length");
    f.dir.make_dir(deep);
    f.dir.make_dir(deep + "/store");
    f.configure({"ADS_DB " + deep + "/ads.db", "LOG_FILE " + deep + "/nixbill.log",
                 "STORAGE_DIR " + deep + "/store/", "KEYWORDS BBS,SysOp,Node,baud,Call"});
    f.dir.write(deep + "/ads.db", database_image({}));
    f.upload("a.nfo", KEYWORD_AD);

    RunResult r = f.run({"-Pupload/"});

    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(f.dir.read(deep + "/store/bbs_ad.001"), KEYWORD_AD);
    EXPECT_TRUE(f.dir.exists(deep + "/nixbill.log"));
}
