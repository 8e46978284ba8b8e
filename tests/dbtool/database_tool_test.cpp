// nixbill-db as a sysop uses it: each command's main path and its errors on small
// fixtures, with the exact standard output, standard error, exit status and files.
#ifndef _WIN32
#include <fcntl.h>
#endif
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/file.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "support/held_lock.h"
#include "support/scan_fixture.h"

namespace {

using Records = std::vector<Fingerprint>;

// The texts differ from one another, so each has a fingerprint of its own and a record in the
// output tells which file was read. They must stay above the fingerprints below: constants in one
// source file are initialized from top to bottom.
const std::string NEON = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string STARPORT = "STARPORT BBS - 2 nodes, 14400 baud, call now\r\n";
const std::string ORDER = "DIRLIST registration form\r\n";
const Fingerprint NEON_PRINT = fingerprint_of(NEON);
const Fingerprint STARPORT_PRINT = fingerprint_of(STARPORT);
const Fingerprint ORDER_PRINT = fingerprint_of(ORDER);

// Gives a record the way the program prints it, the CRC-32 as 8 upper-case hexadecimal digits and
// the size in decimal: {0xF, 0} becomes "0000000F 0". The longest result has 19 characters, which
// fits the buffer. The same form is valid as a line to import.
std::string text_of(const Fingerprint& f) {
    char line[32];
    std::snprintf(line, sizeof line, "%08X %u", f.crc, f.size);
    return line;
}

// The records in database order, as every rewrite leaves them.
std::string sorted_database(Records records) {
    // Orders by CRC-32 and then by size, both unsigned, so 7FFFFFFF comes before 80000000 and two
    // records with the same CRC-32 still have a fixed order.
    std::sort(records.begin(), records.end(), [](const Fingerprint& a, const Fingerprint& b) {
        return a.crc != b.crc ? a.crc < b.crc : a.size < b.size;
    });
    // std::unique removes only neighbours that are equal, so this works because the sort above has
    // brought them together.
    records.erase(std::unique(records.begin(), records.end()), records.end());
    return database_image(records);
}

// Runs the program in a fresh directory for every test. Operands such as "ads.db" are relative to
// that directory, which is why the expected messages can show them without a path.
class DatabaseTool : public ::testing::Test {
protected:
    // The input is what the program finds on its standard input; by default it is empty.
    RunResult run(const std::vector<std::string>& args, std::string_view input = {}) const {
        return run_db_tool(args, dir.path(), input);
    }
    // Writes the records just as given, without sorting them or dropping repeats. Tests use this
    // to start from a database that a rewrite would change.
    void database(const std::string& name, const Records& records) const {
        dir.write(name, database_image(records));
    }
    // Ads in a folder of their own, as a sysop keeps them.
    void ad_files() const {
        // ORDER.FRM is written outside this folder, so a wildcard on ads matches two files and
        // leaves it out.
        dir.make_dir("ads");
        dir.write("ads/NEON.AD", NEON);
        dir.write("ads/STARPORT.TXT", STARPORT);
        dir.write("ORDER.FRM", ORDER);
    }

    TempDir dir;
};

TEST_F(DatabaseTool, HelpAndVersionGoToStandardOutputWithStatusZero) {
    // --help wins wherever it stands, even after a command and a database that does not exist. The
    // first list names its type so that the compiler can deduce the element type of the whole
    // range.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"add", "--help"}, {"check", "x.db", "--help"}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.output.starts_with("Usage: nixbill-db COMMAND DATABASE [ARGUMENT...]\n"))
            << r.output;
        EXPECT_NE(r.output.find("  remove DB --record CRC32:SIZE...\n"), std::string::npos);
        EXPECT_EQ(r.errors, "");
    }
    RunResult r = run({"--version"});
    EXPECT_EQ(r.output, std::string("nixbill-db 0.93") + VERSION_SUFFIX_SHOWN + "\n");
    EXPECT_EQ(r.code, 0);
    // The last call in the loop named x.db together with --help, and asking for help must not
    // create it.
    EXPECT_EQ(dir.exists("x.db"), false);
}

