// The exit code of a scan, which an upload processor acts on alone: 0 passes the upload
// on. A directory that could not be read, or an ad that is still in place, never ends
// with 0 or 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "session/exit_codes.h"
#include "support/scan_fixture.h"

namespace {

using Names = std::vector<std::string>;

// Detected through its fingerprint only: it holds none of the configured keywords, and database_of
// records it for each row.
const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
// Holds all five configured keywords (BBS, SysOp, Node, baud, Call) and is never recorded, so only
// the keyword test can detect it.
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";

// One row of the table. Each row gets a fixture of its own, so no file, mode or list carries over
// to the next.
struct OutcomeCase {
    const char* name;
    std::vector<std::string> config;  // beside the standard lines
    std::vector<std::string> args;
    // Called once the configuration, the database and an empty upload directory exist; null when
    // the row needs nothing more.
    std::function<void(const ScanFixture&)> arrange;
    bool unprivileged;  // run as a user whom permissions stop
    int code;
    std::string body;  // after the banner
    // Whether list.txt exists after the run. It is false for a row without -L, and also for one
    // with -L whose directory could not be read.
    bool list_left;
};

// Sets whatever mode it is given, also wider ones such as 0777. A failed assertion returns from
// this helper only: the failure is recorded and the test goes on.
void read_only(const std::string& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(ScanOutcome, TheExitCodeTellsWhatBecameOfTheUpload) {
    const std::string kept_copy =
        "      ERROR: Unable to store a copy of A.NFO; the file is kept.\n";
    const OutcomeCase cases[] = {
        {"an empty directory", {}, {"-Pupload/"}, nullptr, false, EXIT_OK, totals(0, 0), false},
        {"ads deleted",
         {},
         {"-Pupload/"},
         [](const ScanFixture& f) { f.upload("b.ad", CRC_AD); },
         false,
         EXIT_OK,
         checking(1, "B.AD") + crc_detection("B.AD", "deleted") + totals(1, 1),
         false},
        {"ads listed",
         {},
         {"-Pupload/", "-Llist.txt"},
         [](const ScanFixture& f) { f.upload("b.ad", CRC_AD); },
         false,
         EXIT_ADS_LISTED,
         checking(1, "B.AD") + crc_detection("B.AD", "deleted") + totals(1, 1),
         true},
        {"a directory that does not exist",
         {},
         {"-Pnosuch/", "-Llist.txt"},
         nullptr,
         false,
         EXIT_DIRECTORY_UNREADABLE,
         "ERROR: Unable to read directory 'NOSUCH/'.\n",
         false},
        {"a file named as the directory",
         {},
         {"-Pfile.txt/"},
         [](const ScanFixture& f) { f.dir.write("file.txt", CRC_AD); },
         false,
         EXIT_DIRECTORY_UNREADABLE,
         "ERROR: Unable to read directory 'FILE.TXT/'.\n",
         false},
        {"a directory the user may not list",
         {},
         {"-Pupload/", "-Llist.txt"},
         [](const ScanFixture& f) {
             f.upload("b.ad", CRC_AD);
             // 0311 leaves search permission but no read bit for anyone, so opening the directory
             // to list it fails.
             read_only(f.dir.file(UPLOAD_DIR), 0311);
         },
         true,
         EXIT_DIRECTORY_UNREADABLE,
         "ERROR: Unable to read directory 'UPLOAD/'.\n",
         false},
        // Its names can be read, but none of its files opened or even asked about.
        {"a directory the user may read but not search",
         {},
         {"-Pupload/", "-Llist.txt"},
         [](const ScanFixture& f) {
             f.upload("b.ad", CRC_AD);
             read_only(f.dir.file(UPLOAD_DIR), 0644);
         },
         true,
         EXIT_DIRECTORY_UNREADABLE,
         "ERROR: Unable to read directory 'UPLOAD/'.\n",
         false},
        {"an ad whose copy cannot be made",
         {"STORAGE_DIR nostore/"},
         {"-Pupload/"},
         [](const ScanFixture& f) { f.upload("a.nfo", KEYWORD_AD); },
         false,
         EXIT_AD_IN_PLACE,
         checking(1, "A.NFO") + keyword_detection(1, "A.NFO", "not stored") + kept_copy +
             totals(1, 1),
         false},
        {"an ad whose copy cannot be made, in list mode",
         {"STORAGE_DIR nostore/"},
         {"-Pupload/", "-Llist.txt"},
         [](const ScanFixture& f) {
             // The store directory is never created, so the copy of this ad fails. The scan still
             // goes on to B.AD, and the ad left in place outranks the listed ones: the code is
             // EXIT_AD_IN_PLACE, not EXIT_ADS_LISTED, though the list stays.
             f.upload("a.nfo", KEYWORD_AD);
             f.upload("b.ad", CRC_AD);
         },
         false,
         EXIT_AD_IN_PLACE,
         checking(1, "A.NFO") + keyword_detection(1, "A.NFO", "not stored") + kept_copy +
             checking(2, "B.AD") + crc_detection("B.AD", "deleted") + totals(2, 2),
         true},
        {"an ad in a directory the user may not change",
         {},
         {"-Pupload/"},
         [](const ScanFixture& f) {
             f.upload("b.ad", CRC_AD);
             // 0555 lets the user list the directory and read the ad, so it is matched as usual;
             // only the removal, which needs write permission on the directory, fails. The file
             // has to be uploaded before this.
             read_only(f.dir.file(UPLOAD_DIR), 0555);
         },
         true,
         EXIT_AD_IN_PLACE,
         checking(1, "B.AD") + crc_detection("B.AD", "deleted") +
             "      ERROR: Unable to delete B.AD.\n" + totals(1, 1),
         false},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out this row alone; GTEST_SKIP would end the whole test, with the rows after it.
        if (c.unprivileged && !can_run_unprivileged()) continue;
        ScanFixture f;
        std::vector<std::string> config = {"ADS_DB ads.db", "KEYWORDS BBS,SysOp,Node,baud,Call"};
        // The row's lines follow the standard ones, which name no STORAGE_DIR.
        config.insert(config.end(), c.config.begin(), c.config.end());
        f.configure(config);
        f.database_of({CRC_AD});
        f.dir.make_dir(UPLOAD_DIR);
        read_only(f.dir.path(), 0777);  // the unprivileged user writes the list here
        if (c.arrange) c.arrange(f);

        std::vector<std::string> args = {"-Cnixbill.cfg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The last argument is a hook that changes the user for the run; an empty function keeps
        // the current one.
        RunResult r = run_program(args, f.dir.path(), {},
                                  c.unprivileged ? run_unprivileged : std::function<void()>());
        // Undoes modes such as 0311 and 0555 before the fixture goes away. The directory exists in
        // every row, even where the scan names another.
        read_only(f.dir.file(UPLOAD_DIR), 0755);

        EXPECT_EQ(r.code, c.code);
        // The elapsed time differs from run to run, so it is taken out before comparing. The
        // expected text depends on the code as well as on the body.
        EXPECT_EQ(without_elapsed_time(r.output), run_output(c.body, c.code));
        EXPECT_EQ(f.dir.exists("list.txt"), c.list_left);
    }
}

}  // namespace
