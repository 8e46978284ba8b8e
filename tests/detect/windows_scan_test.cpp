// nixbill.exe among other Windows programs: files that another program holds with
// CreateFile sharing (the Windows counterparts of the flock tests), the read-only,
// hidden and system attributes, short 8.3 names in what the scan shows and lists, and
// upload archives: those the Windows build reads, and those it refuses.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h's macro would stand in for the platform's open mode.
#undef CREATE_NEW

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_io.h"
#include "archive/zip_format.h"
#include "platform/dos_path.h"
#include "support/run_program.h"
#include "support/scan_fixture.h"

namespace {

using Names = std::vector<std::string>;

const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
const std::string ORDINARY = "Just a readme.\r\n";

std::wstring wide(const std::string& path) {
    return std::wstring(path.begin(), path.end());
}

// Another program's open of the file, held while the object lives.
class OtherProgramHold {
public:
    OtherProgramHold(const std::string& path, DWORD access, DWORD share)
        : h_(CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_ALWAYS, 0, nullptr)) {}
    ~OtherProgramHold() {
        if (held()) CloseHandle(h_);
    }
    OtherProgramHold(const OtherProgramHold&) = delete;
    OtherProgramHold& operator=(const OtherProgramHold&) = delete;
    bool held() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

void set_attributes(const std::string& path, DWORD attributes) {
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), attributes)) << path;
}

// The short name the volume gave the file, or "" when it gave none.
std::string short_name_of(const std::string& path) {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetShortPathNameW(wide(path).c_str(), buffer, MAX_PATH);
    std::wstring full(buffer, n);
    std::wstring name = full.substr(full.find_last_of(L"\\/") + 1);
    return std::string(name.begin(), name.end());
}

}  // namespace

// A file that another program holds has no fingerprint: one that a record could match
// is named in an error line and kept, and one due for the keyword test ends the scan
// with 200, which can be run again; whatever it shares.
TEST(WindowsScan, AFileAnotherProgramHoldsIsNeverReadAndStopsTheKeywordTest) {
    for (DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ}}) {
        SCOPED_TRACE(share == 0 ? "sharing nothing" : "sharing reading");
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
        std::string big_ad(4000, 'b');
        f.database_of({CRC_AD, big_ad});
        f.dir.make_dir(STORE_DIR);
        f.upload("a.ad", CRC_AD);
        f.upload("b.nfo", KEYWORD_AD);
        f.upload("big.ad", big_ad);
        f.upload("c.txt", ORDINARY);
        f.upload("d.ad", CRC_AD);
        OtherProgramHold big(f.upload_path("big.ad"), GENERIC_READ, share);
        OtherProgramHold held(f.upload_path("c.txt"), GENERIC_READ, share);
        ASSERT_TRUE(big.held() && held.held());

        RunResult r = f.run({"-Pupload\\"});

        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.output, run_output(checking(1, "A.AD") + crc_detection("A.AD", "deleted") +
                                           checking(2, "B.NFO") +
                                           keyword_detection(1, "B.NFO", "stored as BBS_AD.001") +
                                           checking(3, "BIG.AD") + "\n" +
                                           unreadable_line("BIG.AD") + checking(4, "C.TXT"),
                                       200));
        EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"big.ad", "c.txt", "d.ad"}));
        EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
    }
}

// The run's own files under another program's hold: the log and a database held by an
// update are busy, a configuration is read beside other readers but not beside a writer.
TEST(WindowsScan, TheRunsOwnFilesHeldByAnotherProgram) {
    struct Case {
        const char* name;
        const char* file;
        DWORD access;
        DWORD share;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"a log that another run holds", LOG_NAME, GENERIC_WRITE, FILE_SHARE_READ, 111,
         "ERROR: Unable to open/lock log file 'NIXBILL.LOG'.\n"},
        {"a database under update", DATABASE_NAME, GENERIC_READ | GENERIC_WRITE, 0, 114, ""},
        {"a configuration being edited", CONFIG_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
         102, ""},
        {"a configuration that others read", CONFIG_NAME, GENERIC_READ, FILE_SHARE_READ, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
        f.database_of({CRC_AD});
        f.dir.make_dir(STORE_DIR);
        f.upload("c.txt", ORDINARY);
        OtherProgramHold hold(f.dir.file(c.file), c.access, c.share);
        ASSERT_TRUE(hold.held());

        RunResult r = f.run({"-Pupload\\"});

        EXPECT_EQ(r.code, c.code) << r.output;
        if (!c.message.empty()) {
            EXPECT_EQ(r.output, banner() + c.message + exit_report(c.code));
        }
        EXPECT_EQ(f.names_in(UPLOAD_DIR), Names{"c.txt"});
    }
}

