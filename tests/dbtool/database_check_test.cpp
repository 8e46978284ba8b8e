// nixbill-db check, and check --repair, on every malformed image that the loader knows
// and on the ones it accepts although nixbill would never write them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scan_fixture.h"

namespace {

using Records = std::vector<Fingerprint>;

// The findings print a record as eight hexadecimal digits and a decimal size, so A reads "0000000A
// 100" there.
const Fingerprint A = {0x0000000Au, 100};
const Fingerprint B = {0x7FFFFFFFu, 5};
// Shares its CRC with B, so only the size can put the two in order. It shows that sorting does not
// stop at the CRC and that records equal in one field are still distinct.
const Fingerprint B_LARGER = {0x7FFFFFFFu, 6};
const Fingerprint C = {0x80000000u, 1};  // above B as an unsigned number, below as a signed one

// One damaged image with both of its outcomes: the lines that check prints, and the file that
// --repair leaves behind.
struct CheckCase {
    const char* name;
    std::string image;
    std::vector<std::string> findings;  // after "x.db: "
    // What --repair leaves: the database of these records, or, when `repairable` is
    // false, the file unchanged.
    bool repairable;
    // Listed in database order, by CRC as an unsigned number and then by size, each record once.
    // It stays empty for an image that cannot be repaired, where the test compares the file with
    // the original image.
    Records repaired;
};

// Gives the complete standard output, so a finding too many, missing or out of turn fails the
// comparison.
std::string lines(const std::vector<std::string>& findings) {
    std::string out;
    for (const std::string& f : findings)
        out += "x.db: " + f + "\n";
    return out;
}

// Both tests below walk this table, so each new row is checked with and without --repair. The
// sizes in the findings follow from a header of 6 bytes, the signature and a two-byte count, and
// records of 8 bytes each. Two records end at byte 22, and 106 bytes of padding bring that to 128.
// In the "trailing bytes" row B is a whole record but not a counted one, so it makes 8 + 3 = 11
// surplus bytes and repair drops it.
const std::vector<CheckCase>& cases() {
    // A place is out of order when a record sorts below the one just before it; equal neighbours
    // are not. In {B_LARGER, B, C, A} records 2 and 4 step down, so the finding names record 2 and
    // counts 2 places. In {A, A, B, A, C, C} only record 4 steps down, while the repeats get lines
    // of their own. A file cut off within the signature or count can be repaired into an empty
    // database; one whose first bytes differ from the signature is left alone.
    static const std::vector<CheckCase> table = {
        {"empty file", "", {"it is empty: no signature AD01, no count"}, true, {}},
        {"another signature",
         database_image({A}, 1, "", "AD02"),
         {"it does not begin with the signature AD01: it is no ads database"},
         false,
         {}},
        {"the signature in lower case",
         database_image({A}, 1, "", "ad01"),
         {"it does not begin with the signature AD01: it is no ads database"},
         false,
         {}},
        {"a text file",
         "Read me first\r\n",
         {"it does not begin with the signature AD01: it is no ads database"},
         false,
         {}},
        {"the signature cut short",
         "AD0",
         {"it ends after 3 bytes, inside its 6-byte header"},
         true,
         {}},
        {"the signature alone",
         "AD01",
         {"it ends after 4 bytes, inside its 6-byte header"},
         true,
         {}},
        {"half a count", "AD01\x01", {"it ends after 5 bytes, inside its 6-byte header"}, true, {}},
        {"a count beyond the length, with part of a record",
         database_image({C, A}, 3, "xyz"),
         {"its count says 3 records, but it holds only 2 whole records and 3 bytes of another",
          "records out of order: record 2 (0000000A 100) follows 80000000 1"},
         true,
         {A, C}},
        {"a count beyond the length, one whole record",
         database_image({A}, 2, ""),
         {"its count says 2 records, but it holds only 1 whole record"},
         true,
         {A}},
        {"trailing bytes",
         database_image({A, B}, 1, "abc"),
         {"11 bytes after its 1 counted record"},
         true,
         {A}},
        // A database sent by XMODEM arrives padded with Ctrl-Z to a block of 128 bytes.
        {"XMODEM padding",
         database_image({A, B}) + std::string(106, '\x1A'),
         {"106 bytes after its 2 counted records"},
         true,
         {A, B}},
        {"out of order, compared as unsigned numbers",
         database_image({C, B}),
         {"records out of order: record 2 (7FFFFFFF 5) follows 80000000 1"},
         true,
         {B, C}},
        {"out of order in several places, sizes after CRCs",
         database_image({B_LARGER, B, C, A}),
         {"records out of order: record 2 (7FFFFFFF 5) follows 7FFFFFFF 6 (2 places in all)"},
         true,
         {A, B, B_LARGER, C}},
        {"records that stand more than once",
         database_image({A, A, B, A, C, C}),
         {"records out of order: record 4 (0000000A 100) follows 7FFFFFFF 5",
          "record 0000000A 100 stands 3 times", "record 80000000 1 stands 2 times"},
         true,
         {A, B, C}},
    };
    return table;
}

TEST(DatabaseCheck, EachFindingIsALineAndTheExitStatusIsOne) {
    for (const CheckCase& c : cases()) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each row keeps one row's file away from the next.
        TempDir dir;
        dir.write("x.db", c.image);
        // The tool runs inside that directory and is given the bare name, so its messages start
        // with "x.db: " whatever the directory is called.
        RunResult r = run_db_tool({"check", "x.db"}, dir.path());
        EXPECT_EQ(r.output, lines(c.findings));
        EXPECT_EQ(r.errors, "");
        // Status 1 means that the check worked and found something; a file that cannot be read
        // gives 2.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(dir.read("x.db"), c.image) << "check alone changes nothing";
    }
}

