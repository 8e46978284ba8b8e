#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/exit_codes.h"
#include "support/fault_platform.h"
#include "support/scan_fixture.h"

namespace {

using Names = std::vector<std::string>;

// Holds none of the words BBS, SysOp, Node, baud and Call, so only its fingerprint in the database
// can make it an ad.
const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
// Both keyword ads hold all five words in different texts, so a copy's content tells which of the
// two ads it came from.
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
const std::string OTHER_KEYWORD_AD = "Node 7 of the BBS: Call now, 9600 baud, SysOp Ann.\r\n";

// Gives the name of a copy on disk, in lower case. The number is padded to at least three digits
// and never cut: 7 gives bbs_ad.007, 1000 gives bbs_ad.1000.
std::string copy_name(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "bbs_ad.%03d", number);
    return name;
}

// Gives the action text of a detection line, which shows the name in upper case although the file
// itself is created in lower case.
std::string stored_as(int number) {
    char text[48];
    std::snprintf(text, sizeof text, "stored as BBS_AD.%03d", number);
    return text;
}

}  // namespace

// Each case scans two ads recognised by keywords, so the numbers must come out
// consecutive after the highest one found.
TEST(Disposal, StoredCopiesAreNumberedAfterTheHighestExistingOne) {
    // Only files called BBS_AD in either case count, and the extension is read like a leading
    // number: "+5" is 5 and "12X" is 12, so the highest is 12 and the next copy gets 13. An
    // extension without a number leaves the highest at 0, so numbering starts at 1.
    struct Case {
        const char* name;
        Names existing;
        // Number of the first ad's copy; the second ad must get next + 1.
        int next;
    } const cases[] = {
        {"an empty storage directory", {}, 1},
        {"after BBS_AD.001 and BBS_AD.007", {"BBS_AD.001", "bbs_ad.007"}, 8},
        {"no number, letters or a minus count as at most 0",
         {"BBS_AD", "BBS_AD.ABC", "BBS_AD.-5", "bbs_ad.x9"},
         1},
        {"a minus never lowers the highest", {"BBS_AD.003", "BBS_AD.-12", "BBS_AD"}, 4},
        {"a sign and the digits up to the first other character", {"BBS_AD.+5", "BBS_AD.12X"}, 13},
        {"other names do not count", {"BBS_ADX.050", "OLD_AD.100", "BBS_AD.002"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration());
        // With nothing in the database no fingerprint can match, so both ads go the keyword way,
        // which stores them by default.
        f.database({});
        f.dir.make_dir(STORE_DIR);
        for (const std::string& name : c.existing)
            f.dir.write("store/" + name, "earlier");
        f.upload("a.nfo", KEYWORD_AD);
        f.upload("b.nfo", OTHER_KEYWORD_AD);

        RunResult r = f.run({"-Pupload\\"});

        EXPECT_EQ(r.code, 0);
        // The number given to checking counts the files, while the one given to keyword_detection
        // is the keyword set, which stays 1 for both ads.
        EXPECT_EQ(
            r.output,
            run_output(checking(1, "A.NFO") + keyword_detection(1, "A.NFO", stored_as(c.next)) +
                           checking(2, "B.NFO") +
                           keyword_detection(1, "B.NFO", stored_as(c.next + 1)) + totals(2, 2),
                       0));
        // The output alone would not show two copies with swapped contents, so each one is
        // compared with its own ad.
        EXPECT_EQ(f.dir.read("store/" + copy_name(c.next)), KEYWORD_AD);
        EXPECT_EQ(f.dir.read("store/" + copy_name(c.next + 1)), OTHER_KEYWORD_AD);
        EXPECT_EQ(f.names_in(UPLOAD_DIR), Names{});
    }
}

// The stamps are the ad's as it was found, before the scan's own reads of it changed its
// access time.
TEST(Disposal, CopiesKeepEveryByteAndTheAdsTimes) {
    ScanFixture f;
    // A fingerprint match is deleted without a copy by default, so this test has to ask for
    // storing.
    f.configure(ScanFixture::standard_configuration({"CRC_DISP store"}));
    f.dir.make_dir(STORE_DIR);
    // Every byte value, line ends and Ctrl-Z included, over more than two buffers.
    std::string ad(20000, '\0');
    // 31 and 256 have no common factor, so 256 consecutive positions hold each byte value once: 0,
    // 31, 62 and so on, with position 9 wrapping round to 279 - 256 = 23.
    for (std::size_t i = 0; i < ad.size(); ++i)
        ad[i] = static_cast<char>(i * 31 % 256);
    f.database_of({ad});
    f.upload("big.ad", ad);
    // utimensat takes the access time first and the modification time second. The two differ so
    // that a swap shows, and the odd nanoseconds reveal a stamp rounded to coarser units.
    const timespec times[2] = {{1000000000, 0}, {981173045, 123456789}};
    // Has to follow the upload, because writing the file sets its modification time to the
    // present.
    ASSERT_EQ(utimensat(AT_FDCWD, f.upload_path("big.ad").c_str(), times, 0), 0);

    RunResult r = f.run({"-Pupload\\"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output,
              run_output(checking(1, "BIG.AD") + crc_detection("BIG.AD", "stored as BBS_AD.001") +
                             totals(1, 1),
                         0));
    struct stat st {};  // before the copy is read here, which sets its access time
    ASSERT_EQ(stat(f.dir.file("store/bbs_ad.001").c_str(), &st), 0);
    // Fails if the copy went through any text conversion, such as changed line ends or a stop at
    // Ctrl-Z.
    EXPECT_EQ(f.dir.read("store/bbs_ad.001"), ad);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173045);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 0);
    EXPECT_FALSE(f.dir.exists("upload/big.ad"));
}

