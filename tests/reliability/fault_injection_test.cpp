// Every operation, run once for every call of every platform service that can fail,
// with that call failing (and, in a second round, every later call of the service as
// well), until a run no longer reaches the fault. After each run, whatever the fault:
// no ad is lost, no stored copy is overwritten, a file of the allow database is never
// taken for an ad, the master is the old database or the new one, an archive is the old
// one or the one without its ads, the report's lines are whole and say what became of
// each ad, and the exit code is a success or the code that belongs to the failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"
#include "session/exit_codes.h"
#include "support/zip_archive.h"

namespace {

enum class OperationKind {
    SCAN,
    LIST_SCAN,
    REPORT_SCAN,
    ADD,
    ADD_NEW_MASTER,
    MERGE,
    ARCHIVE,
    LIST_ARCHIVE
};

struct Operation {
    const char* name;
    OperationKind kind;
    std::vector<std::string> args;
};

const std::vector<Operation> OPERATIONS = {
    {"scan storing and deleting", OperationKind::SCAN, {"-Pupload\\"}},
    {"scan with list file", OperationKind::LIST_SCAN, {"-Pupload\\", "-Llist.txt"}},
    {"scan with a report", OperationKind::REPORT_SCAN, {"-Pupload\\"}},
    {"add", OperationKind::ADD, {"-Fnewad.txt"}},
    {"add to a new master", OperationKind::ADD_NEW_MASTER, {"-Fnewad.txt"}},
    {"merge", OperationKind::MERGE, {"-Mother.db"}},
    {"archive cleaned", OperationKind::ARCHIVE, {"-AINCOMING.ZIP"}},
    {"archive listed", OperationKind::LIST_ARCHIVE, {"-AINCOMING.ZIP", "-Llist.txt"}},
};

bool lists(OperationKind op) {
    return op == OperationKind::LIST_SCAN || op == OperationKind::LIST_ARCHIVE;
}

// The file a failed call concerned, told by its path.
enum class FileKind {
    CONFIG,
    LOG,
    MASTER,
    OPERAND,
    UPLOAD,
    STORE,
    LIST,
    ALLOW,
    ARCHIVE,
    REPORT,
    UNKNOWN
};

FileKind kind_of(std::string path) {
    for (char& c : path)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (path.find("nixbill.cfg") != std::string::npos) return FileKind::CONFIG;
    if (path.find("nixbill.log") != std::string::npos) return FileKind::LOG;
    // The archive and the new one written beside it.
    if (path.find("incoming.zip") != std::string::npos) return FileKind::ARCHIVE;
    if (path.find("ads.db") != std::string::npos || path.find(".nixbill-") != std::string::npos)
        return FileKind::MASTER;
    if (path.find("newad") != std::string::npos || path.find("other.db") != std::string::npos)
        return FileKind::OPERAND;
    if (path.find("upload") != std::string::npos) return FileKind::UPLOAD;
    if (path.find("store") != std::string::npos) return FileKind::STORE;
    if (path.find("list.txt") != std::string::npos) return FileKind::LIST;
    if (path.find("good.db") != std::string::npos) return FileKind::ALLOW;
    if (path.find("report.jsonl") != std::string::npos) return FileKind::REPORT;
    return FileKind::UNKNOWN;
}

const char* kind_name(FileKind k) {
    static const char* const names[] = {"config", "log",   "master",  "operand", "upload", "store",
                                        "list",   "allow", "archive", "report",  "unknown"};
    return names[static_cast<int>(k)];
}

// The fixture's files.
const std::string CRC_AD = ordinary_text(1, 1500);  // recorded in the master
const std::string KEYWORD_AD = dos_lines(
    {"Call the Dragon's Lair BBS!", "SysOp: Fred  Node 2", "14400 baud, open all night."});
const std::string PLAIN = ordinary_text(2, 900);
// Holds keyword set 1 too, but the allow database knows it.
const std::string GOOD = KEYWORD_AD + "Our own door game's notes.\r\n";
const std::string ALLOW_DB = database_image({fingerprint_of(GOOD)});
const std::string BIG = ordinary_text(3, 40000);
const std::string NEW_AD = ordinary_text(4, 2222);
const std::string OLD_COPY = "an older stored copy\r\n";
const std::vector<Fingerprint> MASTER_RECORDS = {
    fingerprint_of(CRC_AD), {0x80000000u, 10}, {0x00000001u, 20}, {0x00000001u, 20}};
const std::vector<Fingerprint> OTHER_RECORDS = {
    {0x00000001u, 20}, {0x12345678u, 30}, {0xFFFFFFFFu, 40}, {0x12345678u, 30}};
// A count that disagrees with the records, and a partial record after them.
const std::string OTHER_DB = database_image(OTHER_RECORDS, 1, "XYZ");
constexpr std::int64_t AD_STAMP = 981173106;  // 3 February 2001

using Ads = std::vector<std::pair<std::string, const std::string*>>;
const Ads ADS = {{"CRCAD.TXT", &CRC_AD}, {"KEYAD.TXT", &KEYWORD_AD}};
// The same ads as members of an upload archive, by the paths that the scan shows, and
// as the archive holds them.
const Ads ARCHIVE_ADS = {{"CRCAD.TXT", &CRC_AD}, {"SUB/KEYAD.TXT", &KEYWORD_AD}};
const std::map<std::string, std::string> MEMBER_PATHS = {{"CRCAD.TXT", "CRCAD.TXT"},
                                                         {"SUB/KEYAD.TXT", "sub/KEYAD.TXT"}};
const std::vector<std::string> KEPT_MEMBERS = {"PLAIN.TXT", "sub/", "BIG.BIN"};

void set_stamp(const std::string& path) {
    timespec times[2] = {{AD_STAMP, 0}, {AD_STAMP, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::int64_t modified_time(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// The upload archive of the archive operations, made once by zip.
const std::string& incoming_archive() {
    static const std::string image = [] {
        TempDir dir;
        return make_zip(dir.path(), "INCOMING.ZIP",
                        {{"PLAIN.TXT", PLAIN},
                         {"CRCAD.TXT", CRC_AD, AD_STAMP},
                         {"sub/", ""},
                         {"sub/KEYAD.TXT", KEYWORD_AD, AD_STAMP},
                         {"BIG.BIN", BIG}});
    }();
    return image;
}

const std::vector<RawMember>& raw_members_of_incoming() {
    static const std::vector<RawMember> members = [] {
        TempDir dir;
        dir.write("INCOMING.ZIP", incoming_archive());
        return raw_members(dir.file("INCOMING.ZIP"));
    }();
    return members;
}

void build(const ScanFixture& f, OperationKind kind) {
    f.configure({"LOG_FILE nixbill.log", "ADS_DB ads.db", "ALLOW_DB good.db", "STORAGE_DIR store\\",
                 "CRC_DISP S", "KEYWORD_DISP S", "KEYWORDS BBS,SysOp,Node,baud,Call",
                 kind == OperationKind::REPORT_SCAN ? "REPORT_FILE report.jsonl" : ""});
    f.dir.write("good.db", ALLOW_DB);
    f.upload("GOOD.TXT", GOOD);
    if (kind != OperationKind::ADD_NEW_MASTER) f.database(MASTER_RECORDS);
    f.dir.make_dir("store");
    f.dir.write("store/BBS_AD.001", OLD_COPY);
    for (const auto& [name, bytes] : ADS) {
        f.upload(name, *bytes);
        set_stamp(f.upload_path(name));
    }
    chmod(f.upload_path("CRCAD.TXT").c_str(), 0444);  // read-only ads are deleted all the same
    f.upload("PLAIN.TXT", PLAIN);
    f.upload("BIG.BIN", BIG);
    f.dir.write("newad.txt", NEW_AD);
    f.dir.write("other.db", OTHER_DB);
    f.dir.write("INCOMING.ZIP", incoming_archive());
}

std::vector<Fingerprint> with(std::vector<Fingerprint> records,
                              const std::vector<Fingerprint>& more) {
    records.insert(records.end(), more.begin(), more.end());
    return records;
}

struct Outcome {
    int code;
    std::string output;
    bool reached;
    std::vector<std::string> fault_paths;     // the first one's fault came first
    FileKind fault_file = FileKind::UNKNOWN;  // of the first fault
};

bool is_success(int code) {
    return code < FIRST_FAILURE_CODE;
}

// The codes a run may end with when the fault hit a file of that kind.
std::set<int> allowed_codes(OperationKind op, FileKind file, Service service) {
    int done = lists(op) ? EXIT_ADS_LISTED : EXIT_OK;
    switch (file) {
        case FileKind::CONFIG:
            // A failed close of a file that was read whole loses nothing.
            if (service == Service::CLOSE) return {done};
            return {EXIT_CONFIG_NOT_FOUND};
        case FileKind::LOG:
            return {done, EXIT_CLOSE_FAILED, EXIT_LOG_OPEN_FAILED};
        case FileKind::MASTER:
            // A read that fails looks like a database that ends too soon.
            return {done, EXIT_DATABASE_OPEN_FAILED, EXIT_BAD_DATABASE_FORMAT};
        case FileKind::OPERAND:
            // An ad file that cannot be read is not recorded.
            if (op == OperationKind::MERGE)
                return {done, EXIT_DATABASE_OPEN_FAILED, EXIT_BAD_DATABASE_FORMAT};
            return {done, EXIT_BAD_FILE};
        case FileKind::UPLOAD:
            // A file that a record could match and that could not be read is named, kept,
            // and the run ends saying so.
            return {done,
                    EXIT_OK,
                    EXIT_FILE_OPEN_FAILED,
                    EXIT_AD_IN_PLACE,
                    EXIT_DIRECTORY_UNREADABLE,
                    EXIT_FILE_UNREADABLE};
        case FileKind::STORE:
            return {done, EXIT_AD_IN_PLACE};
        case FileKind::LIST:
            return {done, EXIT_OK, EXIT_CLOSE_FAILED, EXIT_BAD_FILE, EXIT_AD_IN_PLACE};
        case FileKind::ALLOW:
            // Never read as an empty list: a file it allows would be deleted. Its identity
            // asked for before the scan only tells whether the report names it (its load
            // tells that again).
            if (service == Service::CLOSE) return {done};
            if (op == OperationKind::REPORT_SCAN && service == Service::PATH_IDENTITY)
                return {done, EXIT_ALLOW_DATABASE_FAILED};
            return {EXIT_ALLOW_DATABASE_FAILED};
        case FileKind::REPORT:
            // A report that cannot be opened ends the run before any file; a line that
            // cannot be written whole is data lost.
            return {done, EXIT_BAD_FILE, EXIT_CLOSE_FAILED};
        case FileKind::ARCHIVE:
            // A read that fails is no damage of the archive: the run says it could not
            // read it, or could not write the new one, or could not store an ad (which
            // then stays in it).
            return {done, EXIT_ARCHIVE_UNREADABLE, EXIT_ARCHIVE_REWRITE_FAILED, EXIT_AD_IN_PLACE};
        case FileKind::UNKNOWN:
            return {};
    }
    return {};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

bool has_error_line_for(const std::string& output, const std::string& name) {
    for (const std::string& line : lines_of(output)) {
        if (line.find("ERROR: ") != std::string::npos && line.find(name) != std::string::npos)
            return true;
    }
    return false;
}

bool detected(const std::string& output, const std::string& name) {
    return output.find("match:  " + name + " ") != std::string::npos;
}

// The stored copies of each ad, each checked to be whole and to keep the ad's stamp;
// after a single fault, nothing else is in the storage.
std::map<std::string, int> count_copies(const ScanFixture& f, const Ads& ads, bool single_fault) {
    std::map<std::string, int> copies;  // ad name -> copies of it in the storage
    for (const std::string& name : f.names_in("store")) {
        if (name == "BBS_AD.001") continue;
        std::string bytes = f.dir.read("store/" + name);
        bool known = false;
        for (const auto& [ad, content] : ads) {
            if (bytes == *content) {
                ++copies[ad];
                known = true;
                EXPECT_EQ(modified_time(f.dir.file("store/" + name)), AD_STAMP)
                    << name << ": a copy keeps the ad's time stamp";
            }
        }
        if (single_fault) {
            EXPECT_TRUE(known) << name << " is no complete copy of an ad";
            EXPECT_TRUE(name.starts_with("BBS_AD.") || name.starts_with("bbs_ad."))
                << name << " left behind";
        }
    }
    return copies;
}

void expect_master_and_old_copy_kept(const ScanFixture& f) {
    EXPECT_EQ(f.dir.read("ads.db"), database_image(MASTER_RECORDS))
        << "a scan never writes the master";
    EXPECT_EQ(f.dir.read("store/BBS_AD.001"), OLD_COPY) << "a stored copy is never overwritten";
}

// Scans: the master is untouched, and each ad is in place or has its copy.
void check_scan(const ScanFixture& f, OperationKind op, const Outcome& o, bool single_fault) {
    bool listing = lists(op);
    expect_master_and_old_copy_kept(f);
    EXPECT_EQ(f.dir.read("upload/PLAIN.TXT"), PLAIN);
    EXPECT_EQ(f.dir.read("upload/GOOD.TXT"), GOOD) << "an allowed file is never disposed of";
    EXPECT_FALSE(detected(o.output, "GOOD.TXT")) << "an allowed file was taken for an ad";
    EXPECT_EQ(f.dir.read("good.db"), ALLOW_DB);
    EXPECT_EQ(f.dir.read("upload/BIG.BIN"), BIG);

    std::map<std::string, int> copies = count_copies(f, ADS, single_fault);
    for (const auto& [name, content] : ADS) {
        bool in_place = f.dir.exists("upload/" + name);
        if (in_place) {
            EXPECT_EQ(f.dir.read("upload/" + name), *content) << name << " changed in place";
        } else {
            EXPECT_GE(copies[name], 1) << name << " was deleted without a complete copy";
            EXPECT_TRUE(detected(o.output, name)) << name << " deleted without being reported";
        }
        if (listing) {
            EXPECT_TRUE(in_place) << name << ": a scan with a list file deletes nothing";
        }
        if (!listing && in_place && detected(o.output, name)) {
            EXPECT_TRUE(has_error_line_for(o.output, name))
                << name << " kept without an error line";
        }
        if (detected(o.output, name) && has_error_line_for(o.output, name)) {
            EXPECT_FALSE(is_success(o.code)) << name << " left in place, and the run passed";
        }
        if (single_fault) {
            EXPECT_LE(copies[name], 1) << name << " stored twice";
        }
    }
    if (listing && f.dir.exists("list.txt")) {
        // The list names the ads reported without an error, in order, each once and
        // each with its copy: whoever acts on the list deletes what it names.
        std::string expected;
        for (const auto& [name, content] : ADS) {
            if (!detected(o.output, name) || has_error_line_for(o.output, name)) continue;
            expected += name + "\r\n";
            EXPECT_GE(copies[name], 1) << name << " listed without its copy";
        }
        if (o.code == EXIT_ADS_LISTED) {
            EXPECT_EQ(f.dir.read("list.txt"), expected);
        }
    }
    if (!o.reached) {
        EXPECT_EQ(o.code, listing ? EXIT_ADS_LISTED : EXIT_OK) << o.output;
        for (const auto& [name, content] : ADS) {
            EXPECT_EQ(copies[name], 1) << name;
            EXPECT_EQ(f.dir.exists("upload/" + name), listing) << name;
        }
    }
}

// The report of a scan: whole lines (after a write that failed, the part of its line
// that it left ends the file), and where the run did not lose a line, an object for each
// file counted and a last one with the run's code; an ad is "deleted" exactly when it is
// gone, and the report's own failures never pass the run.
void check_report(const ScanFixture& f, const Outcome& o) {
    if (!f.dir.exists("report.jsonl")) {
        EXPECT_FALSE(is_success(o.code)) << "a run passed without its report";
        return;
    }
    std::vector<std::string> lines = lines_of(f.dir.read("report.jsonl"));
    int objects = 0;
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.starts_with("{\"run\":\"") && line.ends_with("}")) << line;
        if (line.find("\"verdict\":") != std::string::npos &&
            line.find("\"name\":null") == std::string::npos)
            ++objects;
        for (const auto& [name, content] : ADS) {
            if (line.find("\"name\":\"" + name + "\"") == std::string::npos) continue;
            bool deleted = line.find("deleted\",\"message\"") != std::string::npos;
            EXPECT_EQ(deleted, !f.dir.exists("upload/" + name)) << line;
        }
    }
    if (o.code == EXIT_CLOSE_FAILED) return;
    if (lines.empty()) {
        // Created by an open that then failed: the run ended before it could write.
        EXPECT_EQ(o.code, EXIT_BAD_FILE) << o.output;
        return;
    }
    std::string last = lines.back();
    EXPECT_NE(last.find(",\"exit_code\":" + std::to_string(o.code) + "}"), std::string::npos)
        << last;
    EXPECT_NE(last.find("\"files_checked\":" + std::to_string(objects) + ","), std::string::npos)
        << last << " after " << objects << " objects of files";
}

// Whether the archive holds every member that is no ad, and of the ads those that are
// not in `removed`, each as it was, in the old order.
bool holds_all_but(const std::string& path, const std::set<std::string>& removed) {
    std::vector<RawMember> expected;
    for (const RawMember& m : raw_members_of_incoming()) {
        if (!removed.count(m.name)) expected.push_back(m);
    }
    std::vector<RawMember> now = raw_members(path);
    if (now.size() != expected.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i].name != expected[i].name || now[i].compressed != expected[i].compressed)
            return false;
    }
    return true;
}

// Archives: the master is untouched; the archive is the old one or one without some of
// its ads, each of which has its copy, and an ad left in it fails the run.
void check_archive(const ScanFixture& f, OperationKind op, const Outcome& o, bool single_fault) {
    bool listing = lists(op);
    expect_master_and_old_copy_kept(f);
    bool is_old = f.dir.read("INCOMING.ZIP") == incoming_archive();
    std::set<std::string> removed;
    for (const std::set<std::string>& r : std::vector<std::set<std::string>>{
             {"CRCAD.TXT"}, {"sub/KEYAD.TXT"}, {"CRCAD.TXT", "sub/KEYAD.TXT"}}) {
        if (!is_old && holds_all_but(f.dir.file("INCOMING.ZIP"), r)) removed = r;
    }
    EXPECT_TRUE(is_old || !removed.empty())
        << "the archive is neither the old one nor the old one without ads";
    if (listing) {
        EXPECT_TRUE(is_old) << "a scan with a list file leaves the archive as it was";
    }
    std::map<std::string, int> copies = count_copies(f, ARCHIVE_ADS, single_fault);
    for (const auto& [name, content] : ARCHIVE_ADS) {
        bool gone = removed.count(MEMBER_PATHS.at(name)) != 0;
        if (gone) {
            EXPECT_GE(copies[name], 1) << name << " left the archive without a complete copy";
            EXPECT_TRUE(detected(o.output, name)) << name << " removed without being reported";
        }
        if (!listing && !gone) {
            EXPECT_FALSE(is_success(o.code))
                << name << " stayed in the archive, and the run passed";
        }
        if (single_fault) {
            EXPECT_LE(copies[name], 1) << name << " stored twice";
        }
    }
    if (listing && o.code == EXIT_ADS_LISTED) {
        EXPECT_EQ(f.dir.read("list.txt"), "CRCAD.TXT\r\nsub/KEYAD.TXT\r\n");
    }
    if (!o.reached) {
        EXPECT_EQ(o.code, listing ? EXIT_ADS_LISTED : EXIT_OK) << o.output;
        EXPECT_EQ(removed.size(), listing ? 0u : 2u);
        for (const auto& [name, content] : ARCHIVE_ADS) {
            EXPECT_EQ(copies[name], 1) << name;
        }
    }
    if (single_fault) {
        for (const std::string& name : f.names_in("")) {
            EXPECT_EQ(name.find(".nixbill-"), std::string::npos) << name << " left behind";
        }
    }
}

// Updates: the master is the old database or the new one, and says so by its code.
void check_update(const ScanFixture& f, OperationKind op, const Outcome& o, bool single_fault) {
    bool had_master = op != OperationKind::ADD_NEW_MASTER;
    std::vector<Fingerprint> old_records = had_master ? MASTER_RECORDS : std::vector<Fingerprint>{};
    std::string old_master = database_image(old_records);
    std::set<std::string> new_masters;
    if (op == OperationKind::MERGE) {
        new_masters.insert(rebuilt_database(with(old_records, OTHER_RECORDS)));
    } else {
        new_masters.insert(rebuilt_database(with(old_records, {fingerprint_of(NEW_AD)})));
    }
    bool exists = f.dir.exists("ads.db");
    std::string master = exists ? f.dir.read("ads.db") : std::string();
    bool is_new = exists && new_masters.count(master) != 0;
    bool is_old = had_master ? exists && master == old_master : !exists;
    EXPECT_TRUE(is_new || is_old) << "the master is neither the old nor the new database";
    if (o.code == EXIT_OK) {
        EXPECT_TRUE(is_new) << "a successful update wrote no new master";
    }
    if (is_old) {
        EXPECT_FALSE(is_success(o.code)) << "an update left the master unchanged and succeeded";
    }
    if (!o.reached) {
        EXPECT_TRUE(is_new && o.code == EXIT_OK) << o.output;
    }
    EXPECT_EQ(f.dir.read("other.db"), OTHER_DB) << "the second database is only read";
    EXPECT_EQ(f.dir.read("good.db"), ALLOW_DB) << "an update never touches the allow database";
    EXPECT_EQ(f.dir.read("newad.txt"), NEW_AD) << "the ad file is only read";
    if (single_fault) {
        for (const std::string& name : f.names_in("")) {
            EXPECT_EQ(name.find(".nixbill-"), std::string::npos) << name << " left behind";
        }
    }
}

struct Tally {
    long runs = 0;
    long reached = 0;
};

Outcome run_with_fault(const ScanFixture& f, const Operation& op, const Injection& injection,
                       long nth, bool persistent) {
    SharedReport report;
    ReportingFaultPlatform fault(report.get());
    fault.fail(injection.service, nth, persistent);
    fault.disk_full_on_write(injection.disk_full);
    fault.skip_waits(true);
    RunResult r = f.run_on(fault, op.args);
    Outcome o{r.code, r.output, report.get()->reached, {}};
    for (int i = 0; i < report.get()->path_count; ++i)
        o.fault_paths.push_back(report.get()->paths[i]);
    if (!o.fault_paths.empty()) o.fault_file = kind_of(o.fault_paths.front());
    return o;
}

void drive(const Operation& op, bool persistent, Tally& tally) {
    for (const Injection& injection : fault_injections()) {
        for (long nth = 1;; ++nth) {
            ScanFixture f;
            build(f, op.kind);
            Outcome o = run_with_fault(f, op, injection, nth, persistent);
            ++tally.runs;
            std::string where = std::string(op.name) + ", " + injection.name + " call " +
                                std::to_string(nth) + (persistent ? " and on" : "") + " fails (" +
                                kind_name(o.fault_file) + " " +
                                (o.fault_paths.empty() ? "" : o.fault_paths.front()) + ")";
            SCOPED_TRACE(where);
            ASSERT_TRUE(is_exit_code(o.code)) << "the run crashed (" << o.code << ")\n" << o.output;
            if (o.reached) {
                ++tally.reached;
                // Each file that a failed call concerned may have its say.
                std::set<int> allowed;
                for (const std::string& path : o.fault_paths) {
                    allowed.merge(allowed_codes(op.kind, kind_of(path), injection.service));
                }
                EXPECT_TRUE(allowed.count(o.code)) << "exit code " << o.code << "\n" << o.output;
            }
            if (op.kind == OperationKind::SCAN || op.kind == OperationKind::LIST_SCAN ||
                op.kind == OperationKind::REPORT_SCAN) {
                check_scan(f, op.kind, o, !persistent);
                if (op.kind == OperationKind::REPORT_SCAN) check_report(f, o);
            } else if (op.kind == OperationKind::ARCHIVE ||
                       op.kind == OperationKind::LIST_ARCHIVE) {
                check_archive(f, op.kind, o, !persistent);
            } else {
                check_update(f, op.kind, o, !persistent);
            }
            if (::testing::Test::HasFailure() || !o.reached) break;
        }
    }
}

class FaultInjection : public ::testing::TestWithParam<bool> {};

// With the scan's workers (the suite's second run) only the directory scans have
// anything that varies; their faults then meet calls in the order the workers make them.
bool with_workers() {
    const char* threads = std::getenv("NIXBILL_THREADS");
    return threads && std::atoi(threads) > 1;
}

TEST_P(FaultInjection, EveryOperationSurvivesEveryFailingCall) {
    bool persistent = GetParam();
    Tally tally;
    for (const Operation& op : OPERATIONS) {
        bool scan = op.kind == OperationKind::SCAN || op.kind == OperationKind::LIST_SCAN ||
                    op.kind == OperationKind::REPORT_SCAN;
        if (with_workers() && !scan) continue;
        drive(op, persistent, tally);
        if (HasFailure()) break;
    }
    std::cout << "fault injection (" << (persistent ? "from the Nth call on" : "the Nth call")
              << "): " << tally.reached << " injection points tried in " << tally.runs << " runs\n";
}

INSTANTIATE_TEST_SUITE_P(Once, FaultInjection, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(FromThenOn, FaultInjection, ::testing::Values(true));

}  // namespace
