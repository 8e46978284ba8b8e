// What strangers can upload: names that would inject a line into the list file or the
// session log or a control sequence onto the console, and files swapped for another
// file or a symbolic link while the scan examines them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"
#include "session/exit_codes.h"

namespace {

const std::string KEYWORD_AD = dos_lines(
    {"Call the Dragon's Lair BBS!", "SysOp: Fred  Node 2", "14400 baud, open all night."});

std::vector<std::string> configuration() {
    return {"ADS_DB ads.db", "STORAGE_DIR store\\", "LOG_FILE nixbill.log", "CRC_DISP S",
            "KEYWORDS BBS,SysOp,Node,baud,Call"};
}

// Every control byte of the text other than the line ends and the carriage returns
// that start a progress line.
std::string stray_controls(const std::string& text) {
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool progress = c == '\r' && (text.compare(i + 1, 11, "   Checking") == 0 ||
                                      text.compare(i + 1, 11, "   Skipping") == 0);
        if ((c < 0x20 && c != '\n' && !progress) || c == 0x7F) found += std::to_string(c) + " ";
    }
    return found;
}

// In the log, every line ends in CR LF and no other control byte occurs.
std::string stray_log_controls(const std::string& log) {
    std::string found;
    for (std::size_t i = 0; i < log.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(log[i]);
        bool line_end = (c == '\r' && log.compare(i + 1, 1, "\n") == 0) ||
                        (c == '\n' && i > 0 && log[i - 1] == '\r');
        if ((c < 0x20 && !line_end) || c == 0x7F) found += std::to_string(c) + " ";
    }
    return found;
}

struct HostileName {
    const char* what;
    std::string name;   // as the directory holds it
    std::string shown;  // as the console and the log show it
};

const std::vector<HostileName> HOSTILE_NAMES = {
    {"a line feed", "TWO\nLINES.TXT", "TWO?LINES.TXT"},
    {"a carriage return", "CR\rHIDE.TXT", "CR?HIDE.TXT"},
    {"an escape sequence", "EVIL\x1B[2J.TXT", "EVIL?[2J.TXT"},
    {"a bell and a tab", "BEL\a\t.TXT", "BEL??.TXT"},
    {"a delete", "DEL\x7F.TXT", "DEL?.TXT"},
    {"a backspace", "BS\b\b.TXT", "BS??.TXT"},
};

TEST(HostileNames, ControlCharactersAreShownAsQuestionMarksOnTheConsoleAndInTheLog) {
    for (const HostileName& h : HOSTILE_NAMES) {
        SCOPED_TRACE(h.what);
        ScanFixture f;
        f.configure(configuration());
        f.database({});
        f.dir.make_dir("store");
        f.upload(h.name, KEYWORD_AD);

        RunResult r = f.run({"-Pupload\\"});

        std::string padded =
            h.shown + std::string(h.shown.size() < 12 ? 12 - h.shown.size() : 0, ' ');
        std::string detection = "      Keyword set #1 match:  " + h.shown + " stored as BBS_AD.001";
        EXPECT_EQ(r.output, run_output("\r   Checking file 1:  " + padded + "\n" + detection +
                                           "\n\n\n   Total files checked:  1  BBS ads found:  1\n",
                                       0));
        EXPECT_EQ(stray_controls(r.output), "");
        std::string log = f.dir.read("nixbill.log");
        EXPECT_EQ(session_log_body(log),
                  "   Processing 'UPLOAD\\' for BBS ads...\r\n" + detection +
                      "\r\n   Total files checked:  1  BBS ads found:  1\r\n");
        EXPECT_EQ(stray_log_controls(log), "");
        EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
        EXPECT_FALSE(f.dir.exists("upload/" + h.name));
    }
}

