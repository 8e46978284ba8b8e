// The report (REPORT_FILE, NIXBILL_REPORT) as a program reads it: one JSON object per
// line, one per file examined and a last one that repeats the totals and the exit code,
// every line of a run carrying its id, and lines of runs that share the file never
// split.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos_path.h"
#include "session/exit_codes.h"
#include "support/fault_platform.h"
#include "support/held_lock.h"
#include "support/scan_fixture.h"

namespace {

using Lines = std::vector<std::string>;

const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
const std::string ORDINARY = "Just a readme.\r\n";
constexpr const char* REPORT = "report.jsonl";

std::string filler(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

std::string q(const std::string& text) {
    return "\"" + text + "\"";
}

std::string crc_of(const std::string& bytes) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(fingerprint_of(bytes).crc));
    return q(hex);
}

// The object of a candidate with the run's id as RUN; the last four are JSON already.
std::string candidate(const std::string& path, const std::string& name, std::size_t size,
                      const std::string& crc, const std::string& verdict,
                      const std::string& match = "null", const std::string& action = "null",
                      const std::string& message = "null") {
    return "{\"run\":\"RUN\",\"path\":" + q(path) + ",\"member\":null,\"name\":" + q(name) +
           ",\"size\":" + std::to_string(size) + ",\"crc32\":" + crc +
           ",\"verdict\":" + q(verdict) + ",\"match\":" + match + ",\"action\":" + action +
           ",\"message\":" + message + "}";
}

std::string run_error(const std::string& path, const std::string& message) {
    return "{\"run\":\"RUN\",\"path\":" + q(path) +
           ",\"member\":null,\"name\":null,\"size\":null,\"crc32\":null,\"verdict\":\"error\","
           "\"match\":null,\"action\":null,\"message\":" +
           q(message) + "}";
}

std::string last(int files, int ads, int code) {
    return "{\"run\":\"RUN\",\"files_checked\":" + std::to_string(files) +
           ",\"ads_found\":" + std::to_string(ads) + ",\"exit_code\":" + std::to_string(code) + "}";
}

const std::regex RUN_FIELD(R"re(^\{"run":"((?:[^"\\]|\\.)*)")re");

// Each run's lines of a report, in order, with its id replaced by RUN; every line must
// be whole: a run's field first, a closing brace last, a line end after it.
std::map<std::string, Lines> runs_of(const std::string& report) {
    std::map<std::string, Lines> runs;
    std::size_t at = 0;
    while (at < report.size()) {
        std::size_t end = report.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "a last line without its line end";
        if (end == std::string::npos) break;
        std::string line = report.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, RUN_FIELD)) << line;
        EXPECT_EQ(line.back(), '}') << line;
        if (m.empty()) continue;
        std::string id = m[1];
        runs[id].push_back("{\"run\":\"RUN\"" + line.substr(m.length(0)));
    }
    return runs;
}

// The lines of the one run that a report holds.
Lines report_lines(const std::string& report) {
    std::map<std::string, Lines> runs = runs_of(report);
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? Lines{} : runs.begin()->second;
}

RunResult run_with(const ScanFixture& f, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> all = {"-Cnixbill.cfg"};
    all.insert(all.end(), args.begin(), args.end());
    return without_elapsed_time(run_program(all, f.dir.path(), env));
}

}  // namespace