TEST_F(DatabaseTool, UsageErrorsSayWhatIsWrongOnStandardErrorWithStatusTwo) {
    // No database named here exists, yet none of the messages is about a missing file, so the
    // arguments are judged before anything is opened. In the remove case --record is a switch
    // without a value of its own, which leaves no record to remove.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no command given"},
        {{"lsit", "x.db"}, "unknown command 'lsit'"},
        {{"-v"}, "unknown option '-v'"},
        {{"list"}, "list: no database given"},
        {{"list", "a.db", "b.db"}, "list: too many operands"},
        {{"list", "--repair", "x.db"}, "list: unknown option '--repair'"},
        {{"check", "-r", "x.db"}, "check: unknown option '-r'"},
        {{"add", "x.db"}, "add: no file or record given"},
        {{"remove", "x.db", "--record"}, "remove: no file or record given"},
        {{"import", "x.db", "a.txt", "b.txt"}, "import: too many operands"},
        {{"export"}, "export: no database given"},
    };
    for (const auto& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.message;
        // Standard output stays empty on a usage error. A script that reads it gets nothing it
        // could take for a result, and the message and the hint both go to standard error.
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.errors, std::string("nixbill-db: ") + c.message +
                                "\nnixbill-db: try 'nixbill-db --help'\n");
    }
    EXPECT_EQ(dir.exists("x.db"), false) << "a usage error touches no file";
}

TEST_F(DatabaseTool, ListShowsEveryCountedRecordInTheFilesOrder) {
    // The list shows the file as it is: out of order, with one record twice. The repeat is counted
    // too, so --count says 4 and not 3. A small CRC-32 is padded to 8 digits.
    Records unsorted = {STARPORT_PRINT, NEON_PRINT, {0x0000000Fu, 0}, NEON_PRINT};
    // Bytes after the counted records are not records, for a scan or for list.
    dir.write("x.db", database_image(unsorted, 4, "trailing bytes"));
    RunResult r = run({"list", "x.db"});
    EXPECT_EQ(r.output, text_of(STARPORT_PRINT) + "\n" + text_of(NEON_PRINT) + "\n0000000F 0\n" +
                            text_of(NEON_PRINT) + "\n");
    EXPECT_EQ(r.code, 0);
    r = run({"list", "--count", "x.db"});
    EXPECT_EQ(r.output, "4\n");
    database("empty.db", {});
    EXPECT_EQ(run({"list", "empty.db"}).output, "");
    // The option may stand before or after the database, and an empty database is a valid one with
    // a count of 0.
    EXPECT_EQ(run({"list", "empty.db", "--count"}).output, "0\n");
}

TEST_F(DatabaseTool, ADatabaseThatAScanWouldRefuseIsNeitherListedNorExported) {
    dir.write("text.db", "not a database");
    // The count in the file says 2 but only one record follows. The records present are not listed
    // either, as the file is refused as a whole.
    dir.write("short.db", database_image({NEON_PRINT}, 2, ""));
    dir.make_dir("folder.db");
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"text.db",
         "is no usable ads database: it does not begin with the signature AD01: it is no ads "
         "database (nixbill-db check tells more)"},
        {"short.db",
         "is no usable ads database: its count says 2 records, but it holds only 1 whole record "
         "(nixbill-db check tells more)"},
        {"missing.db", "cannot be opened: no such file or directory"},
        {"folder.db", "cannot be opened: no such file or directory"},
    };
    // Both commands must refuse with the same words and print nothing, so that an export
    // redirected to a file does not leave part of a database there. A folder is reported like a
    // missing file.
    for (const auto& c : cases) {
        for (const char* command : {"list", "export"}) {
            RunResult r = run({command, c.name});
            EXPECT_EQ(r.code, 2) << command << " " << c.name;
            EXPECT_EQ(r.output, "");
            EXPECT_EQ(r.errors, std::string("nixbill-db: ") + c.name + ": " + c.message + "\n");
        }
    }
}