TEST(HostileNames, ANameWithAControlCharacterNeverReachesTheListFile) {
    for (const HostileName& h : HOSTILE_NAMES) {
        SCOPED_TRACE(h.what);
        ScanFixture f;
        f.configure(configuration());
        f.database({});
        f.dir.make_dir("store");
        f.upload(h.name, KEYWORD_AD);
        f.upload("ZZ_CLEAN.TXT", KEYWORD_AD);

        RunResult r = f.run({"-Pupload\\", "-Llist.txt"});

        // Not listed, the ad stays where it is, which the code says.
        EXPECT_EQ(r.code, EXIT_AD_IN_PLACE);
        EXPECT_NE(r.output.find("      Keyword set #1 match:  " + h.shown +
                                " stored as BBS_AD.001\n      ERROR: " + h.shown +
                                " cannot be listed; it is kept.\n"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(stray_controls(r.output), "");
        EXPECT_EQ(f.dir.read("list.txt"), "ZZ_CLEAN.TXT\r\n") << "the clean ad alone is listed";
        EXPECT_EQ(f.dir.read("upload/" + h.name), KEYWORD_AD)
            << "a listing scan leaves it untouched";
        EXPECT_EQ(stray_log_controls(f.dir.read("nixbill.log")), "");
    }
}

// A star in a name is no wildcard of the directory search: "*AD" would otherwise
// escape every scan.
TEST(HostileNames, NamesHoldingWildcardCharactersAreExaminedLikeAnyOther) {
    ScanFixture f;
    f.configure(configuration());
    f.database({});
    f.dir.make_dir("store");
    for (const char* name : {"*AD", "**", "A*B?"})
        f.upload(name, KEYWORD_AD);

    RunResult r = f.run({"-Pupload\\"});

    EXPECT_NE(r.output.find("   Total files checked:  3  BBS ads found:  3\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(f.names_in("upload"), std::vector<std::string>{});
    EXPECT_EQ(f.names_in("store").size(), 3u);
}

// A link in the ad's place; another file renamed over it; the ad removed and a new file
// made under its name (which may be given the ad's freed inode number); the ad rewritten
// in place (which keeps its inode).
enum class Swap { SYMLINK, FIFO, OTHER_FILE, RECREATED, REWRITTEN };

TEST(HostileFiles, AFileSwappedDuringItsExaminationIsNeitherFollowedNorDeleted) {
    const std::string other_file = ordinary_text(9, 1000);
    const std::string copy_failed =
        "      ERROR: Unable to store a copy of AD.TXT; the file is kept.\n";
    const std::string changed = "      ERROR: AD.TXT changed during the scan; it is kept.\n";
    // What is no ordinary file by the time it is opened is no candidate, as the listing
    // would have had it: neither counted nor shown.
    const std::string no_candidate = "   Total files checked:  0  BBS ads found:  0\n";
    struct Case {
        const char* name;
        Service service;
        int nth;  // of the calls of that service on the ad
        Swap swap;
        std::size_t ad_size;
        std::string body;  // after the banner
        int code;
        bool stored;  // the ad's copy is in the storage
    } const cases[] = {
        {"a symlink before the examination's open", Service::OPEN, 1, Swap::SYMLINK, 1500,
         no_candidate, 0, false},
        {"a symlink before the examination's open of a large file", Service::OPEN, 1, Swap::SYMLINK,
         5000, no_candidate, 0, false},
        // A fifo put in its place would hold an open that waits for a writer for ever.
        {"a fifo before the examination's open of a large file", Service::OPEN, 1, Swap::FIFO, 5000,
         no_candidate, 0, false},
        {"a symlink before the copy's open", Service::OPEN, 2, Swap::SYMLINK, 1500,
         checking(1, "AD.TXT") + "\n      CRC match:  AD.TXT not stored\n" + copy_failed +
             "\n\n   Total files checked:  1  BBS ads found:  1\n",
         117, false},
        {"another file before the copy's open", Service::OPEN, 2, Swap::OTHER_FILE, 1500,
         checking(1, "AD.TXT") + "\n      CRC match:  AD.TXT not stored\n" + copy_failed +
             "\n\n   Total files checked:  1  BBS ads found:  1\n",
         117, false},
        {"a symlink before the deletion", Service::REMOVE_EXAMINED, 1, Swap::SYMLINK, 1500,
         checking(1, "AD.TXT") + "\n      CRC match:  AD.TXT stored as BBS_AD.001\n" + changed +
             "\n\n   Total files checked:  1  BBS ads found:  1\n",
         117, true},
        {"another file before the deletion", Service::REMOVE_EXAMINED, 1, Swap::OTHER_FILE, 1500,
         checking(1, "AD.TXT") + "\n      CRC match:  AD.TXT stored as BBS_AD.001\n" + changed +
             "\n\n   Total files checked:  1  BBS ads found:  1\n",
         117, true},
        {"a new file under its name before the deletion", Service::REMOVE_EXAMINED, 1,
         Swap::RECREATED, 1500,
         checking(1, "AD.TXT") + "\n      CRC match:  AD.TXT stored as BBS_AD.001\n" + changed +
             "\n\n   Total files checked:  1  BBS ads found:  1\n",
         117, true},
        {"the ad rewritten in place before the deletion", Service::REMOVE_EXAMINED, 1,
         Swap::REWRITTEN, 1500,
         checking(1, "AD.TXT") + "\n      CRC match:  AD.TXT stored as BBS_AD.001\n" + changed +
             "\n\n   Total files checked:  1  BBS ads found:  1\n",
         117, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        std::string ad = ordinary_text(1, c.ad_size);
        f.configure({"ADS_DB ads.db", "STORAGE_DIR store\\", "CRC_DISP S"});
        f.database({fingerprint_of(ad)});
        f.dir.make_dir("store");
        f.upload("AD.TXT", ad);
        // Uploaded a while ago, as ads are: a file written during the scan has a later stamp.
        timespec long_ago[2] = {{981173106, 0}, {981173106, 0}};
        utimensat(AT_FDCWD, f.upload_path("AD.TXT").c_str(), long_ago, 0);
        // Outside the upload directory: what a followed link would expose to the scan.
        f.dir.write("secret.txt", ad);
        std::string ad_path = f.upload_path("AD.TXT");
        std::string secret = f.dir.file("secret.txt");
        FaultPlatform swapping;
        swapping.before(
            c.service, c.nth,
            [&] {
                switch (c.swap) {
                    case Swap::SYMLINK:
                        unlink(ad_path.c_str());
                        symlink(secret.c_str(), ad_path.c_str());
                        break;
                    case Swap::FIFO:
                        unlink(ad_path.c_str());
                        mkfifo(ad_path.c_str(), 0644);
                        break;
                    case Swap::OTHER_FILE:
                        write_file(ad_path + ".new", other_file);
                        std::rename((ad_path + ".new").c_str(), ad_path.c_str());
                        break;
                    case Swap::RECREATED:
                        unlink(ad_path.c_str());
                        write_file(ad_path, other_file);
                        break;
                    case Swap::REWRITTEN:
                        write_file(ad_path, other_file);
                        break;
                }
            },
            named("AD.TXT"));

        RunResult r = f.run_on(swapping, {"-Pupload\\"});

        EXPECT_EQ(r.output, run_output(c.body, c.code));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(f.dir.read("secret.txt"), ad) << "the link's target is never touched";
        EXPECT_TRUE(f.dir.exists("upload/AD.TXT")) << "what was swapped in stays";
        if (c.swap != Swap::SYMLINK && c.swap != Swap::FIFO) {
            EXPECT_EQ(f.dir.read("upload/AD.TXT"), other_file);
        }
        EXPECT_EQ(f.names_in("store"),
                  c.stored ? std::vector<std::string>{"bbs_ad.001"} : std::vector<std::string>{});
        if (c.stored) {
            EXPECT_EQ(f.dir.read("store/bbs_ad.001"), ad) << "the copy is the examined ad";
        }
    }
}

TEST(HostileFiles, AStoredCopyIsNeverWrittenThroughASymlinkInTheStorage) {
    ScanFixture f;
    f.configure({"ADS_DB ads.db", "STORAGE_DIR store\\", "KEYWORDS BBS,SysOp,Node,baud,Call"});
    f.database({});
    f.dir.make_dir("store");
    f.dir.write("store/BBS_AD.001", "earlier copy");
    f.dir.write("victim.txt", "the sysop's own file");
    // The numbering does not see links: the next number, 002, names one.
    ASSERT_EQ(symlink(f.dir.file("victim.txt").c_str(), f.dir.file("store/BBS_AD.002").c_str()), 0);
    f.upload("AD.NFO", KEYWORD_AD);

    RunResult r = f.run({"-Pupload\\"});

    EXPECT_EQ(r.output,
              run_output("\r   Checking file 1:  AD.NFO      \n      Keyword set #1 match:  "
                         "AD.NFO stored as BBS_AD.003\n\n\n   Total files checked:  1  "
                         "BBS ads found:  1\n",
                         0));
    EXPECT_EQ(f.dir.read("victim.txt"), "the sysop's own file");
    EXPECT_EQ(f.dir.read("store/bbs_ad.003"), KEYWORD_AD);
    EXPECT_EQ(f.dir.read("store/BBS_AD.001"), "earlier copy");
    EXPECT_FALSE(f.dir.exists("upload/AD.NFO"));
}

}  // namespace