// Every verdict of a directory scan, and the last object equal to the totals line.
TEST(Report, EveryFileOfADirectoryScanHasItsObject) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration(
        {"REPORT_FILE report.jsonl", "EXCLUDE FILE_ID.DIZ", "LOG_FILE nixbill.log"}));
    const std::string unread = filler(5000, 'e');
    f.database({fingerprint_of(CRC_AD), {0xFFFFFFFFu, 5000}});
    f.dir.make_dir(STORE_DIR);
    f.upload("a.ad", CRC_AD);
    f.upload("b.nfo", KEYWORD_AD);
    f.upload("c.txt", ORDINARY);
    f.upload("d.dat", filler(4000, 'd'));
    f.upload("e.dat", unread);
    f.upload("file_id.diz", KEYWORD_AD);
    f.upload("huge.bin", filler(33000, 'h'));
    HeldLock held(f.upload_path("e.dat"), LOCK_EX);

    RunResult r = f.run({"-Pupload/"});

    EXPECT_EQ(r.code, EXIT_FILE_UNREADABLE);
    EXPECT_NE(r.output.find("   Total files checked:  7  BBS ads found:  2\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(
        report_lines(f.dir.read(REPORT)),
        (Lines{candidate("upload/a.ad", "A.AD", CRC_AD.size(), crc_of(CRC_AD), "ad",
                         q("fingerprint"), q("deleted")),
               candidate("upload/b.nfo", "B.NFO", KEYWORD_AD.size(), crc_of(KEYWORD_AD), "ad",
                         q("keyword set 1"), q("stored as BBS_AD.001 and deleted")),
               candidate("upload/c.txt", "C.TXT", ORDINARY.size(), crc_of(ORDINARY), "clean"),
               candidate("upload/d.dat", "D.DAT", 4000, "null", "clean"),
               candidate("upload/e.dat", "E.DAT", 5000, "null", "error", "null", "null",
                         q("ERROR: Unable to read E.DAT to examine it; it is kept.")),
               candidate("upload/file_id.diz", "FILE_ID.DIZ", KEYWORD_AD.size(), "null", "skipped"),
               candidate("upload/huge.bin", "HUGE.BIN", 33000, "null", "skipped"),
               last(7, 2, EXIT_FILE_UNREADABLE)}));
    EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)).find('{'), std::string::npos);
}

// What became of each ad: listed, stored and listed, not stored (its copy failed), and
// the last object with the code of list mode or of an ad left in place.
TEST(Report, TheActionSaysWhatBecameOfTheAd) {
    struct Case {
        const char* name;
        const char* storage;
        std::vector<std::string> args;
        int code;
        Lines objects;
    };
    const Case cases[] = {
        {"list mode",
         "STORAGE_DIR store/",
         {"-Pupload/", "-Lads.lst"},
         EXIT_ADS_LISTED,
         {candidate("upload/a.ad", "A.AD", CRC_AD.size(), crc_of(CRC_AD), "ad", q("fingerprint"),
                    q("listed")),
          candidate("upload/b.nfo", "B.NFO", KEYWORD_AD.size(), crc_of(KEYWORD_AD), "ad",
                    q("keyword set 1"), q("stored as BBS_AD.001 and listed")),
          last(2, 2, EXIT_ADS_LISTED)}},
        {"a copy that cannot be made",
         "STORAGE_DIR nosuch/",
         {"-Pupload/"},
         EXIT_AD_IN_PLACE,
         {candidate("upload/a.ad", "A.AD", CRC_AD.size(), crc_of(CRC_AD), "ad", q("fingerprint"),
                    q("deleted")),
          candidate("upload/b.nfo", "B.NFO", KEYWORD_AD.size(), crc_of(KEYWORD_AD), "ad",
                    q("keyword set 1"), q("not stored, kept"),
                    q("ERROR: Unable to store a copy of B.NFO; the file is kept.")),
          last(2, 2, EXIT_AD_IN_PLACE)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure({"ADS_DB ads.db", c.storage, "KEYWORDS BBS,SysOp,Node,baud,Call",
                     "REPORT_FILE report.jsonl"});
        f.database_of({CRC_AD});
        f.dir.make_dir(STORE_DIR);
        f.upload("a.ad", CRC_AD);
        f.upload("b.nfo", KEYWORD_AD);

        RunResult r = f.run(c.args);

        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(report_lines(f.dir.read(REPORT)), c.objects);
    }
}

// Runs append to the file that they share, each line whole; a reader finds each run's
// lines by its id, in the order of its scan, and its last object.
TEST(Report, RunsThatShareTheReportKeepEachLineWholeAndApart) {
    constexpr int FILES = 300;
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"REPORT_FILE report.jsonl"}));
    f.database_of({CRC_AD});
    for (const char* dir : {"one", "two"}) {
        f.dir.make_dir(dir);
        for (int i = 0; i < FILES; ++i)
            f.dir.write(std::string(dir) + "/f" + std::to_string(1000 + i) + ".txt", ORDINARY);
    }

    RunResult one;
    RunResult two;
    std::thread first([&] { one = f.run({"-Pone/"}); });
    std::thread second([&] { two = f.run({"-Ptwo/"}); });
    first.join();
    second.join();

    EXPECT_EQ(one.code, 0);
    EXPECT_EQ(two.code, 0);
    std::map<std::string, Lines> runs = runs_of(f.dir.read(REPORT));
    ASSERT_EQ(runs.size(), 2u);
    std::map<std::string, int> seen;
    for (const auto& [id, lines] : runs) {
        ASSERT_EQ(lines.size(), FILES + 1u) << id;
        std::string dir = lines[0].find("\"path\":\"one/") != std::string::npos ? "one" : "two";
        seen[dir]++;
        for (int i = 0; i < FILES; ++i) {
            std::string name = "f" + std::to_string(1000 + i) + ".txt";
            EXPECT_EQ(lines[static_cast<std::size_t>(i)],
                      candidate(dir + "/" + name, upper_case(name), ORDINARY.size(),
                                crc_of(ORDINARY), "clean"))
                << id;
        }
        EXPECT_EQ(lines.back(), last(FILES, 0, 0));
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"one", 1}, {"two", 1}}));
}