TEST_F(DatabaseTool, AddRecordsManyFilesInOneRewriteAndSaysWhichWereThere) {
    ad_files();
    // One of the three ads is already recorded. The record FFFFFFF0 has nothing to do with the
    // files and must come through the rewrite unchanged.
    database("ads.db", {STARPORT_PRINT, {0xFFFFFFF0u, 9}});
    RunResult r = run({"add", "ads.db", "ads/NEON.AD", "ads/STARPORT.TXT", "ORDER.FRM"});
    // The lines follow the order of the operands, not that of the database. Two records were there
    // and two are new, which makes 4, and one that was already recorded does not affect the
    // status.
    EXPECT_EQ(r.output, "added " + text_of(NEON_PRINT) + " ads/NEON.AD\n" + "already recorded " +
                            text_of(STARPORT_PRINT) + " ads/STARPORT.TXT\n" + "added " +
                            text_of(ORDER_PRINT) + " ORDER.FRM\n" + "ads.db: 4 records\n");
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("ads.db"),
              sorted_database({STARPORT_PRINT, {0xFFFFFFF0u, 9}, NEON_PRINT, ORDER_PRINT}));
}

// The same file twice, a copy of it under another name, and a name in another case.
// Operands are the host's paths, as a Unix tool takes them: exactly as typed, with no
// drive letter dropped and no case twin taken for a name.
TEST_F(DatabaseTool, AddCountsAFileOnceAndTakesHostPaths) {
    ad_files();
    // A fingerprint comes from a file's contents and not its name, so this copy counts as already
    // recorded.
    dir.write("ads/COPY.AD", NEON);
    RunResult r = run({"add", "new.db", "ads/NEON.AD", "ads/NEON.AD", "ads/COPY.AD"});
    // The second and third operands are compared with what this same run has just added, since the
    // database did not exist before it. Three operands leave one record.
    EXPECT_EQ(r.output, "added " + text_of(NEON_PRINT) + " ads/NEON.AD\n" + "already recorded " +
                            text_of(NEON_PRINT) + " ads/NEON.AD\n" + "already recorded " +
                            text_of(NEON_PRINT) + " ads/COPY.AD\n" + "new.db: 1 record\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("new.db"), database_image({NEON_PRINT})) << "a missing database is made";
#ifndef _WIN32
    // On Linux a colon is an ordinary character in a name. This file holds the STARPORT text, so
    // its record shows that it was the one read.
    dir.write("C:NEON.AD", STARPORT);
    // The name in the wrong case fails and takes the good operand with it: C:NEON.AD is not added
    // either, and new.db keeps its single record, as checked at the end.
    r = run({"add", "new.db", "ads/neon.ad", "C:NEON.AD"});
    EXPECT_EQ(r.errors,
              "nixbill-db: ads/neon.ad: no such file\nnixbill-db: new.db: nothing was "
              "changed\n");
    r = run({"add", "C:new.db", "C:NEON.AD"});
    EXPECT_EQ(r.output, "added " + text_of(STARPORT_PRINT) + " C:NEON.AD\nC:new.db: 1 record\n");
    EXPECT_EQ(dir.read("C:new.db"), database_image({STARPORT_PRINT}));
    // C:new.db was created as a file of its own. Had the C: been dropped, the record would have
    // gone into new.db.
    EXPECT_EQ(dir.read("new.db"), database_image({NEON_PRINT}));
#endif
}

TEST_F(DatabaseTool, AWildcardNamesEveryFileItMatches) {
    ad_files();
    dir.write("ads/.hidden", "a hidden file is never an operand");
    // A backslash works as a separator in a pattern on Linux too, and *.* takes in both ads in the
    // order of their names.
    RunResult r = run({"add", "ads.db", "ads\\*.*"});
#ifdef _WIN32
    const std::string listed = "ads\\";  // Windows shows the separator as typed
#else
    const std::string listed = "ads/";
#endif
    EXPECT_EQ(r.output, "added " + text_of(NEON_PRINT) + " " + listed + "NEON.AD\n" + "added " +
                            text_of(STARPORT_PRINT) + " " + listed + "STARPORT.TXT\n" +
                            "ads.db: 2 records\n");
    EXPECT_EQ(r.code, 0);
    // The pattern is resolved against the files in the folder, not against the database, so the
    // record of NEON.AD goes because that file is still there to be fingerprinted.
    r = run({"remove", "ads.db", "ads/*.AD"});
    EXPECT_EQ(r.output, "removed " + text_of(NEON_PRINT) + " ads/NEON.AD\nads.db: 1 record\n");
    EXPECT_EQ(dir.read("ads.db"), database_image({STARPORT_PRINT}));
}

// Adding a file records what nixbill -F records, byte for byte.
TEST_F(DatabaseTool, AddWritesTheDatabaseThatNixbillWrites) {
    ad_files();
    // Both databases start out of order and with a repeated record. The two programs must
    // therefore agree on sorting and on duplicates as well as on the new record.
    database("ads.db", {{0xFFFFFFF0u, 9}, {0x00000010u, 9}, {0x00000010u, 9}});
    database("tool.db", {{0xFFFFFFF0u, 9}, {0x00000010u, 9}, {0x00000010u, 9}});
    dir.write("nixbill.cfg", "ADS_DB ads.db\r\n");
    // Both programs run in the test's directory, so the relative ADS_DB in the configuration and
    // the operand of the tool lead to files side by side.
    ASSERT_EQ(run_program({"-Cnixbill.cfg", "-Fads/NEON.AD"}, dir.path()).code, 0);
    ASSERT_EQ(run({"add", "tool.db", "ads/NEON.AD"}).code, 0);
    EXPECT_EQ(dir.read("tool.db"), dir.read("ads.db"));
}

#ifndef _WIN32
// Linux only: names that differ only in case are two files there.
TEST_F(DatabaseTool, AddChangesNothingUnlessEveryFileCanBeFingerprinted) {
    ad_files();
    // Two names that differ from the operand Twin.ad only in case. Neither is exactly what was
    // typed, so the tool must report a missing file rather than choose one.
    dir.write("ads/TWIN.AD", "one");
    dir.write("ads/twin.ad", "two");
    dir.write("ads/HELD.AD", "held by another process");
    database("ads.db", {STARPORT_PRINT});
    // The exclusive lock lasts to the end of the test, so HELD.AD is held for the whole run.
    HeldLock held(dir.file("ads/HELD.AD"), LOCK_EX);
    // Only the first of the six operands is usable. The run goes through all of them and reports
    // each failure, so one run shows everything there is to put right. The pattern without a match
    // and the folder count as missing files.
    RunResult r = run({"add", "ads.db", "ads/NEON.AD", "ads/MISSING.AD", "ads/Twin.ad",
                       "ads/HELD.AD", "ads/*.ZIP", "ads"});
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors,
              "nixbill-db: ads/MISSING.AD: no such file\n"
              "nixbill-db: ads/Twin.ad: no such file\n"
              "nixbill-db: ads/HELD.AD: cannot be read whole (another process may hold it), so "
              "it has no fingerprint\n"
              "nixbill-db: ads/*.ZIP: no such file\n"
              "nixbill-db: ads: no such file\n"
              "nixbill-db: ads.db: nothing was changed\n");
    EXPECT_EQ(r.code, 2);
    // NEON.AD could be fingerprinted, but its record is not written: an add takes place as a whole
    // or not at all.
    EXPECT_EQ(dir.read("ads.db"), database_image({STARPORT_PRINT}));
}
#endif