// An add or a merge holds the master exclusively: one that another program holds is
// left whole, and the same update goes through once it is free.
TEST(WindowsScan, AnUpdateOfAHeldDatabaseFailsWith114AndLeavesItWhole) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database_of({CRC_AD});
    f.upload("new.ad", KEYWORD_AD);
    std::string before = f.dir.read(DATABASE_NAME);
    {
        OtherProgramHold reader(f.dir.file(DATABASE_NAME), GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(reader.held());
        RunResult r = f.run({"-Fupload\\new.ad"});
        EXPECT_EQ(r.code, 114) << r.output;
        EXPECT_EQ(f.dir.read(DATABASE_NAME), before);
    }
    RunResult r = f.run({"-Fupload\\new.ad"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(records_in(f.dir.read(DATABASE_NAME)).size(), 2u);
    EXPECT_EQ(f.names_in(""), (Names{"ads.db", "nixbill.cfg", "upload"}))
        << "no temporary left beside the master";
}

// Read-only ads go; hidden and system files are no candidates and are not counted.
TEST(WindowsScan, AttributesDecideWhatIsExaminedNotWhatIsDeleted) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database_of({CRC_AD});
    f.dir.make_dir(STORE_DIR);
    f.upload("a.ad", CRC_AD);
    f.upload("hidden.ad", CRC_AD);
    f.upload("system.ad", CRC_AD);
    f.upload("z.txt", ORDINARY);
    set_attributes(f.upload_path("a.ad"), FILE_ATTRIBUTE_READONLY);
    set_attributes(f.upload_path("hidden.ad"), FILE_ATTRIBUTE_HIDDEN);
    set_attributes(f.upload_path("system.ad"), FILE_ATTRIBUTE_SYSTEM);

    RunResult r = f.run({"-Pupload\\"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, run_output(checking(1, "A.AD") + crc_detection("A.AD", "deleted") +
                                       checking(2, "Z.TXT") + totals(2, 1),
                                   0));
    EXPECT_EQ(f.names_in(UPLOAD_DIR), (Names{"hidden.ad", "system.ad", "z.txt"}));
}

// An ad with a long name is shown, logged and listed by the short name that the volume
// gave it (as DOS knew it), and deleted by its long name.
TEST(WindowsScan, ALongNamedAdGoesByItsShortName) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
    f.database_of({CRC_AD});
    f.upload("Neon City Advert.text", CRC_AD);
    std::string shown = short_name_of(f.upload_path("Neon City Advert.text"));
    if (shown == "Neon City Advert.text") {
        GTEST_SKIP() << "this volume makes no short names";
    }
    ASSERT_LE(shown.size(), 12u);

    RunResult listed = f.run({"-Pupload\\", "-Lads.lst"});
    EXPECT_EQ(listed.code, 1);
    EXPECT_EQ(f.dir.read("ads.lst"), shown + "\r\n");
    EXPECT_EQ(listed.output,
              run_output(checking(1, shown) + crc_detection(shown, "deleted") + totals(1, 1), 1));

    RunResult r = f.run({"-Pupload\\"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(f.names_in(UPLOAD_DIR), Names{});
    EXPECT_NE(session_log_body(f.dir.read(LOG_NAME)).find("CRC match:  " + shown + " deleted"),
              std::string::npos);
}

// Names beyond ASCII: the scan shows, logs and lists the short name that the volume made
// (Wine's are ASCII) and deletes the file by its long name. Where
// the volume made none, the long name upper-cased is shown, and listed in code page 437
// when code page 437 has its characters; otherwise it is not listed (117).
TEST(WindowsScan, NamesBeyondAsciiGoByTheirShortNames) {
    const struct {
        std::string long_name;
        std::string in_cp437;  // its upper-cased long name in code page 437, "" when it has none
    } files[] = {
        {"dr\u00E4con.nfo",
         "DR\x84"
         "CON.NFO"},
        {"\u00DCber.nfo",
         "\x9A"
         "BER.NFO"},
        {"ad\u20AC.nfo", ""},
    };
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"LOG_FILE nixbill.log"}));
    f.database_of({CRC_AD});
    std::vector<std::pair<std::string, std::string>> expected;  // shown, listed
    bool all_listed = true;
    for (const auto& file : files) {
        f.upload(file.long_name, CRC_AD);
        std::string shown = f.search_name(file.long_name);
        bool has_short_name = shown != upper_case(file.long_name);
        if (has_short_name && !std::all_of(shown.begin(), shown.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80;
            })) {
            GTEST_SKIP() << "a short name beyond ASCII, such as NTFS makes in the OEM code page";
        }
        std::string listed = has_short_name ? shown : file.in_cp437;
        all_listed = all_listed && !listed.empty();
        expected.emplace_back(shown, listed);
    }
    std::sort(expected.begin(), expected.end());

    RunResult r = f.run({"-Pupload\\", "-Lads.lst"});

    std::string body;
    std::string list;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [shown, listed] = expected[i];
        body += checking(static_cast<int>(i + 1), shown) + crc_detection(shown, "deleted");
        if (listed.empty()) body += "      ERROR: " + shown + " cannot be listed; it is kept.\n";
        list += listed.empty() ? "" : listed + "\r\n";
    }
    int code = all_listed ? 1 : 117;
    EXPECT_EQ(r.output, run_output(body + totals(3, 3), code));
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(f.dir.read("ads.lst"), list);
    for (const auto& [shown, listed] : expected) {
        EXPECT_NE(session_log_body(f.dir.read(LOG_NAME)).find("CRC match:  " + shown + " deleted"),
                  std::string::npos)
            << shown << " (ASCII in the log, as a short name is)";
    }

    RunResult deleted = f.run({"-Pupload\\"});
    EXPECT_EQ(deleted.code, 0) << deleted.output;
    EXPECT_EQ(f.names_in(UPLOAD_DIR), Names{});
}