// The id: the start in UTC, the host's name and the process's number; another run,
// another id.
TEST(Report, EachRunHasAnIdOfItsOwn) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"REPORT_FILE report.jsonl"}));
    f.database_of({CRC_AD});
    f.upload("c.txt", ORDINARY);

    ASSERT_EQ(f.run({"-Pupload/"}).code, 0);
    ASSERT_EQ(f.run({"-Pupload/"}).code, 0);

    std::map<std::string, Lines> runs = runs_of(f.dir.read(REPORT));
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& [id, lines] : runs) {
        EXPECT_TRUE(std::regex_match(id, std::regex(R"(20\d{6}T\d{6}Z-.*-[1-9]\d*)"))) << id;
        EXPECT_EQ(lines.size(), 2u) << id;
    }
}

#ifndef _WIN32
// Linux only: names of any bytes. A name is UTF-8 as it stands, or code page 437, and
// quotes, backslashes and control characters are escaped; the name shown has its
// control characters as "?", as on the console.
TEST(Report, NamesOfAnyBytesAreUtf8Json) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"REPORT_FILE report.jsonl"}));
    f.database_of({CRC_AD});
    for (const char* name : {"q\"uote.txt", "back\\slash.txt", "ctl\x01\x1B\x7F.txt",
                             "line\nend.txt", "cp437\x82.txt", "caf\xC3\xA9.txt"})
        f.upload(name, ORDINARY);

    RunResult r = f.run({"-Pupload/"});

    EXPECT_EQ(r.code, 0);
    auto object = [&](const std::string& path, const std::string& name) {
        return candidate(path, name, ORDINARY.size(), crc_of(ORDINARY), "clean");
    };
    EXPECT_EQ(report_lines(f.dir.read(REPORT)),
              (Lines{object("upload/back\\\\slash.txt", "BACK\\\\SLASH.TXT"),
                     object("upload/caf\xC3\xA9.txt", "CAF\xC3\xA9.TXT"),
                     object("upload/cp437\xC3\xA9.txt", "CP437\xC3\xA9.TXT"),
                     object("upload/ctl\\u0001\\u001b\\u007f.txt", "CTL???.TXT"),
                     object("upload/line\\u000aend.txt", "LINE?END.TXT"),
                     object("upload/q\\\"uote.txt", "Q\\\"UOTE.TXT"), last(6, 0, 0)}));
}
#endif