TEST_F(DatabaseTool, AnUpdateOfADatabaseThatIsNoneChangesNothing) {
    ad_files();
    // Three ways to be no database: no signature, a count of 5 with a single record behind it, and
    // a file that ends within the signature.
    const std::string images[] = {"not a database", database_image({NEON_PRINT}, 5, ""), "AD0"};
    for (const std::string& image : images) {
        dir.write("x.db", image);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"add", "x.db", "ORDER.FRM"},
              {"remove", "x.db", "--record", "1:2"},
              {"import", "x.db", "-"}}) {
            // Only import reads this input; for add and remove it makes no difference. A valid
            // record is supplied so that the database is the one thing wrong.
            RunResult r = run(args, "1 2\n");
            EXPECT_EQ(r.code, 2) << args[0];
            EXPECT_EQ(r.output, "");
            EXPECT_EQ(r.errors,
                      "nixbill-db: x.db: is no usable ads database (nixbill-db check tells why); "
                      "nothing was changed\n");
            // The bytes are compared after each command, so a refused update cannot have cut or
            // rewritten the file.
            EXPECT_EQ(dir.read("x.db"), image);
        }
    }
    // An empty file is a database yet to begin, as for nixbill -F.
    dir.write("x.db", "");
    EXPECT_EQ(run({"add", "x.db", "ORDER.FRM"}).code, 0);
    EXPECT_EQ(dir.read("x.db"), database_image({ORDER_PRINT}));
}