// A copy numbered past 999 has no 8.3 name of its own (BBS_AD.1000 is listed as
// something like BBS_AD~1.100), and yet no copy is ever overwritten and the numbers go on.
TEST(WindowsScan, CopiesPast999AreNumberedByTheirLongNames) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database_of({CRC_AD});
    f.dir.make_dir(STORE_DIR);
    f.dir.write("store/bbs_ad.999", "old");
    f.dir.write("store/bbs_ad.1000", "old");
    f.upload("b.nfo", KEYWORD_AD);

    RunResult r = f.run({"-Pupload\\"});

    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output,
              run_output(checking(1, "B.NFO") +
                             keyword_detection(1, "B.NFO", "stored as BBS_AD.1001") + totals(1, 1),
                         0));
    EXPECT_EQ(f.dir.read("store/bbs_ad.1001"), KEYWORD_AD);
}

namespace {

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// The low 32 bits of the value.
void put32(std::string& out, std::uint64_t v) {
    put16(out, static_cast<unsigned>(v & 0xFFFF));
    put16(out, static_cast<unsigned>((v >> 16) & 0xFFFF));
}

// A ZIP archive of the members (name, bytes), stored, laid out here by hand: the Windows
// tests cannot run Info-ZIP's zip, which makes the Linux tests' archives.
void make_archive(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& members) {
    std::string data;
    std::string directory;
    for (const auto& [name, bytes] : members) {
        unsigned long crc =
            crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        auto fields = [&](std::string& out) {
            put16(out, 10);          // version needed
            put16(out, 0);           // flags
            put16(out, 0);           // stored
            put32(out, 0x58210000);  // a DOS date and time
            put32(out, crc);
            put32(out, bytes.size());
            put32(out, bytes.size());
            put16(out, static_cast<unsigned>(name.size()));
            put16(out, 0);  // extra field
        };
        std::size_t offset = data.size();
        put32(data, 0x04034b50);
        fields(data);
        data += name + bytes;
        put32(directory, 0x02014b50);
        put16(directory, 20);  // made by
        fields(directory);
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, offset);
        directory += name;
    }
    std::string end;
    put32(end, 0x06054b50);
    put32(end, 0);
    put16(end, static_cast<unsigned>(members.size()));
    put16(end, static_cast<unsigned>(members.size()));
    put32(end, directory.size());
    put32(end, data.size());
    put16(end, 0);
    write_file(path, data + directory + end);
}