TEST(Disposal, DispositionSettingsChooseWhatIsStored) {
    // The settings are read without regard to case and the first letter is enough: "Store" and "s"
    // both store, "delete" and "D" both delete. A STORAGE_DIR line without a value turns both
    // store settings into deletion.
    struct Case {
        const char* name;
        // Lines added to the standard configuration; an empty list shows the defaults.
        std::vector<std::string> lines;
        const char* crc_action;
        const char* keyword_action;
        // Copies share one numbering whatever recognised the ad: with both stored, the fingerprint
        // ad takes 001 and the keyword ad 002, in the order of the scan.
        Names stored;
    } const cases[] = {
        {"defaults: fingerprint deleted, keyword stored",
         {},
         "deleted",
         "stored as BBS_AD.001",
         {"bbs_ad.001"}},
        {"fingerprint stored, keyword deleted",
         {"CRC_DISP Store", "KEYWORD_DISP delete"},
         "stored as BBS_AD.001",
         "deleted",
         {"bbs_ad.001"}},
        {"both stored",
         {"CRC_DISP s"},
         "stored as BBS_AD.001",
         "stored as BBS_AD.002",
         {"bbs_ad.001", "bbs_ad.002"}},
        {"both deleted", {"CRC_DISP delete", "KEYWORD_DISP D"}, "deleted", "deleted", {}},
        {"an empty storage directory stores nothing",
         {"CRC_DISP store", "KEYWORD_DISP store", "STORAGE_DIR"},
         "deleted",
         "deleted",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration(c.lines));
        f.database_of({CRC_AD});
        // The directory exists in every case, so a copy that is not made is due to the settings
        // and not to a missing directory.
        f.dir.make_dir(STORE_DIR);
        f.upload("ad.txt", CRC_AD);
        f.upload("dragon.nfo", KEYWORD_AD);

        RunResult r = f.run({"-Pupload\\"});

        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(
            r.output,
            run_output(checking(1, "AD.TXT") + crc_detection("AD.TXT", c.crc_action) +
                           checking(2, "DRAGON.NFO") +
                           keyword_detection(1, "DRAGON.NFO", c.keyword_action) + totals(2, 2),
                       0));
        EXPECT_EQ(f.names_in(UPLOAD_DIR), Names{});
        // Compares the whole listing, so a copy that should not have been made fails the test as
        // well.
        EXPECT_EQ(f.names_in(STORE_DIR), c.stored);
    }
}