TEST_F(DatabaseTool, RemoveTakesTheRecordsOfFilesOutAndReportsThoseThatAreNotThere) {
    ad_files();
    // NEON is in the database twice. Removing it takes out both copies, which is why 4 records
    // less ORDER and NEON leave 1 and not 2.
    database("ads.db", {ORDER_PRINT, NEON_PRINT, STARPORT_PRINT, NEON_PRINT});
    RunResult r = run({"remove", "ads.db", "ORDER.FRM", "ads/NEON.AD"});
    EXPECT_EQ(r.output, "removed " + text_of(ORDER_PRINT) + " ORDER.FRM\n" + "removed " +
                            text_of(NEON_PRINT) + " ads/NEON.AD\n" + "ads.db: 1 record\n");
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("ads.db"), database_image({STARPORT_PRINT}));

    // One not there: the others go all the same, and the status says that one was missing.
    database("ads.db", {ORDER_PRINT, STARPORT_PRINT});
    r = run({"remove", "ads.db", "ads/NEON.AD", "ORDER.FRM"});
    EXPECT_EQ(r.output, "removed " + text_of(ORDER_PRINT) + " ORDER.FRM\n" + "ads.db: 1 record\n");
    EXPECT_EQ(r.errors,
              "nixbill-db: ads.db: no record " + text_of(NEON_PRINT) + " (ads/NEON.AD)\n");
    // Status 1 means that the work was done but a record was missing, as distinct from status 2,
    // where nothing was changed.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(dir.read("ads.db"), database_image({STARPORT_PRINT}));
}

