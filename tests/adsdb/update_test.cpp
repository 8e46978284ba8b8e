/*
 * Runs the program's two database updates end to end: -F records the fingerprint of one ad file in
 * ads.db, and -M merges a second database into it. A typical test fills a fresh ScanFixture with a
 * configuration, a master and an ad, runs the program once, then compares the exit code, the
 * console text and the bytes of the master. The expected console text is put together in the order
 * the steps print it: fingerprint or merge line, READING when a master exists, SORTING, WRITING,
 * then an error or RECORDED. Later tests add injected faults, a staged race, real concurrent
 * processes and file permissions, with the same demand that the master be either complete or
 * unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fault_platform.h"
#include "support/scan_fixture.h"

namespace {

using Records = std::vector<Fingerprint>;
using Names = std::vector<std::string>;

const std::string AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string OPEN_FAILED = "\n      ERROR: Unable to open BBS ads database file(s).\n";
// Unlike its neighbours this message has no line break at its end, so an expected text must not
// add one.
const std::string FORMAT_FAILED = "\n   ERROR: Invalid BBS ads database file format(s).";
const std::string WRITE_FAILED = "\n      ERROR: Unable to open/create BBS ads database file.\n";
const std::string TOO_MANY = "\n      ERROR: BBS ads database would exceed 65535 records.\n";
const std::string READING = "      Reading original BBS ads database into memory...\n";
const std::string SORTING = "      Sorting new BBS ads database file...\n";
const std::string WRITING = "      Writing new BBS ads database to disk...\n";
const std::string RECORDED = "\n      BBS ad file is already recorded in BBS ads database.\n";

// The console text of the fingerprint step of -F.
std::string fingerprint_text(const std::string& operand, const Fingerprint& print) {
    // The longest text is 68 characters (an 8-digit CRC and a 10-digit size), so it fits with its
    // closing NUL.
    char numbers[96];
    std::snprintf(numbers, sizeof numbers,
                  "         CRC-32:     %08X\n         File size:  %u bytes\n", print.crc,
                  print.size);
    return "   Processing BBS ad file '" + operand + "'...\n" +
           "      Calculating CRC-32 and file size...\n" + numbers;
}

// The operand must be given as the console shows it, in capitals; 'ADS.DB' is fixed, so this fits
// only runs whose configuration names the master ads.db.
std::string merging_text(const std::string& operand) {
    return "   Merging '" + operand + "' into 'ADS.DB'...\n";
}

// The configuration of an update run: the master, the session log and one keyword set.
const std::vector<std::string> UPDATE_CONFIGURATION = {"ADS_DB ads.db", "LOG_FILE nixbill.log",
                                                       "KEYWORDS BBS,SysOp,Node,baud,Call"};

// n distinct records in ascending order.
Records ascending_records(std::size_t n) {
    // The CRCs are 1, 65538, 131075 and so on. The last one for n = 65535 is 65534 * 65537 + 1 =
    // 4294901759, which still fits 32 bits; one record more would wrap to 0 and break the
    // ascending order.
    Records records;
    for (std::size_t i = 0; i < n; ++i) {
        records.push_back(
            {static_cast<std::uint32_t>(i * 65537 + 1), static_cast<std::uint32_t>(i)});
    }
    return records;
}

// This is the order a rewritten master must have. Both fields compare as unsigned, so 0x80000000
// comes after 0x7FFFFFFF, and the size decides only between equal CRCs.
bool less(const Fingerprint& a, const Fingerprint& b) {
    return a.crc != b.crc ? a.crc < b.crc : a.size < b.size;
}

// Works on its own copy and keeps duplicates, so an expected list has to be distinct before it
// comes here.
Records sorted(Records records) {
    std::sort(records.begin(), records.end(), less);
    return records;
}

// Hidden temporary files that a rewrite may leave beside the master.
Names temporaries(const ScanFixture& f) {
    // Looks only at the top directory of the fixture. The dot and the hyphen in the pattern keep
    // nixbill.cfg and nixbill.log from matching.
    Names left;
    for (const std::string& name : f.names_in("")) {
        if (name.find(".nixbill-") != std::string::npos) left.push_back(name);
    }
    return left;
}

}  // namespace

// With no master there is nothing to read, so the READING line must be missing from the output.
TEST(DatabaseAdd, AMissingMasterBecomesAOneRecordDatabase) {
    ScanFixture f;
    f.configure(UPDATE_CONFIGURATION);
    f.dir.write("ad.txt", AD);

    RunResult r = f.run({"-Fad.txt"});

    Fingerprint print = fingerprint_of(AD);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, run_output(fingerprint_text("AD.TXT", print) + SORTING + WRITING, 0));
    std::string master = f.dir.read(DATABASE_NAME);
    // A four-character mark, a two-byte count and one record of eight bytes (CRC, then size) make
    // 6 + 8 = 14.
    EXPECT_EQ(master.size(), 14u);
    EXPECT_EQ(master, database_image({print}));
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              "   Adding 'AD.TXT' to BBS ads database...\r\n");
    EXPECT_EQ(temporaries(f), Names{});
}

// A master of zero bytes is accepted, and since the file exists the READING line appears. A master
// of a few wrong bytes, such as "AD0", is refused as a bad format instead.
TEST(DatabaseAdd, AnEmptyMasterCountsAsHoldingNoRecords) {
    ScanFixture f;
    f.configure(UPDATE_CONFIGURATION);
    f.dir.write("ad.txt", AD);
    f.dir.write(DATABASE_NAME, "");

    RunResult r = f.run({"-Fad.txt"});

    Fingerprint print = fingerprint_of(AD);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output,
              run_output(fingerprint_text("AD.TXT", print) + READING + SORTING + WRITING, 0));
    EXPECT_EQ(f.dir.read(DATABASE_NAME), database_image({print}));
}

TEST(DatabaseAdd, AnAlreadyRecordedFileIsReportedAndTheMasterRewrittenSorted) {
    ScanFixture f;
    f.configure(UPDATE_CONFIGURATION);
    f.dir.write("ad.txt", AD);
    Fingerprint print = fingerprint_of(AD);
    // The order is wrong on purpose: the run adds nothing new, so only the sorting can change the
    // file, moving 0xFFFFFFF0 from first to last.
    Records master = {{0xFFFFFFF0, 9}, print, {0x00000010, 9}};
    f.database(master);

    RunResult r = f.run({"-Fad.txt"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(
        r.output,
        run_output(fingerprint_text("AD.TXT", print) + READING + SORTING + WRITING + RECORDED, 0));
    EXPECT_EQ(f.dir.read(DATABASE_NAME), database_image(sorted(master)));
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              "   Adding 'AD.TXT' to BBS ads database...\r\n"
              "      BBS ad file is already recorded in BBS ads database.\r\n");
}

// What the rewritten master holds after adding AD: its own records and the new one,
// ascending by unsigned CRC and then unsigned size, every distinct record once.
TEST(DatabaseAdd, RecordsAreKeptDistinctAndInUnsignedOrder) {
    Fingerprint print = fingerprint_of(AD);
    // Records made from print are sure to differ from it. A size one larger sorts right behind it,
    // so that list is written out in order; flipping the lowest CRC bit may give a smaller or a
    // larger value, so that list goes through sorted().
    struct Case {
        const char* name;
        Records master;
        Records expected;
        // One message is due for each surplus copy, whichever record it belongs to: three times
        // {0x10, 1} drops two and prints RECORDED twice, although the added ad itself is new.
        std::string recorded;  // the already-recorded lines, if any
    } const cases[] = {
        {"the same CRC with another size",
         {{print.crc, print.size + 1}},
         {print, {print.crc, print.size + 1}},
         ""},
        {"the same size with another CRC",
         {{print.crc ^ 1, print.size}},
         sorted({print, {print.crc ^ 1, print.size}}),
         ""},
        {"the top bit of the CRC orders it last",
         {{0x80000000, 1}, {0x7FFFFFFF, 1}, {0xFFFFFFFF, 0}, {0x00000001, 0}},
         sorted({print, {0x00000001, 0}, {0x7FFFFFFF, 1}, {0x80000000, 1}, {0xFFFFFFFF, 0}}),
         ""},
        {"duplicates of the master shrink",
         {{0x10, 1}, {0x10, 1}, {0x20, 2}, {0x10, 1}},
         sorted({print, {0x10, 1}, {0x20, 2}}),
         RECORDED + RECORDED},
    };
    // A run rewrites ads.db, so every case needs a fixture of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(UPDATE_CONFIGURATION);
        f.dir.write("ad.txt", AD);
        f.database(c.master);

        RunResult r = f.run({"-Fad.txt"});

        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.output, run_output(fingerprint_text("AD.TXT", print) + READING + SORTING +
                                           WRITING + c.recorded,
                                       0));
        EXPECT_EQ(f.dir.read(DATABASE_NAME), database_image(c.expected));
    }
}

TEST(DatabaseMerge, RecordsAreSortedUnsignedByCrcThenSize) {
    ScanFixture f;
    f.configure(UPDATE_CONFIGURATION);
    // Values on both sides of the top bit show up a signed comparison, which would put 0x80000000
    // before 0x00000002. The CRC 0x00000002 occurs with the sizes 0x7FFFFFFF and 0x80000000 to
    // test the same for the size.
    f.database({{0x80000000, 1}, {0x00000002, 0x80000000}});
    f.dir.write("second.db", database_image({{0x7FFFFFFF, 5},
                                             {0xFFFFFFFF, 0},
                                             {0x00000002, 0x7FFFFFFF},
                                             {0x00000000, 0xFFFFFFFF}}));

    RunResult r = f.run({"-Msecond.db"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, run_output(merging_text("SECOND.DB") + READING + SORTING + WRITING, 0));
    EXPECT_EQ(f.dir.read(DATABASE_NAME), database_image({{0x00000000, 0xFFFFFFFF},
                                                         {0x00000002, 0x7FFFFFFF},
                                                         {0x00000002, 0x80000000},
                                                         {0x7FFFFFFF, 5},
                                                         {0x80000000, 1},
                                                         {0xFFFFFFFF, 0}}));
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
              "   Merging 'SECOND.DB' with BBS ads database...\r\n");
}

TEST(DatabaseMerge, TheSecondDatabaseIsReadToItsEndWhateverItsCountSays) {
    struct Case {
        const char* name;
        Records master;
        // The bytes of the second file, built with a count and a tail that need not match its
        // records. In the first case the count says 1, yet all three records are merged; the five
        // bytes behind them are short of a record's eight and are dropped. That tail is given its
        // length because it contains NULs.
        std::string second;
        Records expected;
    } const cases[] = {
        {"its count ignored and a partial record dropped",
         {{0x40, 4}},
         database_image({{0x30, 3}, {0x10, 1}, {0x20, 2}}, 1,
                        std::string("\x50\x00\x00\x00\x05", 5)),
         {{0x10, 1}, {0x20, 2}, {0x30, 3}, {0x40, 4}}},
        {"no records after its header",
         {{0x40, 4}, {0x10, 1}},
         database_image({}, 3, ""),
         {{0x10, 1}, {0x40, 4}}},
        {"duplicates shrink without a word",
         {{0x10, 1}, {0x10, 1}},
         database_image({{0x20, 2}, {0x10, 1}}),
         {{0x10, 1}, {0x20, 2}}},
        {"two empty databases give the header alone", {}, database_image({}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(UPDATE_CONFIGURATION);
        f.database(c.master);
        f.dir.write("second.db", c.second);

        RunResult r = f.run({"-Msecond.db"});

        EXPECT_EQ(r.code, 0);
        // A merge drops duplicates without the RECORDED message that an add prints for them.
        EXPECT_EQ(r.output, run_output(merging_text("SECOND.DB") + READING + SORTING + WRITING, 0));
        EXPECT_EQ(f.dir.read(DATABASE_NAME), database_image(c.expected));
        // The second database is only a source, so its bytes, wrong count included, must stay the
        // same.
        EXPECT_EQ(f.dir.read("second.db"), c.second);
    }
}

TEST(DatabaseUpdate, RefusalsLeaveEveryFileAsItWas) {
    // The records are out of order so that even a rewrite that adds nothing would show: it would
    // sort them and change the bytes.
    const std::string master = database_image({{0x20, 2}, {0x10, 1}});
    const std::string second = database_image({{0x30, 3}});
    struct Case {
        const char* name;
        std::string master;  // ads.db, absent when empty
        std::vector<std::string> args;
        // A bad -F operand gives 115, a database that cannot be opened 114, and one with a wrong
        // format 120.
        int code;
        // The text shows how far a run got. With -F the ad is fingerprinted before the master is
        // read, so a format error follows those lines; with -M the error stands alone. The master
        // cut to 17 bytes holds its 6-byte header, one record and 3 bytes of the next; a master is
        // refused for that, while a second database merely loses the partial record.
        std::string body;
    } const cases[] = {
        {"-F of a directory",
         master,
         {"-Fsubdir"},
         115,
         "\n   ERROR: Invalid filename 'SUBDIR'.\n"},
        {"-F of a missing file",
         master,
         {"-Fnothere.txt"},
         115,
         "\n   ERROR: Invalid filename 'NOTHERE.TXT'.\n"},
        {"-F of a hidden file",
         master,
         {"-F.hidden.ad"},
         115,
         "\n   ERROR: Invalid filename '.HIDDEN.AD'.\n"},
        {"-F with an empty path", master, {"-F"}, 115, "\n   ERROR: Invalid filename ''.\n"},
        {"-F of a file of 4 GiB, too large for a record",
         master,
         {"-Fhuge.ad"},
         115,
         "\n   ERROR: Invalid filename 'HUGE.AD'.\n"},
        {"-F of a file that differs only in case from two files",
         master,
         {"-FTwin.ad"},
         115,
         "\n   ERROR: Invalid filename 'TWIN.AD'.\n"},
        {"-M of a fifo", master, {"-Mpipe.db"}, 114, OPEN_FAILED},
        {"-M with an empty path", master, {"-M"}, 114, OPEN_FAILED},
        {"-M of a missing file", master, {"-Mnothere.db"}, 114, OPEN_FAILED},
        {"-M to a missing master", "", {"-Msecond.db"}, 114, OPEN_FAILED},
        {"-M of the master itself", master, {"-Mads.db"}, 114, OPEN_FAILED},
        {"-M of the master spelt otherwise", master, {"-M.\\ADS.DB"}, 114, OPEN_FAILED},
        {"-F to a master that is no database",
         "AD02" + master.substr(4),
         {"-Fad.txt"},
         120,
         fingerprint_text("AD.TXT", fingerprint_of(AD)) + READING + FORMAT_FAILED},
        {"-F to a master in small letters",
         "ad01" + master.substr(4),
         {"-Fad.txt"},
         120,
         fingerprint_text("AD.TXT", fingerprint_of(AD)) + READING + FORMAT_FAILED},
        {"-F to a master that ends inside its records",
         master.substr(0, 17),
         {"-Fad.txt"},
         120,
         fingerprint_text("AD.TXT", fingerprint_of(AD)) + READING + FORMAT_FAILED},
        {"-M to a master that is no database", "AD0", {"-Msecond.db"}, 120, FORMAT_FAILED},
        {"-M of a second file that is no database", master, {"-Mad.txt"}, 120, FORMAT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(UPDATE_CONFIGURATION);
        // An empty string stands for no master at all, not for an empty file, which would be
        // accepted.
        if (!c.master.empty()) f.dir.write(DATABASE_NAME, c.master);
        f.dir.write("second.db", second);
        f.dir.write("ad.txt", AD);
        f.dir.write(".hidden.ad", AD);
        f.dir.write("twin.ad", AD);
        // Together with twin.ad this makes "Twin.ad" ambiguous: it equals neither name exactly and
        // matches both when case is ignored.
        f.dir.write("TWIN.AD", "an innocent readme");
        // Opening a fifo for reading normally blocks until a writer comes, and none does here, so
        // a run that tried it that way would hang instead of failing.
        ASSERT_EQ(mkfifo(f.dir.file("pipe.db").c_str(), 0644), 0);
        f.dir.make_dir("subdir");
        f.dir.write("huge.ad", "");
        // This is 2^32 bytes, one more than the 4294967295 that a 32-bit size can hold; cut to 32
        // bits it would become 0.
        ASSERT_EQ(truncate(f.dir.file("huge.ad").c_str(), 4294967296), 0);  // sparse

        RunResult r = f.run(c.args);

        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.output, run_output(c.body, c.code));
        if (c.master.empty()) {
            // A refused merge must not leave a newly created master behind either.
            EXPECT_FALSE(f.dir.exists(DATABASE_NAME));
        } else {
            EXPECT_EQ(f.dir.read(DATABASE_NAME), c.master);
        }
        EXPECT_EQ(f.dir.read("second.db"), second);
        EXPECT_EQ(temporaries(f), Names{});
    }
}

// The count field holds 65,535 records at most: an update that would need more is
// refused before anything is written; one that needs no more goes through.
TEST(DatabaseUpdate, TheCountLimitsTheMasterTo65535Records) {
    Fingerprint print = fingerprint_of(AD);
    // With print added this makes 65535 records, exactly the limit. It is sorted at once because
    // it serves both as a master and as the expected result.
    Records full = ascending_records(65534);
    full.push_back(print);
    full = sorted(full);
    // One place is left. The files written below test it: one.db brings one new record and fits,
    // two.db brings two and would need 65536, and three.db brings five of which only print is new.
    // The limit thus applies after duplicates are dropped, not to the raw sum of 65539.
    Records almost_full = ascending_records(65534);
    struct Case {
        const char* name;
        Records master;
        std::vector<std::string> args;
        int code;
        // The limit is reported after the WRITING line, so that line alone does not mean that the
        // master was changed.
        std::string body;
        Records expected;
    } const cases[] = {
        {"a new record for a full master",
         sorted(ascending_records(65535)),
         {"-Fad.txt"},
         110,
         fingerprint_text("AD.TXT", print) + READING + SORTING + WRITING + TOO_MANY,
         sorted(ascending_records(65535))},
        {"a recorded file for a full master",
         full,
         {"-Fad.txt"},
         0,
         fingerprint_text("AD.TXT", print) + READING + SORTING + WRITING + RECORDED,
         full},
        {"a merge that fills the master",
         almost_full,
         {"-Mone.db"},
         0,
         merging_text("ONE.DB") + READING + SORTING + WRITING,
         sorted(full)},
        {"a merge that fits once the duplicates are dropped",
         almost_full,
         {"-Mthree.db"},
         0,
         merging_text("THREE.DB") + READING + SORTING + WRITING,
         sorted(full)},
        {"a merge that would pass the limit",
         almost_full,
         {"-Mtwo.db"},
         110,
         merging_text("TWO.DB") + READING + SORTING + WRITING + TOO_MANY,
         almost_full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(UPDATE_CONFIGURATION);
        f.database(c.master);
        f.dir.write("ad.txt", AD);
        f.dir.write("one.db", database_image({print}));
        f.dir.write("two.db", database_image({print, {0xFFFFFFFF, 0xFFFFFFFF}}));
        f.dir.write("three.db",
                    database_image({almost_full[0], print, almost_full[1], print, almost_full[0]}));

        RunResult r = f.run(c.args);

        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.output, run_output(c.body, c.code));
        // A full master is 6 + 65535 * 8 = 524286 bytes; comparing inside EXPECT_TRUE keeps a
        // mismatch from printing two strings of that size.
        EXPECT_TRUE(f.dir.read(DATABASE_NAME) == database_image(c.expected));
    }
}

// A rewrite that fails at any step leaves the old master exactly as it was (or, when
// the add began it, no master at all) and no temporary file.
TEST(DatabaseUpdate, AFailedRewriteLeavesTheOldMaster) {
    Fingerprint print = fingerprint_of(AD);
    const std::string old_master = database_image({{0x20, 2}, {0x10, 1}});
    struct Case {
        const char* name;
        // The operation that is made to fail. They follow the order of a rewrite: write, flush,
        // close, then rename, which is the step that puts the new file in the master's place.
        Service service;
        bool disk_full;
        std::string master;  // absent when empty
    } const cases[] = {
        {"the write fails", Service::WRITE, false, old_master},
        {"the disk is full", Service::WRITE, true, old_master},
        {"the flush fails", Service::SYNC, false, old_master},
        {"the close fails", Service::CLOSE, false, old_master},
        {"the rename fails", Service::RENAME, false, old_master},
        {"the write of a new master fails", Service::WRITE, false, ""},
        {"the rename of a new master fails", Service::RENAME, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure({"ADS_DB ads.db", "KEYWORDS BBS,SysOp,Node,baud,Call"});
        if (!c.master.empty()) f.dir.write(DATABASE_NAME, c.master);
        f.dir.write("ad.txt", AD);
        FaultPlatform faults;
        // The pattern is the one temporaries() searches for, so the fault is tied to the rewrite's
        // own file and not to the reading of the ad or the old master.
        faults.fail(c.service, 1, false, containing(".nixbill-"));  // the new master, beside
        faults.disk_full_on_write(c.disk_full);

        RunResult r = f.run_on(faults, {"-Fad.txt"});

        EXPECT_EQ(r.code, 114);
        // Whichever step fails, the user sees the same message and code 114; only the READING line
        // depends on whether there was a master to read.
        EXPECT_EQ(r.output,
                  run_output(fingerprint_text("AD.TXT", print) + (c.master.empty() ? "" : READING) +
                                 SORTING + WRITING + WRITE_FAILED,
                             114));
        if (c.master.empty()) {
            // An add creates a missing master before it locks it, so a failed one has to take that
            // file away again.
            EXPECT_FALSE(f.dir.exists(DATABASE_NAME));
        } else {
            EXPECT_EQ(f.dir.read(DATABASE_NAME), c.master);
        }
        EXPECT_EQ(temporaries(f), Names{});
    }
}

// Another adder may rename its new master over the name between this one's open (or
// creation) and its lock: the file locked is then no longer the master, so it counts as
// held, and the other adder's master stays as it is.
TEST(DatabaseUpdate, AMasterReplacedBeforeItsLockCountsAsHeld) {
    for (bool master_exists : {true, false}) {
        SCOPED_TRACE(master_exists ? "an existing master" : "a master this add creates");
        ScanFixture f;
        f.configure({"ADS_DB ads.db", "KEYWORDS BBS,SysOp,Node,baud,Call"});
        if (master_exists) f.database({{0x10, 1}});
        // It has one record more than the old master and lacks the ad's, so the final comparison
        // tells apart a kept old master, an added record and the untouched replacement.
        const std::string replacement = database_image({{0x10, 1}, {0x20, 2}});
        f.dir.write("new.db", replacement);
        f.dir.write("ad.txt", AD);
        FaultPlatform faults;
        // Right after the lock, before the name is looked at again.
        faults.before(
            Service::PATH_IDENTITY, 1,
            [&] {
                // The rename puts a different file under the name ads.db, while the lock stays
                // with the file that was opened. If the rename fails, the race was never staged,
                // and leaving with status 3 keeps the run from counting as a success.
                if (rename(f.dir.file("new.db").c_str(), f.dir.file(DATABASE_NAME).c_str()) != 0)
                    _exit(3);
            },
            named(DATABASE_NAME));

        RunResult r = f.run_on(faults, {"-Fad.txt"});

        // This is the code on which the adders of ConcurrentAddersLoseNoRecord try again.
        EXPECT_EQ(r.code, 114);
        // No READING line follows the fingerprint: the run has to stop before it reads records
        // from a file that is no longer the master.
        EXPECT_EQ(r.output,
                  run_output(fingerprint_text("AD.TXT", fingerprint_of(AD)) + OPEN_FAILED, 114));
        EXPECT_EQ(f.dir.read(DATABASE_NAME), replacement);
    }
}

// Ties the two halves together: the fingerprint written by -F must be the one that a scan computes
// and looks up. The first run also has to create the master and leave the ad where it is, or the
// scan would have nothing to find.
TEST(DatabaseUpdate, ANewlyAddedAdIsFoundByTheNextScan) {
    ScanFixture f;
    f.configure(UPDATE_CONFIGURATION);
    f.upload("neoncity.ad", AD);
    ASSERT_EQ(f.run({"-Fupload\\neoncity.ad"}).code, 0);

    RunResult r = f.run({"-Pupload\\"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, run_output(checking(1, "NEONCITY.AD") +
                                       crc_detection("NEONCITY.AD", "deleted") + totals(1, 1),
                                   0));
    EXPECT_FALSE(f.dir.exists("upload/neoncity.ad"));
}

// Two dozen adders at once, each running again while it finds the master held: every
// record must be in the master at the end.
TEST(DatabaseUpdate, ConcurrentAddersLoseNoRecord) {
    constexpr int ADDERS = 24;
    // The bound is needed because 114 also stands for lasting failures, such as a rewrite that
    // cannot be written; without it such an adder would be started forever.
    constexpr int MAX_ATTEMPTS = 5000;
    ScanFixture f;
    f.configure({"ADS_DB ads.db", "KEYWORDS BBS,SysOp,Node,baud,Call"});
    Records expected;
    for (int i = 0; i < ADDERS; ++i) {
        // The node number gives each ad its own text, so no record can vanish as a duplicate of
        // another.
        std::string ad = AD + "Node " + std::to_string(i) + "\r\n";
        f.dir.write("ad" + std::to_string(i) + ".txt", ad);
        expected.push_back(fingerprint_of(ad));
    }

    // Maps each child not yet waited for to its adder, since waitpid() reports only the process
    // id.
    std::map<pid_t, int> running;
    std::vector<int> attempts(ADDERS, 0);
    std::vector<int> codes(ADDERS, -1);
    // Starts one run of adder i and returns at once. A failed ASSERT leaves only this lambda, not
    // the test; the adder then keeps a code other than 0, and the check at the end reports it.
    auto start = [&](int i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child starts in the fixture's directory, so the relative names of the configuration,
        // the ad and the master lead there. The test's own directory does not change.
        posix_spawn_file_actions_addchdir_np(&actions, f.dir.path().c_str());
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::string config = "-Cnixbill.cfg";
        std::string operand = "-Fad" + std::to_string(i) + ".txt";
        // argv wants writable strings. These point into the local strings above, which therefore
        // have to live until posix_spawn() has returned.
        char* argv[] = {const_cast<char*>(NIXBILL_PROGRAM), config.data(), operand.data(), nullptr};
        char c_locale[] = "LC_ALL=C";
        // The child gets this environment instead of the test's own, so settings of the machine
        // cannot influence it.
        char* envp[] = {c_locale, nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, NIXBILL_PROGRAM, &actions, nullptr, argv, envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Recording the child after it has started is soon enough: even if it has already ended,
        // its process id stays taken until waitpid() collects it.
        running[pid] = i;
        ++attempts[i];
    };
    for (int i = 0; i < ADDERS; ++i)
        start(i);
    while (!running.empty()) {
        int status = 0;
        // Waits for whichever child ends first, so an adder that was turned away starts again
        // while the others are still running.
        pid_t pid = waitpid(-1, &status, 0);
        ASSERT_GT(pid, 0);
        int i = running[pid];
        // The entry has to go before start() is called again, because the new child may be given
        // the same process id.
        running.erase(pid);
        // A child ended by a signal counts as -1, which is not tried again and fails the check
        // below.
        codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (codes[i] == 114 && attempts[i] < MAX_ATTEMPTS) start(i);
    }

    for (int i = 0; i < ADDERS; ++i)
        EXPECT_EQ(codes[i], 0) << "adder " << i;
    // The exact image catches lost and doubled records alike: 24 records make 6 + 24 * 8 = 198
    // bytes.
    EXPECT_EQ(f.dir.read(DATABASE_NAME), database_image(sorted(expected)));
    EXPECT_EQ(temporaries(f), Names{});
}

// -F follows the rule of every lookup: a file spelled exactly as typed wins over its
// case twins; a wildcard takes the first file it matches.
TEST(DatabaseAdd, TheFileSpelledExactlySoIsTheOneRecorded) {
    // The text differs from AD, so the one fingerprint in the new master tells which of the two
    // files was read.
    const std::string readme = "Just a readme, no ad.\r\n";
    struct Case {
        const char* arg;
        std::string recorded;
    } const cases[] = {
        {"-Fup/ad.txt", AD},
        {"-Fup/Ad.txt", readme},
        {"-Fup/a?.txt", readme},  // "Ad.txt" comes first in the order of the search
        {"-Fup/*d.TXT", readme},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        ScanFixture f;
        f.configure(UPDATE_CONFIGURATION);
        f.dir.make_dir("up");
        f.dir.write("up/ad.txt", AD);
        f.dir.write("up/Ad.txt", readme);

        RunResult r = f.run({c.arg});

        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(f.dir.read(DATABASE_NAME), database_image({fingerprint_of(c.recorded)}));
    }
}

// A file that cannot be read whole (another process holds it) is not recorded: its
// "CRC" would be that of nothing at all.
TEST(DatabaseAdd, AFileThatCannotBeReadIsNotRecorded) {
    ScanFixture f;
    f.configure(UPDATE_CONFIGURATION);
    f.database({{0x10, 1}});
    f.dir.write("locked.ad", AD);
    // The lock belongs to this open descriptor, and O_CLOEXEC keeps it from being passed on to a
    // program started by exec.
    int held = open(f.dir.file("locked.ad").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A shared lock conflicts only with a request for an exclusive one, so the refusal expected
    // here depends on the program asking for that on the ad, without waiting.
    ASSERT_EQ(flock(held, LOCK_SH), 0);

    RunResult r = f.run({"-Flocked.ad"});
    // Closing the descriptor releases the lock, so it must not happen before the run is over.
    close(held);

    EXPECT_EQ(r.code, 115);
    EXPECT_EQ(r.output, run_output("   Processing BBS ad file 'LOCKED.AD'...\n"
                                   "      Calculating CRC-32 and file size...\n"
                                   "\n   ERROR: Unable to read BBS ad file 'LOCKED.AD'.\n",
                                   115));
    EXPECT_EQ(f.dir.read(DATABASE_NAME), database_image({{0x10, 1}}));
}

// A master that is a symbolic link (a database that two boards share) is replaced where
// the link leads, and stays a link; the new file has the old one's mode, owner and
// group, so that a private database never becomes readable to others.
TEST(DatabaseUpdate, TheMasterIsReplacedWhereItsLinkLeadsWithItsPermissions) {
    ScanFixture f;
    f.configure(UPDATE_CONFIGURATION);
    f.dir.make_dir("shared");
    f.dir.write("shared/real.db", database_image({{0x10, 1}}));
    ASSERT_EQ(chmod(f.dir.file("shared/real.db").c_str(), 0640), 0);
    // Only root may give a file to another owner, so owner and group are tested only then; the
    // mode is tested for every user.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(f.dir.file("shared/real.db").c_str(), 65534, 65534), 0);
    }
    // A relative target is resolved from the directory of the link, not from the one where the
    // program runs.
    ASSERT_EQ(symlink("shared/real.db", f.dir.file(DATABASE_NAME).c_str()), 0);
    f.dir.write("ad.txt", AD);

    RunResult r = f.run({"-Fad.txt"});

    EXPECT_EQ(r.code, 0) << r.output;
    struct stat link {
    }, real{};
    // lstat() looks at the link itself, whereas the stat() below looks at the file; a rename over
    // the link would have turned ads.db into an ordinary file.
    ASSERT_EQ(lstat(f.dir.file(DATABASE_NAME).c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link is kept";
    ASSERT_EQ(stat(f.dir.file("shared/real.db").c_str(), &real), 0);
    // The mask removes the file type and leaves the permission bits with setuid, setgid and
    // sticky.
    EXPECT_EQ(real.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(real.st_uid, 65534u);
        EXPECT_EQ(real.st_gid, 65534u);
    }
    EXPECT_EQ(records_in(f.dir.read("shared/real.db")), sorted({{0x10, 1}, fingerprint_of(AD)}));
    // The shared directory needs its own look, as temporaries() sees only the top one. rename()
    // works only within one file system, so the new file has to be written next to the real one
    // and not next to the link.
    EXPECT_EQ(f.names_in("shared"), Names{"real.db"}) << "no temporary is left beside it";
}

// The new master is written beside the old one and renamed over it, so its directory
// must be writable; a master whose place cannot be made at all (no such directory, no
// path) gets the messages of a master that cannot be created.
TEST(DatabaseUpdate, AMasterThatCannotBeWrittenSaysWhy) {
    struct Case {
        const char* name;
        const char* ads_db;
        bool unwritable_directory;
        std::string body;
    } const cases[] = {
        {"a directory that cannot be written", "db/ads.db", true,
         fingerprint_text("AD.TXT", fingerprint_of(AD)) + READING + SORTING + WRITING +
             WRITE_FAILED + "      ERROR: The directory of 'DB/ADS.DB' cannot be written.\n"},
        {"a directory that does not exist", "nosuch/ads.db", false,
         fingerprint_text("AD.TXT", fingerprint_of(AD)) + SORTING + WRITING + WRITE_FAILED},
        {"an empty ADS_DB", "", false,
         fingerprint_text("AD.TXT", fingerprint_of(AD)) + SORTING + WRITING + WRITE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Root may write to a directory whatever its mode, so this case means something only when
        // the program can run without those rights.
        if (c.unwritable_directory && !can_run_unprivileged()) continue;
        ScanFixture f;
        f.configure({std::string("ADS_DB ") + c.ads_db});
        f.dir.make_dir("db");
        // It is made for every case, also for those that name another master, and must never
        // change.
        f.dir.write("db/ads.db", database_image({{0x10, 1}}));
        f.dir.write("ad.txt", AD);
        ASSERT_EQ(chmod(f.dir.path().c_str(), 0755), 0);
        // The database itself is writable to everyone, so in the first case only the mode of its
        // directory can stop the update. That mode is set last, after the file has been created
        // inside.
        ASSERT_EQ(chmod(f.dir.file("db/ads.db").c_str(), 0666), 0);
        ASSERT_EQ(chmod(f.dir.file("db").c_str(), 0555), 0);

        // The program is started directly, not through f.run(), because the first case has to give
        // up its rights beforehand; the others pass an empty function. The configuration must
        // therefore be named here, and the elapsed time taken out of the output before it is
        // compared.
        RunResult r =
            run_program({"-Cnixbill.cfg", "-Fad.txt"}, f.dir.path(), {},
                        c.unwritable_directory ? run_unprivileged : std::function<void()>());

        EXPECT_EQ(r.code, 114);
        EXPECT_EQ(without_elapsed_time(r.output), run_output(c.body, 114));
        EXPECT_EQ(f.dir.read("db/ads.db"), database_image({{0x10, 1}}));
        // A missing directory is reported and not created.
        EXPECT_FALSE(f.dir.exists("nosuch"));
    }
}

// A rewrite killed half-way leaves its temporary beside the master; the next update,
// holding the master, recognises it as a leftover and removes it. Other hidden files
// and the temporaries of another master stay.
TEST(DatabaseUpdate, TheNextUpdateRemovesWhatAKilledOneLeft) {
    ScanFixture f;
    f.configure(UPDATE_CONFIGURATION);
    f.database({{0x10, 1}});
    // Only this name has the whole form of a leftover of ads.db: a dot, the master's name, the
    // mark, two numbers and ".tmp". The next one belongs to other.db, and the last has the right
    // master but no numbers or ending.
    f.dir.write(".ads.db.nixbill-12345-678.tmp", "half a database");
    f.dir.write(".other.db.nixbill-12345-678.tmp", "another master's");
    f.dir.write(".ads.db.nixbill-keep", "not a temporary");
    f.dir.write("ad.txt", AD);

    RunResult r = f.run({"-Fad.txt"});

    EXPECT_EQ(r.code, 0) << r.output;
    // All three names contain ".nixbill-", so the list shows both that just one of them went and
    // that this run left no temporary of its own.
    EXPECT_EQ(temporaries(f), (Names{".ads.db.nixbill-keep", ".other.db.nixbill-12345-678.tmp"}));
}