// A copy that cannot be made keeps its ad, says so right after the detection line (on
// the console and in the log), which claims no copy, and the scan goes on; the number is
// not used up. The run ends with 117: ads are still in place.
TEST(Disposal, MissingStorageDirectoryKeepsTheAd) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db", "STORAGE_DIR nostore\\", "LOG_FILE nixbill.log",
                 "KEYWORDS BBS,SysOp,Node,baud,Call"});
    f.database_of({CRC_AD});
    f.upload("a.nfo", KEYWORD_AD);
    f.upload("b.ad", CRC_AD);
    f.upload("c.nfo", OTHER_KEYWORD_AD);

    RunResult r = f.run({"-Pupload\\"});

    EXPECT_EQ(r.code, EXIT_AD_IN_PLACE);
    EXPECT_EQ(r.output,
              run_output(checking(1, "A.NFO") + keyword_detection(1, "A.NFO", "not stored") +
                             "      ERROR: Unable to store a copy of A.NFO; the file is kept.\n" +
                             checking(2, "B.AD") + crc_detection("B.AD", "deleted") +
                             checking(3, "C.NFO") + keyword_detection(1, "C.NFO", "not stored") +
                             "      ERROR: Unable to store a copy of C.NFO; the file is kept.\n" +
                             totals(3, 3),
                         EXIT_AD_IN_PLACE));
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"a.nfo", "c.nfo"}));
    EXPECT_EQ(f.dir.read("upload/a.nfo"), KEYWORD_AD);
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              "   Processing 'UPLOAD\\' for BBS ads...\r\n"
              "      Keyword set #1 match:  A.NFO not stored\r\n"
              "      ERROR: Unable to store a copy of A.NFO; the file is kept.\r\n"
              "      CRC match:  B.AD deleted\r\n"
              "      Keyword set #1 match:  C.NFO not stored\r\n"
              "      ERROR: Unable to store a copy of C.NFO; the file is kept.\r\n"
              "   Total files checked:  3  BBS ads found:  3\r\n");
}