// A report that cannot be opened, or would be one of the run's own files, ends the run
// with 115 before any file is examined, and nothing is written to it; a report that
// could be opened says why the run ended.
TEST(Report, AReportThatCannotBeHadEndsTheRunBeforeAnyFile) {
    struct Case {
        const char* name;
        const char* report_file;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"in a directory that does not exist",
         "nosuch/report.jsonl",
         {"-Pupload/"},
         "ERROR: Unable to open report file 'NOSUCH/REPORT.JSONL'."},
        {"the session log",
         "nixbill.log",
         {"-Pupload/"},
         "ERROR: Unable to open report file 'NIXBILL.LOG'."},
        {"the configuration",
         "nixbill.cfg",
         {"-Pupload/"},
         "ERROR: Unable to open report file 'NIXBILL.CFG'."},
        {"the master database",
         "ads.db",
         {"-Pupload/"},
         "ERROR: Unable to open report file 'ADS.DB'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        std::string report = std::string("REPORT_FILE ") + c.report_file;
        f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log", report}));
        f.database_of({CRC_AD});
        std::string config = f.dir.read(CONFIG_NAME);
        std::string database = f.dir.read(DATABASE_NAME);
        f.upload("a.ad", CRC_AD);

        RunResult r = run_with(f, c.args, {{"NIXBILL_REPORT", "other.jsonl"}});

        EXPECT_EQ(r.code, EXIT_BAD_FILE);
        EXPECT_EQ(r.output, banner() + c.message + "\n" + exit_report(EXIT_BAD_FILE));
        EXPECT_EQ(f.dir.read("upload/a.ad"), CRC_AD);
        EXPECT_EQ(f.dir.read(CONFIG_NAME), config);
        EXPECT_EQ(f.dir.read(DATABASE_NAME), database);
        EXPECT_EQ(session_log_body(f.dir.read(LOG_NAME)), "");
        EXPECT_EQ(report_lines(f.dir.read("other.jsonl")),
                  (Lines{run_error("upload/", c.message), last(0, 0, EXIT_BAD_FILE)}));
    }
}

// -L naming the report is refused as for the run's other files, and the report says so.
TEST(Report, AListFileThatWouldBeTheReportIsRefused) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"REPORT_FILE report.jsonl"}));
    f.database_of({CRC_AD});
    f.upload("a.ad", CRC_AD);

    RunResult r = f.run({"-Pupload/", "-LREPORT.JSONL"});

    EXPECT_EQ(r.code, EXIT_BAD_FILE);
    std::string message = "ERROR: Unable to open BBS ads list file 'REPORT.JSONL'.";
    EXPECT_EQ(r.output, banner() + message + exit_report(EXIT_BAD_FILE));
    EXPECT_EQ(f.dir.read("upload/a.ad"), CRC_AD);
    EXPECT_EQ(report_lines(f.dir.read(REPORT)),
              (Lines{run_error("upload/", message), last(0, 0, EXIT_BAD_FILE)}));
}

// A run that ends before any file is examined writes an object naming what it was to
// scan, with the message the console showed, and the last object with the code.
TEST(Report, ARunThatEndsBeforeAnyFileSaysWhy) {
    struct Case {
        const char* name;
        const char* database;
        std::vector<std::string> args;
        std::string path;
        std::string message;
        int code;
    };
    const Case cases[] = {
        {"no database",
         "ADS_DB missing.db",
         {"-Pupload/"},
         "upload/",
         "ERROR: Unable to open BBS ads database file.",
         EXIT_DATABASE_OPEN_FAILED},
        {"no database, the current directory",
         "ADS_DB missing.db",
         {},
         ".",
         "ERROR: Unable to open BBS ads database file.",
         EXIT_DATABASE_OPEN_FAILED},
        {"no directory",
         "ADS_DB ads.db",
         {"-Pnosuch/"},
         "nosuch/",
         "ERROR: Unable to read directory 'NOSUCH/'.",
         EXIT_DIRECTORY_UNREADABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure({c.database, "REPORT_FILE report.jsonl"});
        f.database_of({CRC_AD});

        RunResult r = f.run(c.args);

        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.output, banner() + c.message + "\n" + exit_report(c.code));
        EXPECT_EQ(report_lines(f.dir.read(REPORT)),
                  (Lines{run_error(c.path, c.message), last(0, 0, c.code)}));
    }
}

