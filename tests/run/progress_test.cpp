// NIXBILL_PROGRESS=terminal keeps the progress lines off a standard output that is no
// terminal: what a program reads from a pipe is then the detection and error lines and
// the totals, each a line of its own, the lines that the session log holds. Unset (or
// any other value), and on a terminal, the console is as it always was.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "session/exit_codes.h"
#include "support/fault_platform.h"
#include "support/held_lock.h"
#include "support/scan_fixture.h"

namespace {

const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
const std::string ORDINARY = "Just a readme.\r\n";

// An ad by fingerprint, one by keyword set whose copy cannot be stored, a file too large
// to examine, a clean one and one that a record could match and that another process
// holds.
void arrange(const ScanFixture& f) {
    f.configure({"ADS_DB ads.db", "STORAGE_DIR nosuch/", "KEYWORDS BBS,SysOp,Node,baud,Call",
                 "LOG_FILE nixbill.log"});
    f.database({fingerprint_of(CRC_AD), {0xFFFFFFFFu, 5000}});
    f.upload("a.ad", CRC_AD);
    f.upload("b.nfo", KEYWORD_AD);
    f.upload("big.bin", std::string(40000, 'x'));
    f.upload("c.txt", ORDINARY);
    f.upload("e.dat", std::string(5000, 'e'));
}

const std::string LINES =
    "      CRC match:  A.AD deleted\n"
    "      Keyword set #1 match:  B.NFO not stored\n"
    "      ERROR: Unable to store a copy of B.NFO; the file is kept.\n"
    "      ERROR: Unable to read E.DAT to examine it; it is kept.\n"
    "   Total files checked:  5  BBS ads found:  2\n";

const std::string WITH_PROGRESS =
    checking(1, "A.AD") + crc_detection("A.AD", "deleted") + checking(2, "B.NFO") +
    keyword_detection(1, "B.NFO", "not stored") +
    "      ERROR: Unable to store a copy of B.NFO; the file is kept.\n" + checking(3, "BIG.BIN") +
    skipping(3, "BIG.BIN") + checking(4, "C.TXT") + checking(5, "E.DAT") + "\n" +
    unreadable_line("E.DAT") + totals(5, 2);

#ifndef _WIN32
// A platform whose standard output is a terminal, though the test reads it from a pipe.
class TerminalPlatform final : public FaultPlatform {
public:
    bool console_is_terminal() override { return true; }
};
#endif

}  // namespace

TEST(Progress, OffWhereAskedAndStandardOutputIsNoTerminal) {
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::string body;
    } cases[] = {
        {"terminal, on a pipe", {{"NIXBILL_PROGRESS", "terminal"}}, LINES},
        {"unset", {}, WITH_PROGRESS},
        {"another value", {{"NIXBILL_PROGRESS", "always"}}, WITH_PROGRESS},
        {"empty", {{"NIXBILL_PROGRESS", ""}}, WITH_PROGRESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        arrange(f);
        HeldLock held(f.upload_path("e.dat"), LOCK_EX);

        RunResult r =
            without_elapsed_time(run_program({"-Cnixbill.cfg", "-Pupload/"}, f.dir.path(), c.env));

        EXPECT_EQ(r.code, EXIT_AD_IN_PLACE);
        EXPECT_EQ(r.output, run_output(c.body, EXIT_AD_IN_PLACE));
        EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)),
                  "   Processing 'UPLOAD/' for BBS ads...\r\n" + dos_text(LINES));
    }
}

TEST(Progress, WithoutProgressAnEmptyScanIsItsTotalsAndARefusalItsLine) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database({});
    f.dir.make_dir(UPLOAD_DIR);
    std::map<std::string, std::string> env = {{"NIXBILL_PROGRESS", "terminal"}};

    RunResult empty =
        without_elapsed_time(run_program({"-Cnixbill.cfg", "-Pupload/"}, f.dir.path(), env));
    RunResult missing =
        without_elapsed_time(run_program({"-Cnixbill.cfg", "-Pnosuch/"}, f.dir.path(), env));

    EXPECT_EQ(empty.output, run_output("   Total files checked:  0  BBS ads found:  0\n", 0));
    EXPECT_EQ(missing.output, run_output("ERROR: Unable to read directory 'NOSUCH/'.\n",
                                         EXIT_DIRECTORY_UNREADABLE));
}

#ifndef _WIN32
// Linux only: a platform swapped in, in a forked child.
TEST(Progress, ATerminalKeepsItsProgressLines) {
    ScanFixture f;
    arrange(f);
    HeldLock held(f.upload_path("e.dat"), LOCK_EX);
    TerminalPlatform terminal;

    RunResult r = f.run_on(terminal, {"-Pupload/"}, {{"NIXBILL_PROGRESS", "terminal"}});

    EXPECT_EQ(r.code, EXIT_AD_IN_PLACE);
    EXPECT_EQ(r.output, run_output(WITH_PROGRESS, EXIT_AD_IN_PLACE));
}
#endif