// Every member of the archive with its bytes, as the archive layer reads them.
std::vector<std::pair<std::string, std::string>> archive_members(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> members;
    const std::string image = read_file(path);
    MemoryInput input(std::as_bytes(std::span(image)));
    ZipFormat zip;
    std::size_t member = 0;
    if (zip.open(input, member) != ArchiveFault::NONE) return members;
    std::vector<std::byte> buffer(65536);
    for (std::size_t i = 0; i < zip.members().size(); ++i) {
        std::string bytes;
        (void)zip.read_member(i, zip.members()[i].size + 1, buffer,
                              [&](std::span<const std::byte> p) {
                                  bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
                                  return true;
                              });
        members.emplace_back(zip.members()[i].name, bytes);
    }
    return members;
}

}  // namespace

// An upload archive under Windows: its members are examined by the scan's rules, and
// the ads leave the archive, which is replaced where it is held, with no file extracted.
TEST(WindowsScan, AnUploadArchiveLosesItsAdsAndKeepsEveryOtherMember) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration({"CRC_DISP store"}));
    f.database_of({CRC_AD});
    f.dir.make_dir(STORE_DIR);
    const std::vector<std::pair<std::string, std::string>> members = {
        {"README.TXT", ORDINARY}, {"Docs/Neon.Ad", CRC_AD}, {"dragon.nfo", KEYWORD_AD}};
    make_archive(f.dir.file("UP.ZIP"), members);

    RunResult listed = f.run({"-AUP.ZIP", "-Lads.lst"});
    EXPECT_EQ(listed.code, 1) << listed.output;
    EXPECT_EQ(f.dir.read("ads.lst"), "Docs/Neon.Ad\r\ndragon.nfo\r\n")
        << "as the archive names them";
    EXPECT_EQ(archive_members(f.dir.file("UP.ZIP")), members) << "list mode changes nothing";

    // List mode stored its copies (001 and 002) too.
    RunResult r = f.run({"-AUP.ZIP"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output, run_output(checking(1, "README.TXT") + checking(2, "DOCS/NEON.AD") +
                                       crc_detection("DOCS/NEON.AD", "stored as BBS_AD.003") +
                                       checking(3, "DRAGON.NFO") +
                                       keyword_detection(1, "DRAGON.NFO", "stored as BBS_AD.004") +
                                       totals(3, 2),
                                   0));
    EXPECT_EQ(archive_members(f.dir.file("UP.ZIP")),
              (std::vector<std::pair<std::string, std::string>>{{"README.TXT", ORDINARY}}));
    EXPECT_EQ(f.dir.read("store/bbs_ad.003"), CRC_AD);
    EXPECT_EQ(f.dir.read("store/bbs_ad.004"), KEYWORD_AD);
    EXPECT_EQ(f.names_in(""), (Names{"UP.ZIP", "ads.db", "ads.lst", "nixbill.cfg", "store"}))
        << "nothing extracted, nothing left beside the archive";
}