// Numbers go on past 999, as far as the 16-bit counter goes; past it, or past a stray
// copy with a higher number, the lowest free numbers are taken, and only when every
// number is taken is an ad due for a copy kept (the run ends with 117), its line
// claiming no copy.
TEST(Disposal, NumbersGoOnPast999AndThenTakeTheLowestFree) {
    const std::string full_a = "      ERROR: Storage directory is full; A.NFO is kept.\n";
    const std::string full_b = "      ERROR: Storage directory is full; B.NFO is kept.\n";
    struct Case {
        const char* name;
        std::vector<std::string> before;  // in the storage directory; "*" for every number
        std::string a_action;
        std::string a_error;
        std::string b_action;
        std::string b_error;
        Names added;
        int code;
    } const cases[] = {
        {"past 999",
         {"BBS_AD.999"},
         "stored as BBS_AD.1000",
         "",
         "stored as BBS_AD.1001",
         "",
         {"bbs_ad.1000", "bbs_ad.1001"},
         0},
        {"at the counter's limit",
         {"BBS_AD.32766", "BBS_AD.002"},
         "stored as BBS_AD.32767",
         "",
         "stored as BBS_AD.001",
         "",
         {"bbs_ad.001", "bbs_ad.32767"},
         0},
        {"a stray copy beyond the counter",
         {"BBS_AD.99999"},
         "stored as BBS_AD.001",
         "",
         "stored as BBS_AD.002",
         "",
         {"bbs_ad.001", "bbs_ad.002"},
         0},
        {"every number taken",
         {"*"},
         "not stored",
         full_a,
         "not stored",
         full_b,
         {},
         EXIT_AD_IN_PLACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration());
        f.database({});
        f.dir.make_dir(STORE_DIR);
        for (const std::string& name : c.before) {
            if (name != "*") {
                f.dir.write("store/" + name, "earlier");
                continue;
            }
            // Hard links of one file: every number, cheaply.
            f.dir.write("store/BBS_AD.001", "earlier");
            std::string first = f.dir.file("store/BBS_AD.001");
            for (int n = 2; n <= 32767; ++n) {
                std::string link_name = f.dir.file("store/BBS_AD." + std::to_string(n));
                ASSERT_EQ(link(first.c_str(), link_name.c_str()), 0);
            }
        }
        Names before = f.names_in(STORE_DIR);
        f.upload("a.nfo", KEYWORD_AD);
        f.upload("b.nfo", OTHER_KEYWORD_AD);

        RunResult r = f.run({"-Pupload\\"});

        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(
            r.output,
            run_output(checking(1, "A.NFO") + keyword_detection(1, "A.NFO", c.a_action) +
                           c.a_error + checking(2, "B.NFO") +
                           keyword_detection(1, "B.NFO", c.b_action) + c.b_error + totals(2, 2),
                       c.code));
        Names after = before;
        after.insert(after.end(), c.added.begin(), c.added.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(f.names_in(STORE_DIR), after);
    }
}

// Names the numbering cannot see (hidden ones, other case, a directory, a symbolic
// link) are never overwritten: the copy takes the next free number.
TEST(Disposal, ACopyNameTakenAlreadyPassesToTheNextNumber) {
    // In the first case the numbering sees no copy and starts at 1, then passes the two hidden
    // names to reach 3. In the second it sees 001 and starts at 2, where the directory and then
    // the link stand in the way, which leaves 4.
    struct Case {
        const char* name;
        // Text after the last backslash is a prefix for the copies' names: "store\.old_" gives
        // .old_bbs_ad.003 in store. The detection line shows the name without the prefix.
        const char* storage_dir;
        Names files;
        Names directories;
        Names links;
        int number;
        const char* copy;
    } const cases[] = {
        {"hidden copies in either case",
         "store\\.old_",
         {".old_bbs_ad.001", ".OLD_BBS_AD.002"},
         {},
         {},
         3,
         ".old_bbs_ad.003"},
        {"a directory and a symbolic link",
         "store\\",
         {"BBS_AD.001"},
         {"bbs_ad.002"},
         {"BBS_AD.003"},
         4,
         "bbs_ad.004"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure({"ADS_DB ads.db", std::string("STORAGE_DIR ") + c.storage_dir,
                     "KEYWORDS BBS,SysOp,Node,baud,Call"});
        f.database({});
        f.dir.make_dir(STORE_DIR);
        // Each earlier file holds its own name, so an overwritten or exchanged one can be told
        // later.
        for (const std::string& name : c.files)
            f.dir.write("store/" + name, "earlier " + name);
        for (const std::string& name : c.directories)
            f.dir.make_dir("store/" + name);
        for (const std::string& name : c.links) {
            // The link's target does not exist, so a check that follows links would take the name
            // for free, and writing through the link would create store/nowhere.
            ASSERT_EQ(symlink("nowhere", f.dir.file("store/" + name).c_str()), 0);
        }
        f.upload("a.nfo", KEYWORD_AD);

        RunResult r = f.run({"-Pupload\\"});

        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.output,
                  run_output(checking(1, "A.NFO") +
                                 keyword_detection(1, "A.NFO", stored_as(c.number)) + totals(1, 1),
                             0));
        EXPECT_EQ(f.dir.read(std::string("store/") + c.copy), KEYWORD_AD);
        for (const std::string& name : c.files) {
            EXPECT_EQ(f.dir.read("store/" + name), "earlier " + name);
        }
        EXPECT_FALSE(f.dir.exists("store/nowhere"));
        EXPECT_EQ(f.names_in(UPLOAD_DIR), Names{});
    }
}

// Every failure on the way from the ad to its stored copy and its deletion, one at a
// time: the ad concerned stays, its error line follows its detection line on the
// console and in the log, the next ads are disposed of as usual, and the run ends with
// 117, since an ad is still in place.
TEST(Disposal, EveryFailureOfTheDisposalKeepsTheAd) {
    const std::string copy_failed =
        "      ERROR: Unable to store a copy of A.NFO; the file is kept.\n";
    const PathMatch copy = containing("bbs_ad.");
    struct Case {
        const char* name;
        Service service;
        long nth;  // among the calls on the file
        PathMatch on;
        bool disk_full;
        std::string a_error;
        std::string b_error;
        Names left;    // in the upload directory
        Names stored;  // in the storage directory
    } const cases[] = {
        {"the copy's write fails",
         Service::WRITE,
         1,
         copy,
         false,
         copy_failed,
         "",
         {"a.nfo"},
         {"bbs_ad.001"}},
        {"the disk is full",
         Service::WRITE,
         1,
         copy,
         true,
         copy_failed,
         "",
         {"a.nfo"},
         {"bbs_ad.001"}},
        {"reading the ad for its copy fails",
         Service::READ,
         2,
         named("a.nfo"),
         false,
         copy_failed,
         "",
         {"a.nfo"},
         {"bbs_ad.001"}},
        {"the copy's stamp cannot be set",
         Service::SET_STAMP,
         1,
         copy,
         false,
         copy_failed,
         "",
         {"a.nfo"},
         {"bbs_ad.001"}},
        {"the copy's flush fails",
         Service::SYNC,
         1,
         copy,
         false,
         copy_failed,
         "",
         {"a.nfo"},
         {"bbs_ad.001"}},
        {"the copy's close fails",
         Service::CLOSE,
         1,
         copy,
         false,
         copy_failed,
         "",
         {"a.nfo"},
         {"bbs_ad.001"}},
        {"the directory flush fails",
         Service::SYNC_DIRECTORY,
         1,
         copy,
         false,
         copy_failed,
         "",
         {"a.nfo"},
         {"bbs_ad.001"}},
        {"the stored ad cannot be deleted",
         Service::REMOVE_EXAMINED,
         1,
         named("a.nfo"),
         false,
         "      ERROR: Unable to delete A.NFO.\n",
         "",
         {"a.nfo"},
         {"bbs_ad.001", "bbs_ad.002"}},
        {"an ad without a copy cannot be deleted",
         Service::REMOVE_EXAMINED,
         1,
         named("b.ad"),
         false,
         "",
         "      ERROR: Unable to delete B.AD.\n",
         {"b.ad"},
         {"bbs_ad.001", "bbs_ad.002"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
        f.database_of({CRC_AD});
        f.dir.make_dir(STORE_DIR);
        f.upload("a.nfo", KEYWORD_AD);
        f.upload("b.ad", CRC_AD);
        f.upload("c.nfo", OTHER_KEYWORD_AD);
        FaultPlatform faults;
        faults.fail(c.service, c.nth, false, c.on);
        faults.disk_full_on_write(c.disk_full);

        RunResult r = f.run_on(faults, {"-Pupload\\"});

        bool a_stored = c.a_error != copy_failed;
        std::string a_line =
            "      Keyword set #1 match:  A.NFO " + (a_stored ? stored_as(1) : "not stored") + "\n";
        std::string b_line = "      CRC match:  B.AD deleted\n";
        std::string c_line =
            "      Keyword set #1 match:  C.NFO " + stored_as(a_stored ? 2 : 1) + "\n";
        EXPECT_EQ(r.code, EXIT_AD_IN_PLACE);
        EXPECT_EQ(r.output, run_output(checking(1, "A.NFO") + "\n" + a_line + c.a_error +
                                           checking(2, "B.AD") + "\n" + b_line + c.b_error +
                                           checking(3, "C.NFO") + "\n" + c_line + totals(3, 3),
                                       EXIT_AD_IN_PLACE));
        EXPECT_EQ(
            session_log_body(f.dir.read(LOG_NAME)),
            dos_text("   Processing 'UPLOAD\\' for BBS ads...\n" + a_line + c.a_error + b_line +
                     c.b_error + c_line + "   Total files checked:  3  BBS ads found:  3\n"));
        EXPECT_EQ(f.names_in(UPLOAD_DIR), c.left);
        EXPECT_EQ(f.names_in(STORE_DIR), c.stored);
        for (const std::string& name : c.left) {
            EXPECT_EQ(f.dir.read("upload/" + name), name == "a.nfo" ? KEYWORD_AD : CRC_AD);
        }
        EXPECT_EQ(f.dir.read("store/bbs_ad.001"), a_stored ? KEYWORD_AD : OTHER_KEYWORD_AD);
    }
}

// A list that failed once takes no more lines (a torn line would join two names into a
// third), so every later ad says so too, and the end of the run reports the loss once:
// the incomplete list is a file that could not be closed whole, and 100 replaces the
// code of the ads left in place.
TEST(Disposal, AFailedListWriteIsReportedAndTheScanGoesOn) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database_of({CRC_AD});
    f.upload("a.ad", CRC_AD);
    f.upload("b.ad", CRC_AD);
    FaultPlatform faults;
    // Only the first write to the list fails. The error for B.AD therefore comes from the list's
    // remembered failure and not from a second fault.
    faults.fail(Service::WRITE, 1, false, named("list.txt"));

    RunResult r = f.run_on(faults, {"-Pupload\\", "-Llist.txt"});

    EXPECT_EQ(r.code, 100);
    EXPECT_EQ(r.output, run_output(checking(1, "A.AD") + crc_detection("A.AD", "deleted") +
                                       "      ERROR: Unable to write A.AD to the list file.\n" +
                                       checking(2, "B.AD") + crc_detection("B.AD", "deleted") +
                                       "      ERROR: Unable to write B.AD to the list file.\n" +
                                       totals(2, 2) +
                                       "\nERROR: Could not close all open files; potential data "
                                       "loss.\n",
                                   100));
    // Had the list taken lines again after the failure, B.AD would be in it.
    EXPECT_EQ(f.dir.read("list.txt"), "");
    // With a list requested the ads stay where they are, although the detection lines say
    // "deleted".
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"a.ad", "b.ad"}));
}