TEST(DatabaseCheck, RepairWritesTheSortedDistinctRecordsOfADatabaseAndNothingElse) {
    for (const CheckCase& c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("x.db", c.image);
        RunResult r = run_db_tool({"check", "--repair", "x.db"}, dir.path());
        if (c.repairable) {
            // The findings are still printed in full, and the result comes after them. Only a
            // count of exactly 1 takes the singular, so the empty file ends in "repaired: 0
            // records".
            EXPECT_EQ(r.output, lines(c.findings) +
                                    "x.db: repaired: " + std::to_string(c.repaired.size()) +
                                    (c.repaired.size() == 1 ? " record\n" : " records\n"));
            EXPECT_EQ(r.errors, "");
            EXPECT_EQ(r.code, 0);
            // Comparing the whole file covers the signature, the count and the records, and also
            // shows that surplus bytes are gone.
            EXPECT_EQ(dir.read("x.db"), database_image(c.repaired));
            // The repaired file goes through the tool's own check once more, which must find
            // nothing and return 0.
            RunResult again = run_db_tool({"check", "x.db"}, dir.path());
            EXPECT_EQ(again.code, 0) << again.output;
        } else {
            EXPECT_EQ(r.output, lines(c.findings));
            // The refusal goes to standard error, after findings that are the same as without
            // --repair. The status stays 1 and the bytes stay as they were, because a rewrite of a
            // foreign file would leave none of its contents.
            EXPECT_EQ(r.errors,
                      "nixbill-db: x.db: not repaired: it is no ads database, and a rewrite "
                      "would destroy it\n");
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(dir.read("x.db"), c.image);
        }
    }
}

TEST(DatabaseCheck, AWellFormedDatabaseIsSaidSoAndNotRewritten) {
    // No record, one and four: these cover the empty database, the singular in the message, and a
    // sorted list with two records of equal CRC.
    for (const Records& records : {Records{}, Records{A}, Records{A, B, B_LARGER, C}}) {
        TempDir dir;
        dir.write("x.db", database_image(records));
        std::string count =
            std::to_string(records.size()) + (records.size() == 1 ? " record" : " records");
        RunResult r = run_db_tool({"check", "x.db"}, dir.path());
        EXPECT_EQ(r.output, "x.db: " + count + ", well-formed\n");
        EXPECT_EQ(r.code, 0);
        // The file is not replaced: a link to it still names the same file.
        std::filesystem::create_hard_link(dir.file("x.db"), dir.file("same.db"));
        r = run_db_tool({"check", "--repair", "x.db"}, dir.path());
        EXPECT_EQ(r.output, "x.db: " + count + ", well-formed: nothing to repair\n");
        EXPECT_EQ(r.code, 0);
        // Had --repair put a new file in place of x.db, the name same.db would still lead to the
        // old one and this text would not turn up under x.db. The check relies on dir.write
        // overwriting the existing file instead of making another.
        dir.write("same.db", "changed through the link");
        EXPECT_EQ(dir.read("x.db"), "changed through the link");
    }
}

// Status 2 sets a file that could not be read apart from one that was read and found damaged,
// which gives 1. A directory counts as unreadable too, and --repair makes no difference to either.
TEST(DatabaseCheck, AFileThatCannotBeHadIsAnErrorOfItsOwn) {
    TempDir dir;
    dir.make_dir("folder.db");
    for (const char* name : {"missing.db", "folder.db"}) {
        for (const char* option : {"", "--repair"}) {
            std::vector<std::string> args = {"check", name};
            // The empty string stands for "no option" and is not passed on, as it would otherwise
            // become an operand. A real option goes in at index 1, between the command and the
            // name.
            if (*option) args.insert(args.begin() + 1, option);
            RunResult r = run_db_tool(args, dir.path());
            SCOPED_TRACE(std::string(name) + " " + option);
            EXPECT_EQ(r.code, 2);
            EXPECT_EQ(r.output, "");
            // Only the start of the message is pinned: program, file, and then some reason.
            EXPECT_TRUE(r.errors.starts_with("nixbill-db: " + std::string(name) + ": "))
                << r.errors;
        }
    }
}

}  // namespace