TEST_F(DatabaseTool, RemoveByRecordTakesCrcColonSize) {
    // Two records share a CRC-32 and differ in size, so a removal that compared the CRC-32 alone
    // would take both. The third has the largest value in each field.
    database("ads.db", {{0x0000ABCDu, 10}, {0x0000ABCDu, 11}, {0xFFFFFFFFu, 0xFFFFFFFFu}});
    // The CRC-32 may be typed in either case and without leading zeros: "abcd:10" finds 0000ABCD
    // 10 and leaves 0000ABCD 11 alone.
    RunResult r = run({"remove", "ads.db", "--record", "abcd:10", "FFFFFFFF:4294967295", "1:1"});
    EXPECT_EQ(r.output, "removed 0000ABCD 10\nremoved FFFFFFFF 4294967295\nads.db: 1 record\n");
    EXPECT_EQ(r.errors, "nixbill-db: ads.db: no record 00000001 1\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(dir.read("ads.db"), database_image({{0x0000ABCDu, 11}}));

    // The last record out leaves an empty database, which a scan accepts.
    r = run({"remove", "--record", "ads.db", "ABCD:11"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("ads.db"), database_image({}));

    database("ads.db", {{1, 1}});
    // The second operand is written the way list prints a record, with a blank for the colon, and
    // is refused. The valid 1:1 before it is not removed, since the operands are checked before
    // the database is changed.
    r = run({"remove", "ads.db", "--record", "1:1", "1234ABCD 792"});
    EXPECT_EQ(r.errors,
              "nixbill-db: '1234ABCD 792' is no record: give CRC32:SIZE, such as 1A2B3C4D:1024 "
              "(the CRC-32 in hexadecimal, the size in bytes)\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(dir.read("ads.db"), database_image({{1, 1}})) << "a bad record changes nothing";

    r = run({"remove", "missing.db", "--record", "1:1"});
    EXPECT_EQ(r.errors, "nixbill-db: missing.db: no such file\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_FALSE(dir.exists("missing.db")) << "remove makes no database";
}

// The text form is a text file of the host, with its line ends: CR LF on Windows.
TEST_F(DatabaseTool, ExportAndImportIntoAnEmptyDatabaseGiveTheSameDatabase) {
    // The records lie at the ends of the range and on both sides of 80000000, in unsigned order. A
    // CRC-32 or size handled as a signed number would come out in another order or with a minus
    // sign.
    Records records = {
        {0x00000001u, 0}, {0x7FFFFFFFu, 12}, {0x80000000u, 1}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    database("ads.db", records);
    RunResult exported = run({"export", "ads.db"});
    // The two lines that start with # are comments to import, so an export can be read back as it
    // is and they do not count as records.
    std::string text =
        "# NIXBILL ads database: 4 records\n"
        "# CRC32 SIZE: the CRC-32 of an ad file in hexadecimal, its size in bytes\n"
        "00000001 0\n7FFFFFFF 12\n80000000 1\nFFFFFFFF 4294967295\n";
#ifdef _WIN32
    text = dos_text(text);
#endif
    EXPECT_EQ(exported.output, text);
    EXPECT_EQ(exported.code, 0);

    // From standard input into a database that does not exist yet, and from a file.
    RunResult r = run({"import", "copy.db"}, exported.output);
    // The first number counts the records in the text, the second those the database did not have.
    // Here they are equal, as there was no database before.
    EXPECT_EQ(r.output, "standard input: 4 records, 4 new\ncopy.db: 4 records\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("copy.db"), dir.read("ads.db"));
    dir.write("ads.txt", exported.output);
    database("empty.db", {});
    r = run({"import", "empty.db", "ads.txt"});
    EXPECT_EQ(r.output, "ads.txt: 4 records, 4 new\nempty.db: 4 records\n");
    EXPECT_EQ(dir.read("empty.db"), dir.read("ads.db"));
}

// The system's empty device is no file, but as a text it is an empty one: importing it
// makes an empty database (the way to start one) and leaves an existing one as it was.
TEST_F(DatabaseTool, TheEmptyDeviceImportsAsAnEmptyText) {
#ifdef _WIN32
    // Windows takes the name NUL for the device in any letter case, and even behind a folder or
    // with an extension.
    const std::vector<std::string> devices = {"NUL", "nul", "C:\\any\\Nul.txt"};
#else
    const std::vector<std::string> devices = {"/dev/null"};
#endif
    database("ads.db", {NEON_PRINT});
    // Each device gets a database name of its own, so that each import starts without a file.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(devices[i]);
        std::string name = "new" + std::to_string(i) + ".db";
        RunResult r = run({"import", name, devices[i]});
        EXPECT_EQ(r.output, devices[i] + ": 0 records, 0 new\n" + name + ": 0 records\n");
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(r.code, 0);
        // The length is given because the text holds null characters, at the first of which a
        // plain literal would end. An empty database is 6 bytes long: the signature AD01 and a
        // two-byte count of 0.
        EXPECT_EQ(dir.read(name), std::string("AD01\0\0", 6));
        r = run({"import", "ads.db", devices[i]});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(dir.read("ads.db"), database_image({NEON_PRINT}));
    }
#ifndef _WIN32
    // Only the device itself: on Linux a file may be called NUL like any other.
    dir.write("NUL", text_of(STARPORT_PRINT) + "\n");
    RunResult named = run({"import", "x.db", "NUL"});
    EXPECT_EQ(named.output, "NUL: 1 record, 1 new\nx.db: 1 record\n");
    EXPECT_EQ(dir.read("x.db"), database_image({STARPORT_PRINT}));
#endif
    // A missing text is an error, unlike an empty one, and must not leave an empty database
    // behind.
    RunResult missing = run({"import", "y.db", "missing.txt"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_FALSE(dir.exists("y.db"));
}

#ifndef _WIN32
// A text to import may be any file the host can read from, a pipe behind /dev/stdin or
// /dev/fd/N included, as well as "-".
TEST_F(DatabaseTool, ImportReadsAPipeByItsPath) {
    // Three names for the same standard input. The database stays from one round to the next, and
    // importing the same record again leaves it at a single record.
    for (const char* text : {"-", "/dev/stdin", "/dev/fd/0"}) {
        SCOPED_TRACE(text);
        RunResult r = run({"import", "piped.db", text}, "000000AB 12\n");
        EXPECT_EQ(r.code, 0) << r.errors;
        EXPECT_EQ(dir.read("piped.db"), database_image({{0xAB, 12}}));
    }
}
#endif

TEST_F(DatabaseTool, ImportMergesAsNixbillMergesAndNamesEveryBadLine) {
    database("ads.db", {NEON_PRINT});
    // Comments, an empty line, a comment after a record and CR LF line ends are all passed over.
    // STARPORT stands in the text twice and NEON once, hence 3 records; NEON is known and the
    // repeat adds nothing, hence 1 new.
    std::string text = "# from a friend\r\n" + text_of(STARPORT_PRINT) + "\r\n" +
                       text_of(NEON_PRINT) + "   # we have this one\r\n\r\n" +
                       text_of(STARPORT_PRINT) + "\r\n";
    RunResult r = run({"import", "ads.db", "-"}, text);
    EXPECT_EQ(r.output, "standard input: 3 records, 1 new\nads.db: 2 records\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read("ads.db"), sorted_database({NEON_PRINT, STARPORT_PRINT}));

    dir.write("bad.txt", "1 2\n1234ABCD\nzz 3\n4 5\n1 99999999999\n");
    r = run({"import", "ads.db", "bad.txt"});
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors,
              "nixbill-db: bad.txt:2: the size is missing after the CRC-32\n"
              "nixbill-db: bad.txt:3: the CRC-32 is not 1 to 8 hexadecimal digits\n"
              "nixbill-db: bad.txt:5: the size is not a decimal number of bytes up to "
              "4294967295\n"
              "nixbill-db: ads.db: nothing was imported\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(dir.read("ads.db"), sorted_database({NEON_PRINT, STARPORT_PRINT}));

    std::string many;
    // Of 13 bad lines the first ten are named and the rest are summed up as "3 more", so a wrong
    // file does not flood the screen.
    for (int i = 0; i < 13; ++i)
        many += "zzz\n";
    r = run({"import", "ads.db"}, many);
    EXPECT_TRUE(
        r.errors.ends_with("nixbill-db: standard input:10: the CRC-32 is not 1 to 8 "
                           "hexadecimal digits\n"
                           "nixbill-db: standard input: 3 more bad lines\n"
                           "nixbill-db: ads.db: nothing was imported\n"))
        << r.errors;

    r = run({"import", "ads.db", "missing.txt"});
    EXPECT_EQ(r.errors, "nixbill-db: missing.txt: cannot be opened: no such file or directory\n");
    EXPECT_EQ(r.code, 2);
}

// A database never grows past the 65,535 records that its count can say; only the
// distinct records count.
TEST_F(DatabaseTool, NoUpdateTakesADatabasePast65535Records) {
    Records full;
    // The size i differs in every record, so all 65535 are distinct. The largest CRC-32 is 65534 *
    // 7919 = 518963746, which does not overflow 32 bits, so the records are in database order as
    // well.
    for (std::uint32_t i = 0; i < 65535; ++i)
        full.push_back({i * 7919u, i});
    database("full.db", full);
    std::string before = dir.read("full.db");
    ad_files();
    RunResult r = run({"add", "full.db", "ORDER.FRM"});
    EXPECT_EQ(r.errors,
              "nixbill-db: full.db: would hold 65536 records, more than the 65535 a database "
              "can; nothing was changed\n");
    EXPECT_EQ(r.code, 2);
    // The record 1 1 is new to this database, as the one with size 1 has the CRC-32 7919. It would
    // be the 65536th.
    r = run({"import", "full.db"}, "1 1\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(dir.read("full.db"), before);
    // Both records are already there, so the merged database still has 65535 and the import
    // succeeds. Adding up the two counts without removing repeats would refuse it.
    r = run({"import", "full.db"}, text_of(full[5]) + "\n" + text_of(full[7]) + "\n");
    EXPECT_EQ(r.output, "standard input: 2 records, 0 new\nfull.db: 65535 records\n");
    EXPECT_EQ(r.code, 0);
}

TEST_F(DatabaseTool, ADatabaseHeldByAnotherProcessIsReadSharedAndChangedByNoOne) {
    ad_files();
    database("ads.db", {NEON_PRINT});
    std::string before = dir.read("ads.db");
    {
        // A scan loading the database: readers share it, an update must wait.
        HeldLock scan(dir.file("ads.db"), LOCK_SH);
        // list and check only read, so they get along with the shared lock. add needs the database
        // to itself and gives up at once instead of waiting.
        EXPECT_EQ(run({"list", "ads.db"}).code, 0);
        EXPECT_EQ(run({"check", "ads.db"}).code, 0);
        RunResult r = run({"add", "ads.db", "ORDER.FRM"});
        EXPECT_EQ(r.errors,
                  "nixbill-db: ads.db: held by another process (a scan or an update); try again\n");
        EXPECT_EQ(r.code, 2);
    }
    {
        // An update replacing it: no one reads it meanwhile.
        HeldLock update(dir.file("ads.db"), LOCK_EX);
        // An exclusive lock shuts readers out as well. The message speaks of another process, so
        // it is not mistaken for a missing or damaged file.
        RunResult r = run({"list", "ads.db"});
        EXPECT_EQ(r.errors, "nixbill-db: ads.db: cannot be opened: another process holds it\n");
        EXPECT_EQ(r.code, 2);
        // Each command that changes a database is tried in turn, check --repair among them. Import
        // has a valid record to read, so the lock is the one thing that stops it.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"check", "--repair", "ads.db"},
              {"remove", "ads.db", "--record", "1:1"},
              {"import", "ads.db"}}) {
            EXPECT_EQ(run(args, "1 1\n").code, 2) << args[0];
        }
    }
    EXPECT_EQ(dir.read("ads.db"), before);
}

// Names that a wildcard finds in an upload are shown, never obeyed by the terminal.
#ifndef _WIN32
// Linux only: Windows names cannot hold control characters.
TEST_F(DatabaseTool, ControlCharactersInNamesAreShownAsQuestionMarks) {
    dir.make_dir("in");
    // The name holds an escape character, which starts a terminal command to clear the screen, and
    // a line feed, which could pass for the start of another message. Each is shown as one
    // question mark and the rest of the name stays.
    dir.write("in/\x1b[2Jevil\nname.ad", NEON);
    RunResult r = run({"add", "ads.db", "in/*.*"});
    EXPECT_EQ(r.output,
              "added " + text_of(NEON_PRINT) + " in/?[2Jevil?name.ad\nads.db: 1 record\n");
    // The replacement affects only what is shown. The pattern still carries the real escape
    // character, and the file is found under its real name.
    r = run({"remove", "ads.db", "in/\x1b*"});
    EXPECT_EQ(r.output,
              "removed " + text_of(NEON_PRINT) + " in/?[2Jevil?name.ad\nads.db: 0 records\n");
    r = run({"list", "in/\x1b"});
    EXPECT_EQ(r.errors, "nixbill-db: in/?: cannot be opened: no such file or directory\n");
}
#endif

// A list or an export that did not reach its reader whole must not pass for one.
#ifndef _WIN32
// Linux only: /dev/full as standard output, in a forked child.
TEST_F(DatabaseTool, AResultThatCannotBeWrittenIsAFailure) {
    database("ads.db", {NEON_PRINT});
    for (const char* command : {"list", "export"}) {
        // The child makes /dev/full its standard output, where every write fails for lack of
        // space, and then becomes the program. If a step of this setup fails it leaves with 126,
        // which cannot be confused with the expected 2. _exit ends the child without running the
        // exit handlers it inherited from the test process.
        RunResult r = run_db_tool_in_child([&] {
            int full = open("/dev/full", O_WRONLY);
            if (full < 0 || dup2(full, STDOUT_FILENO) < 0 || chdir(dir.path().c_str()) != 0)
                _exit(126);
            exec_program(NIXBILL_DB_PROGRAM, {command, "ads.db"}, {});
        });
        // The list is short and may sit in a buffer until the end, so the failure may not show
        // before the output is flushed. The status has to take that last step into account.
        EXPECT_EQ(r.code, 2) << command;
        EXPECT_EQ(r.errors, "nixbill-db: standard output cannot be written\n");
    }
}
#endif

}  // namespace