namespace {

// A ustar entry of a regular file, laid out by hand (no tar runs in a Windows test).
std::string tar_entry(const std::string& name, const std::string& data) {
    std::string header(512, '\0');
    auto field = [&](std::size_t at, const std::string& text) {
        header.replace(at, text.size(), text);
    };
    auto octal = [](std::size_t digits, unsigned long long value) {
        char text[24];
        std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(digits), value);
        return std::string(text);
    };
    field(0, name);
    field(100, octal(7, 0644));
    field(108, octal(7, 0));
    field(116, octal(7, 0));
    field(124, octal(11, data.size()));
    field(136, octal(11, 1700000000));
    field(148, std::string(8, ' '));
    header[156] = '0';
    field(257, std::string("ustar\0"
                           "00",
                           8));
    unsigned sum = 0;
    for (unsigned char c : header)
        sum += c;
    field(148, octal(6, sum) + std::string("\0 ", 2));
    std::string padded = data + std::string((512 - data.size() % 512) % 512, '\0');
    return header + padded;
}

std::string tar_of(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string tar;
    for (const auto& [name, data] : members)
        tar += tar_entry(name, data);
    return tar + std::string(1024, '\0');
}

std::string gzip_of(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::uint32_t crc_of(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// An empty 7z archive: the signature header alone, its start header's CRC right.
std::string empty_7z() {
    const std::string start(20, '\0');  // the next header's offset, size and CRC: none
    std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    put32(out, crc_of(start));
    return out + start;
}

// A RAR 4 archive's marker and main header, its CRC right, and the end block.
std::string rar4_start() {
    std::string main("\x73\x00\x00\x0D\x00", 5);  // type, flags, size 13
    main += std::string(6, '\0');
    const std::string end("\x7B\x00\x40\x07\x00", 5);
    std::string out("Rar!\x1A\x07\x00", 7);
    put16(out, crc_of(main) & 0xFFFF);
    out += main;
    put16(out, crc_of(end) & 0xFFFF);
    return out + end;
}

}  // namespace

// The Windows build reads tar and gzip's tar with code of its own, as Linux does, and
// cleans them; the formats that Linux reads through libarchive (7z, RAR, and tars in
// bzip2, xz or zstd) it tells by their signatures and refuses, never passes.
TEST(WindowsScan, UploadsOfTheFormatsItReadsAreCleanedAndTheOthersRefused) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database_of({CRC_AD});
    const std::string tar = tar_of({{"README.TXT", ORDINARY}, {"NEON.AD", CRC_AD}});
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::string>{"UP.TAR", tar}, {"UP.TGZ", gzip_of(tar)}}) {
        SCOPED_TRACE(name);
        f.dir.write(name, bytes);
        RunResult r = f.run({"-A" + name});
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(r.output, run_output(checking(1, "README.TXT") + checking(2, "NEON.AD") +
                                           crc_detection("NEON.AD", "deleted") + totals(2, 1),
                                       0));
        RunResult again = f.run({"-A" + name, "-Lads.lst"});
        EXPECT_EQ(again.code, 0) << again.output;
        EXPECT_EQ(again.output, run_output(checking(1, "README.TXT") + totals(1, 0), 0))
            << "the ad left the archive, the readme stayed";
    }

    const struct {
        const char* name;
        std::string bytes;
        const char* format;
    } refused[] = {
        {"UP.7Z", empty_7z(), "7z"},
        {"UP.RAR", rar4_start(), "RAR 4"},
        {"UP.TXZ",
         std::string("\xFD"
                     "7zXZ\x00\x00\x04",
                     8) +
             std::string(24, '\0'),
         "xz"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        f.dir.write(c.name, c.bytes);
        RunResult r = f.run({std::string("-A") + c.name});
        EXPECT_EQ(r.code, 122) << r.output;
        EXPECT_EQ(r.output, run_output(std::string("ERROR: '") + c.name +
                                           "' is an archive of a format that cannot be examined (" +
                                           c.format + ").\n",
                                       122));
        EXPECT_EQ(f.dir.read(c.name), c.bytes) << "left as it was";
    }
}