// An uploader may rewrite or replace the ad between its examination and its deletion;
// the file is then no longer the ad examined and stored, and is never deleted, also
// when it is the same inode rewritten or a new file that got the ad's freed inode.
TEST(Disposal, AFileChangedBeforeItsDeletionIsKept) {
    const std::string replacement = "A new upload that only has the ad's name.\r\n";
    for (bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "rewritten in place" : "replaced by a new file");
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration());
        f.database({});
        f.dir.make_dir(STORE_DIR);
        f.upload("a.nfo", KEYWORD_AD);
        // An old stamp makes sure that the swapped file has a different modification time. With a
        // fresh one, a swap within the same clock tick could leave the time unchanged.
        const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, f.upload_path("a.nfo").c_str(), long_ago, 0), 0);
        FaultPlatform swapping;
        // Runs the swap at the last moment, right before the first removal of a.nfo, when the ad
        // has been examined and its copy stored.
        swapping.before(
            Service::REMOVE_EXAMINED, 1,
            [&] {
                // Removing the name first makes the write create a new file, which may get the
                // freed inode; without it the same inode is rewritten.
                if (!in_place) unlink(f.upload_path("a.nfo").c_str());
                write_file(f.upload_path("a.nfo"), replacement);
            },
            named("a.nfo"));

        RunResult r = f.run_on(swapping, {"-Pupload\\"});

        // The code counts the file kept under the ad's name, although its content is no longer the
        // ad's.
        EXPECT_EQ(r.code, EXIT_AD_IN_PLACE);
        EXPECT_EQ(
            r.output,
            run_output(
                checking(1, "A.NFO") + keyword_detection(1, "A.NFO", "stored as BBS_AD.001") +
                    "      ERROR: A.NFO changed during the scan; it is kept.\n" + totals(1, 1),
                EXIT_AD_IN_PLACE));
        EXPECT_EQ(f.dir.read("upload/a.nfo"), replacement);
        // The copy holds the text that was examined, not the replacement.
        EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
    }
}
