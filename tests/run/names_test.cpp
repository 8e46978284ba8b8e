// Names beyond ASCII where each place shows them: the console in its own character set
// (code page 437 in the C locale, UTF-8 in a UTF-8 one and on Windows without a console),
// the session log and the list file in code page 437. A character that code page 437
// lacks is "?" on the console and in the log, and a name that holds one is not listed,
// since whoever acts on the list could not find the file by it. A configuration's path
// that is no UTF-8 is code page 437, a DOS editor's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scan_fixture.h"

namespace {

const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";

// The console's character set in the runs below: the C locale's on Linux, UTF-8 on
// Windows, whose tests start the program without a console.
#ifdef _WIN32
constexpr bool CONSOLE_IS_UTF8 = true;
#else
constexpr bool CONSOLE_IS_UTF8 = false;
#endif

// A name as each place shows it.
struct Shown {
    std::string cp437;
    std::string utf8;
    const std::string& console(bool utf8_console) const { return utf8_console ? utf8 : cp437; }
};

RunResult run_in(const ScanFixture& f, const std::vector<std::string>& args, bool utf8_locale) {
    std::vector<std::string> all = {"-Cnixbill.cfg"};
    all.insert(all.end(), args.begin(), args.end());
    std::map<std::string, std::string> env;
    if (utf8_locale) env["LC_ALL"] = "C.UTF-8";
    return without_elapsed_time(run_program(all, f.dir.path(), env));
}

}  // namespace

#ifndef _WIN32
namespace {

// The start and end of a run's output on a console in UTF-8 or in code page 437.
std::string banner_in(bool utf8) {
    std::string text = banner();
    return utf8 ? text.replace(text.find("0.93") + 4, std::string(VERSION_SUFFIX_SHOWN).size(),
                               "\u00DF")
                : text;
}

std::string exit_report_in(bool utf8, int code) {
    std::string text = exit_report(code);
    return utf8 ? text.replace(text.find("0.93") + 4, std::string(VERSION_SUFFIX_SHOWN).size(),
                               "\u00DF")
                : text;
}

// The progress line of the first file, its name padded to 12 characters (not bytes).
std::string checking_first(const std::string& shown, std::size_t characters) {
    return "\r   Checking file 1:  " + shown + std::string(12 - characters, ' ');
}

}  // namespace