// NIXBILL_REPORT adds a report for one run: it gets every line that REPORT_FILE gets;
// naming the same file (in another case) gets each line into it once.
TEST(Report, NixbillReportAddsAFileForOneRun) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"REPORT_FILE report.jsonl"}));
    f.database_of({CRC_AD});
    f.upload("a.ad", CRC_AD);
    f.upload("c.txt", ORDINARY);

    RunResult r = run_with(f, {"-Pupload/", "-Lads.lst"}, {{"NIXBILL_REPORT", "hook.jsonl"}});

    EXPECT_EQ(r.code, EXIT_ADS_LISTED);
    Lines objects = {candidate("upload/a.ad", "A.AD", CRC_AD.size(), crc_of(CRC_AD), "ad",
                               q("fingerprint"), q("listed")),
                     candidate("upload/c.txt", "C.TXT", ORDINARY.size(), crc_of(ORDINARY), "clean"),
                     last(2, 1, EXIT_ADS_LISTED)};
    EXPECT_EQ(report_lines(f.dir.read(REPORT)), objects);
    EXPECT_EQ(f.dir.read("hook.jsonl"), f.dir.read(REPORT));

    RunResult again = run_with(f, {"-Pupload/", "-Lads.lst"}, {{"NIXBILL_REPORT", "REPORT.JSONL"}});

    EXPECT_EQ(again.code, EXIT_ADS_LISTED);
    std::map<std::string, Lines> runs = runs_of(f.dir.read(REPORT));
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& [id, lines] : runs)
        EXPECT_EQ(lines, objects) << id;
}

#ifndef _WIN32
// Linux only: a platform whose faults are aimed at one file. A deletion that fails
// leaves the ad "kept"; a report line that cannot be written whole ends the run with 100,
// as a file not closed whole does, that file gets no more lines, and the last object of
// the other report says 100.
TEST(Report, FailuresOfDisposalAndOfTheReportItself) {
    {
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration({"REPORT_FILE report.jsonl"}));
        f.database_of({CRC_AD});
        f.upload("a.ad", CRC_AD);
        FaultPlatform faults;
        faults.fail(Service::REMOVE_EXAMINED, 1, true);

        RunResult r = f.run_on(faults, {"-Pupload/"});

        EXPECT_EQ(r.code, EXIT_AD_IN_PLACE);
        EXPECT_EQ(report_lines(f.dir.read(REPORT)),
                  (Lines{candidate("upload/a.ad", "A.AD", CRC_AD.size(), crc_of(CRC_AD), "ad",
                                   q("fingerprint"), q("kept"), q("ERROR: Unable to delete A.AD.")),
                         last(1, 1, EXIT_AD_IN_PLACE)}));
    }
    {
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration({"REPORT_FILE report.jsonl"}));
        f.database_of({CRC_AD});
        f.upload("a.ad", CRC_AD);
        f.upload("c.txt", ORDINARY);
        FaultPlatform faults;
        faults.fail(Service::WRITE, 2, false, named(REPORT));

        RunResult r = f.run_on(faults, {"-Pupload/"}, {{"NIXBILL_REPORT", "other.jsonl"}});

        EXPECT_EQ(r.code, EXIT_CLOSE_FAILED);
        EXPECT_NE(r.output.find("\nERROR: Could not close all open files; potential data loss.\n"),
                  std::string::npos)
            << r.output;
        Lines objects = {
            candidate("upload/a.ad", "A.AD", CRC_AD.size(), crc_of(CRC_AD), "ad", q("fingerprint"),
                      q("deleted")),
            candidate("upload/c.txt", "C.TXT", ORDINARY.size(), crc_of(ORDINARY), "clean"),
            last(2, 1, EXIT_CLOSE_FAILED)};
        // The file whose write failed gets no line after it; the other gets every one.
        EXPECT_EQ(report_lines(f.dir.read(REPORT)), Lines{objects[0]});
        EXPECT_EQ(report_lines(f.dir.read("other.jsonl")), objects);
    }
}
#endif