// Linux only: a Linux name is its own name upper-cased; Windows shows the short name
// that the volume made (windows_scan_test.cpp).
TEST(NamesBeyondAscii, AreShownLoggedAndListedInTheCharacterSetOfEachPlace) {
    struct Case {
        const char* what;
        std::string on_disk;
        Shown shown;
        std::size_t characters;
        bool listed;
    };
    const Case cases[] = {
        {"a UTF-8 name within code page 437",
         "dr\u00E4con.nfo",
         {"DR\x84"
          "CON.NFO",
          "DR\u00E4CON.NFO"},
         10,
         true},
        {"a character that code page 437 lacks",
         "ad\u20AC.nfo",
         {"AD?.NFO", "AD\u20AC.NFO"},
         7,
         false},
        // Such a name is listed as the bytes it is, and so found by whoever reads the list.
        {"a name in code page 437's bytes",
         "dr\x84"
         "con.nfo",
         {"DR\x84"
          "CON.NFO",
          "DR\u00E4CON.NFO"},
         10,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
        f.database_of({CRC_AD});
        f.upload(c.on_disk, CRC_AD);
        int code = c.listed ? 1 : 117;
        for (bool utf8 : {false, true}) {
            SCOPED_TRACE(utf8 ? "UTF-8 console" : "code page 437 console");
            const std::string& shown = c.shown.console(utf8);
            RunResult r = run_in(f, {"-Pupload/", "-Lads.lst"}, utf8);
            std::string error =
                c.listed ? "" : "      ERROR: " + shown + " cannot be listed; it is kept.\n";
            EXPECT_EQ(r.output, banner_in(utf8) + checking_first(shown, c.characters) +
                                    crc_detection(shown, "deleted") + error + totals(1, 1) +
                                    exit_report_in(utf8, code));
            EXPECT_EQ(r.code, code);
            EXPECT_EQ(f.dir.read("ads.lst"), c.listed ? c.shown.cp437 + "\r\n" : "");
        }
        std::string log = session_log_body(f.dir.read(LOG_NAME));
        std::string error =
            c.listed ? "" : "      ERROR: " + c.shown.cp437 + " cannot be listed; it is kept.\r\n";
        EXPECT_NE(log.find("      CRC match:  " + c.shown.cp437 + " deleted\r\n" + error +
                           "   Total files checked:  1  BBS ads found:  1\r\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(f.names_in(UPLOAD_DIR), std::vector<std::string>{c.on_disk}) << "listed only";

        RunResult deleted = run_in(f, {"-Pupload/"}, false);
        EXPECT_EQ(deleted.code, 0) << deleted.output;
        EXPECT_EQ(f.names_in(UPLOAD_DIR), std::vector<std::string>{});
    }
}
#endif

// -F and nixbill-db take such a name from the command line as it was typed (on Windows
// from the wide command line) and show it as the console and the log show names.
TEST(NamesBeyondAscii, AnAdFileAddedByItsName) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
    f.database({});
    f.upload("dr\u00E4con.nfo", CRC_AD);
    f.upload("ad\u20AC.nfo", KEYWORD_AD);
    const Shown path = {
        "UPLOAD/DR\x84"
        "CON.NFO",
        "UPLOAD/DR\u00E4CON.NFO"};
    const Shown lacking = {"UPLOAD/AD?.NFO", "UPLOAD/AD\u20AC.NFO"};

    RunResult r = run_in(f, {"-Fupload/dr\u00E4con.nfo"}, false);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(
        r.output.find("   Processing BBS ad file '" + path.console(CONSOLE_IS_UTF8) + "'...\n"),
        std::string::npos)
        << r.output;
    r = run_in(f, {"-Fupload/ad\u20AC.nfo"}, false);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(
        r.output.find("   Processing BBS ad file '" + lacking.console(CONSOLE_IS_UTF8) + "'...\n"),
        std::string::npos)
        << r.output;
    EXPECT_EQ(records_in(f.dir.read(DATABASE_NAME)).size(), 2u);
    std::string log = f.dir.read(LOG_NAME);
    EXPECT_NE(log.find("   Adding '" + path.cp437 + "' to BBS ads database...\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("   Adding '" + lacking.cp437 + "' to BBS ads database...\r\n"),
              std::string::npos);

    RunResult tool = run_db_tool({"add", "t.db", "upload/dr\u00E4con.nfo"}, f.dir.path());
    Fingerprint print = fingerprint_of(CRC_AD);
    char record[32];
    std::snprintf(record, sizeof record, "%08X %u", print.crc, print.size);
    const Shown tool_path = {
        "upload/dr\x84"
        "con.nfo",
        "upload/dr\u00E4con.nfo"};
    EXPECT_EQ(tool.output, "added " + std::string(record) + " " +
                               tool_path.console(CONSOLE_IS_UTF8) + "\nt.db: 1 record\n");
    EXPECT_EQ(tool.errors, "");
    EXPECT_EQ(tool.code, 0);
}

// The issue of a configuration written by a DOS editor: its STORAGE_DIR in code page 437
// names the same directory as the same path in UTF-8, and the copies go there.
TEST(NamesBeyondAscii, AConfigurationPathInCodePage437) {
    for (const std::string& storage : {std::string("\x81"
                                                   "ber\\"),
                                       std::string("\u00FCber\\")}) {
        ScanFixture f;
        f.configure({"ADS_DB ads.db", "STORAGE_DIR " + storage,
                     "LOG_FILE \x84"
                     "ds.log",
                     "CRC_DISP store"});
        f.database_of({CRC_AD});
        f.dir.make_dir("\u00FCber");
        f.upload("neon.ad", CRC_AD);

        RunResult r = f.run({"-Pupload\\"});

        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(f.dir.read("\u00FCber/bbs_ad.001"), CRC_AD);
        EXPECT_EQ(f.names_in(UPLOAD_DIR), std::vector<std::string>{});
        EXPECT_TRUE(f.dir.exists("\u00E4ds.log")) << "the log, created in lower case";
    }
}
