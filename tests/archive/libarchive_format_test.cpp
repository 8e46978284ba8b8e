// 7z archives that 7-Zip makes in each test and the committed RAR archives (data/),
// read through libarchive; encrypted, split, cut short and damaged ones refused; and a
// 7z cleaned by `7z d` with hostile member names, which must take exactly the named
// members and keep every other member as `7z l -slt` shows it.
#include "archive/libarchive_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive_test_files.h"
#include "support/fault_platform.h"

namespace {

using namespace std::string_literals;

// At 71 bytes it is longer than the 10-byte limit used below, and its first ten bytes are all 'r'.
const std::string README = std::string(40, 'r') + "QUIKLIST 1.0 - read me first.\r\n";
const std::string AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEY = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";

// The archive lands beside "in", because 7z runs there and writes to "../UPLOAD.7Z". `7z a` adds
// to an archive that already exists, so each call needs a fresh TempDir. -spd turns wildcard
// matching off and "--" ends the switches, so hostile names are stored literally. `names` goes
// through the shell as it stands: the caller quotes what needs quoting.
std::string make_7z(const TempDir& dir, const std::string& options,
                    const std::vector<TestFile>& files, const std::string& names) {
    lay_out(dir, "in", files);
    must_run("7z a -bd -spd " + options + " ../UPLOAD.7Z -- " + names + " >/dev/null",
             dir.file("in"));
    return file_bytes(dir.file("UPLOAD.7Z"));
}

// A name ending in "/" is a folder. EMPTY.TXT is there because a file of no bytes must still count
// as a member with data, unlike the folder.
const std::vector<TestFile> FILES = {
    {"README.TXT", README}, {"AD.TXT", AD}, {"sub/", ""}, {"sub/KEY.NFO", KEY}, {"EMPTY.TXT", ""}};

TEST(SevenZipFormat, ListsAndReadsMembers) {
    // The default is a solid compressed archive; the others store the data unpacked in separate
    // blocks, or use bzip2 or PPMd, so several decoders and both block layouts are read.
    for (std::string options : {""s, "-ms=off -mx0"s, "-m0=bzip2"s, "-m0=ppmd"s}) {
        SCOPED_TRACE(options);
        TempDir dir;
        std::string image =
            make_7z(dir, options, FILES, "README.TXT AD.TXT sub sub/KEY.NFO EMPTY.TXT");
        MemoryInput input(as_bytes(image));
        SevenZipFormat format;
        std::size_t member = 0;
        ASSERT_EQ(format.open(input, member), ArchiveFault::NONE);
        // Results are gathered by name, since 7-Zip orders the members its own way and not as the
        // command line does.
        std::map<std::string, std::string> data;
        for (std::size_t i = 0; i < format.members().size(); ++i) {
            const MemberRecord& m = format.members()[i];
            Decoded d = decode(format, i);
            EXPECT_EQ(d.fault, ArchiveFault::NONE) << m.name;
            EXPECT_TRUE(d.ended);
            data[m.name] = d.data;
            EXPECT_EQ(m.has_data, m.name != "sub/") << m.name;
            EXPECT_FALSE(m.encrypted);
            if (m.has_data) {
                EXPECT_EQ(m.size, d.data.size());
                EXPECT_EQ(m.stamp.modified_sec, 1700000000);
            }
        }
        EXPECT_EQ(data, (std::map<std::string, std::string>{{"README.TXT", README},
                                                            {"AD.TXT", AD},
                                                            {"sub/", ""},
                                                            {"sub/KEY.NFO", KEY},
                                                            {"EMPTY.TXT", ""}}));
        // Out of order: back to the start and on again.
        std::size_t readme = member_named(format, "README.TXT");
        std::size_t ad = member_named(format, "AD.TXT");
        // The loop above left the reader past the last member. Taking the later of the two first
        // and the earlier one second forces a step backwards, whichever order 7-Zip chose.
        EXPECT_EQ(decode(format, std::max(readme, ad)).fault, ArchiveFault::NONE);
        EXPECT_EQ(decode(format, std::min(readme, ad)).fault, ArchiveFault::NONE);
        // Within a limit, and exactly at it.
        Decoded part = decode(format, readme, 10);
        // 10 of the 71 bytes were asked for, so the member must not count as ended.
        EXPECT_EQ(part.data, README.substr(0, 10));
        EXPECT_FALSE(part.ended);
        // With the limit equal to the size, the end must still be noticed although no byte beyond
        // the limit may be returned.
        Decoded exact = decode(format, readme, README.size());
        EXPECT_TRUE(exact.ended);
        EXPECT_EQ(exact.crc32, crc_of_text(README));
    }
}

// One archive that open() itself must refuse. `make` builds the image in the directory it is
// given, and `fault` is the exact answer expected.
struct Refused {
    std::string name;
    std::function<std::string(const TempDir&)> make;
    ArchiveFault fault;
};

TEST(SevenZipFormat, RefusesWhatCannotBeRead) {
    const std::string names = "README.TXT AD.TXT sub sub/KEY.NFO EMPTY.TXT";
    const std::vector<Refused> cases = {
        {"headers encrypted",
         [&](const TempDir& d) { return make_7z(d, "-pSECRET -mhe=on", FILES, names); },
         ArchiveFault::ENCRYPTED},
        {"cut short",
         [&](const TempDir& d) {
             // A 7z keeps its member list at the end of the file and points to it from the start,
             // so losing the last 20 bytes loses part of the list and open() fails before any
             // decoding.
             std::string s = make_7z(d, "", FILES, names);
             return s.substr(0, s.size() - 20);
         },
         ArchiveFault::DAMAGED},
        {"one volume of several",
         [&](const TempDir& d) {
             // -mx0 stores the 2000 bytes as they are, so they cannot shrink into one 200-byte
             // volume. The returned image is ignored, since with -v the output is named
             // UPLOAD.7Z.001 and onwards. The first volume alone points to a list that lies in a
             // later one.
             make_7z(d, "-v200b -mx0", {{"BIG.DAT", std::string(2000, 'b')}}, "BIG.DAT");
             return file_bytes(d.file("UPLOAD.7Z.001"));
         },
         ArchiveFault::DAMAGED},
        {"bytes after its end",
         [&](const TempDir& d) { return make_7z(d, "", FILES, names) + "hidden"; },
         ArchiveFault::DAMAGED},
        {"its start header damaged",
         [&](const TempDir& d) {
             std::string s = make_7z(d, "", FILES, names);
             // Byte 14 belongs to the start header's offset of the member list, which has a CRC of
             // its own. Flipping one bit makes that check fail.
             s[14] ^= 1;
             return s;
         },
         ArchiveFault::DAMAGED},
        {"not a 7z at all",
         [](const TempDir&) { return "7z\xbc\xaf\x27\x1c"s + std::string(100, 'x'); },
         ArchiveFault::DAMAGED},
    };
    // Every case gets its own directory, or `7z a` would add to the UPLOAD.7Z of the case before.
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string image = c.make(dir);
        MemoryInput input(as_bytes(image));
        SevenZipFormat format;
        std::size_t member = 0;
        EXPECT_EQ(format.open(input, member), c.fault);
    }
}

TEST(SevenZipFormat, EncryptedAndDamagedMembers) {
    TempDir dir;
    // Without -mhe=on only the data is encrypted and the names stay readable. So open() succeeds
    // here and the refusal comes from decode(), unlike the encrypted headers above, which open()
    // refuses.
    std::string encrypted = make_7z(dir, "-pSECRET", FILES, "README.TXT AD.TXT");
    MemoryInput input(as_bytes(encrypted));
    SevenZipFormat format;
    std::size_t member = 0;
    ASSERT_EQ(format.open(input, member), ArchiveFault::NONE);
    ASSERT_EQ(format.members().size(), 2u);
    EXPECT_TRUE(format.members()[0].encrypted);
    EXPECT_EQ(decode(format, 0).fault, ArchiveFault::ENCRYPTED);

    // Stored data with a byte changed: its CRC fails.
    TempDir stored_dir;
    // Stored without compression, the text can be found in the image by searching for it.
    std::string stored = make_7z(stored_dir, "-mx0", FILES, "README.TXT AD.TXT");
    // The last letter of "NEON" becomes 'O', giving "NEOO". The size and the headers stay as they
    // were.
    stored[stored.find("NEON") + 3] ^= 1;  // in AD.TXT's data
    MemoryInput damaged(as_bytes(stored));
    SevenZipFormat damaged_format;
    // Opening does not check the data, so the damage shows in decode(), and for AD.TXT alone:
    // README.TXT must still read without a fault.
    ASSERT_EQ(damaged_format.open(damaged, member), ArchiveFault::NONE);
    EXPECT_EQ(decode(damaged_format, member_named(damaged_format, "README.TXT")).fault,
              ArchiveFault::NONE);
    EXPECT_EQ(decode(damaged_format, member_named(damaged_format, "AD.TXT")).fault,
              ArchiveFault::MEMBER_DAMAGED);

    // The same bytes opened without a fault just above, so UNREADABLE can come only from the
    // input's own failure. It must not be reported as DAMAGED.
    FailingInput failing(as_bytes(stored), 2);
    SevenZipFormat unreadable;
    EXPECT_EQ(unreadable.open(failing, member), ArchiveFault::UNREADABLE);
}

// ---- the rewrite through 7z d ----

// Each member's properties as `7z l -slt` shows them, by path; the packed size and the
// block, which recompressing a solid block may change, left out.
std::map<std::string, std::string> seven_zip_listing(const std::string& archive) {
    // 7z runs in "/", so `archive` has to be an absolute path. The given password and the empty
    // standard input keep it from waiting for an answer.
    std::istringstream lines(must_run("7z l -slt -p- " + archive + " </dev/null", "/"));
    std::map<std::string, std::string> items;
    std::string line;
    // The heading has a "Path = " line for the archive itself. Skipping to the dashes keeps that
    // from being listed as a member.
    while (std::getline(lines, line) && line != "----------") {
    }
    std::string path, block;
    // Stores the properties gathered so far under their path and starts afresh. With no path, as
    // after two blank lines in a row, nothing is stored.
    auto flush = [&] {
        if (!path.empty()) items[path] = block;
        path.clear();
        block.clear();
    };
    while (std::getline(lines, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        // "Path = " is 7 characters, so "Path = AD.TXT" gives "AD.TXT".
        if (line.starts_with("Path = ")) path = line.substr(7);
        if (!line.starts_with("Packed Size") && !line.starts_with("Block")) block += line + "\n";
    }
    // The last member may have no blank line after it; if it had one, the path is empty by now and
    // this does nothing.
    flush();
    return items;
}

// Names that 7-Zip would otherwise take for a wildcard, a switch or a list file.
const std::vector<std::string> HOSTILE = {"*", "-r", "@x", "!x", "*.TXT", "-ax", "--", "a b", "?"};

// Changes the current directory for a scope. The directory is one for the whole process, so the
// destructor puts it back even when an ASSERT leaves the test early. `from` is initialised before
// the constructor's body moves away.
struct ChangedDirectory {
    explicit ChangedDirectory(const std::string& to) : from(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~ChangedDirectory() { std::filesystem::current_path(from); }
    std::filesystem::path from;
};

TEST(SevenZipFormat, RewriteRemovesExactlyTheNamedMembers) {
    for (std::string options : {""s, "-ms=off"s}) {
        SCOPED_TRACE(options);
        TempDir dir;
        std::vector<TestFile> files = FILES;
        std::string names = "README.TXT AD.TXT sub sub/KEY.NFO EMPTY.TXT";
        for (const std::string& n : HOSTILE) {
            // The text holds the member's own name, so a wrong member taken out or extracted shows
            // in the data too.
            files.push_back({n, "hostile " + n + "\r\n"});
            // Single quotes keep the shell from expanding "*" or splitting "a b".
            names += " '" + n + "'";
        }
        // A list file for "@x" to read, were it one: it would name every member.
        files.push_back({"x", "README.TXT\nEMPTY.TXT\nsub\n"});
        // "x" lies in the folder but is not in `names`, so it is no member of the archive.
        std::string image = make_7z(dir, options, files, names);
        std::string upload = dir.file("UPLOAD.7Z");
        std::map<std::string, std::string> before = seven_zip_listing(upload);

        MemoryInput input(as_bytes(image));
        // The members are read from memory; the path tells the rewrite which upload it works
        // beside.
        SevenZipFormat format(SevenZipRewrite{HostPath{upload}});
        std::size_t member = 0;
        ASSERT_EQ(format.open(input, member), ArchiveFault::NONE);
        // Eight of the 14 members go. "*.TXT", "-ax" and "?" stay along with README.TXT, sub and
        // EMPTY.TXT: "*" read as a wildcard would take them too, and removing sub/KEY.NFO must
        // leave its folder.
        std::vector<std::size_t> removed;
        for (const std::string& n :
             {"AD.TXT"s, "sub/KEY.NFO"s, "*"s, "-r"s, "@x"s, "!x"s, "--"s, "a b"s})
            removed.push_back(member_named(format, n));
        // The indexes follow 7-Zip's order and not the order of the names above, so they are
        // sorted before use.
        std::sort(removed.begin(), removed.end());
        MemoryOutput out;
        {
            ChangedDirectory in_folder(dir.file("in"));  // where "x" lies
            ASSERT_EQ(format.write_without({removed, {}, std::nullopt}, out), ArchiveFault::NONE);
        }
        std::string cleaned = dir.file("CLEANED.7Z");
        std::FILE* f = std::fopen(cleaned.c_str(), "wb");
        std::fwrite(out.bytes().data(), 1, out.bytes().size(), f);
        std::fclose(f);

        // What 7-Zip said of the old archive, less the removed names, is what it must say of the
        // new one. Erasing by name works as the removed members are all files; a folder is "sub/"
        // in members() but "sub" in 7-Zip's listing.
        std::map<std::string, std::string> expected = before;
        for (std::size_t i : removed)
            expected.erase(format.members()[i].name);
        EXPECT_EQ(seven_zip_listing(cleaned), expected);
        for (const auto& [name, data] : {std::pair{"README.TXT"s, README},
                                         {"'*.TXT'"s, "hostile *.TXT\r\n"s},
                                         {"'?'"s, "hostile ?\r\n"s}}) {
            // The names carry their own quotes because they pass through the shell. Were '*.TXT'
            // matched as a pattern, the output would hold other members' text as well.
            EXPECT_EQ(must_run("7z x -so -spd " + cleaned + " -- " + name, "/"), data);
        }
        // The working copy and 7-Zip's own new file are gone.
        std::vector<std::string> left;
        // Lists the top level only, so "in" counts as one entry. CLEANED.7Z is the file this test
        // wrote itself.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"CLEANED.7Z", "UPLOAD.7Z", "in"}));
    }
}

TEST(SevenZipFormat, ARewriteThatCannotRunFails) {
    TempDir dir;
    std::string image = make_7z(dir, "", FILES, "README.TXT AD.TXT");
    MemoryInput input(as_bytes(image));
    // Either of the two members would do, as no rewrite gets as far as removing one.
    std::vector<std::size_t> removed = {1};
    std::size_t member = 0;

    SevenZipFormat no_program(SevenZipRewrite{HostPath{dir.file("UPLOAD.7Z")}, "/nonexistent/7z"});
    ASSERT_EQ(no_program.open(input, member), ArchiveFault::NONE);
    MemoryOutput out;
    EXPECT_EQ(no_program.write_without({removed, {}, std::nullopt}, out),
              ArchiveFault::REWRITE_FAILED);

    FaultPlatform faults;
    // Here the default program is kept and the platform's call to run it is what fails.
    faults.fail(Service::RUN_PROGRAM, 1);
    use_platform(faults);
    SevenZipFormat format(SevenZipRewrite{HostPath{dir.file("UPLOAD.7Z")}});
    ASSERT_EQ(format.open(input, member), ArchiveFault::NONE);
    EXPECT_EQ(format.write_without({removed, {}, std::nullopt}, out), ArchiveFault::REWRITE_FAILED);
    // Put back before the checks, so that the directory scan and later tests do not use `faults`,
    // a local of this test.
    use_platform(host_platform());
    EXPECT_TRUE(faults.fault_reached());
    // Both failed rewrites were given this same output, so neither may have written a byte to it.
    EXPECT_TRUE(out.bytes().empty());
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 2u);  // UPLOAD.7Z and in/: no working copy left

    // Made without a SevenZipRewrite it has no path to work beside: it still opens the archive,
    // but must say that it cannot rewrite.
    SevenZipFormat no_place;
    ASSERT_EQ(no_place.open(input, member), ArchiveFault::NONE);
    EXPECT_FALSE(no_place.can_rewrite());
}

// A run killed during `7z d` leaves the working copy and 7-Zip's new file beside it:
// the next holder of the upload removes both, and nothing else.
TEST(SevenZipFormat, AKilledRewriteLeavesNothingForLong) {
    TempDir dir;
    // The first two dotted names are the working copy and 7-Zip's file, which adds one more
    // ".tmp". A third ".tmp", or another upload's name, matches neither and has to stay.
    for (std::string name :
         {"UPLOAD.7Z", ".UPLOAD.7Z.nixbill-12-345.tmp", ".UPLOAD.7Z.nixbill-12-345.tmp.tmp",
          ".UPLOAD.7Z.nixbill-12-345.tmp.tmp.tmp", ".OTHER.7Z.nixbill-12-345.tmp.tmp"})
        dir.write(name, "x");
    host_platform().remove_temporaries(HostPath{dir.file("UPLOAD.7Z")});
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{".OTHER.7Z.nixbill-12-345.tmp.tmp",
                                        ".UPLOAD.7Z.nixbill-12-345.tmp.tmp.tmp", "UPLOAD.7Z"}));
}

// ---- RAR ----

TEST(RarFormat, ListsAndReadsBothVersions) {
    for (std::string file : {"rar4.rar", "rar5.rar"}) {
        SCOPED_TRACE(file);
        std::string image = data_file(file);
        MemoryInput input(as_bytes(image));
        RarFormat format;
        std::size_t member = 0;
        ASSERT_EQ(format.open(input, member), ArchiveFault::NONE);
        // The RAR members keep a fixed order, so the indexes below are plain numbers. The folder
        // is "sub" here, without the slash that the 7z reader gives it.
        EXPECT_EQ(member_names(format),
                  (std::vector<std::string>{"README.TXT", "AD.TXT", "sub", "sub/KEY.NFO"}));
        EXPECT_FALSE(format.members()[2].has_data);
        // Read in the order 1, 3, 0, so the last decode has to go back to the start.
        EXPECT_EQ(decode(format, 1).data, AD);
        EXPECT_EQ(decode(format, 3).data, KEY);
        std::string readme;
        for (int i = 0; i < 40; ++i)
            readme += "QUIKLIST 1.0 - read me first.\r\n";
        EXPECT_EQ(decode(format, 0).data, readme);
        EXPECT_FALSE(format.can_rewrite());
        MemoryOutput out;
        std::vector<std::size_t> removed = {1};
        // The call is made although can_rewrite() said no: write_without() must refuse by itself,
        // with CANNOT_CLEAN and not REWRITE_FAILED.
        EXPECT_EQ(format.write_without({removed, {}, std::nullopt}, out),
                  ArchiveFault::CANNOT_CLEAN);
    }
}

TEST(RarFormat, RefusesWhatCannotBeRead) {
    struct Case {
        std::string name;
        std::string bytes;
        ArchiveFault fault;
    };
    // The cuts below are placed by searching for text: ten bytes into AD.TXT's data, or three
    // bytes before its name, which is inside its header. In each case open() has to notice, before
    // anything is decoded.
    std::string rar4 = data_file("rar4.rar");
    std::string rar5 = data_file("rar5.rar");
    for (const Case& c :
         {Case{"a RAR 4 volume", data_file("rar4-volume.rar"), ArchiveFault::MULTI_DISK},
          Case{"a RAR 5 volume", data_file("rar5-volume.rar"), ArchiveFault::MULTI_DISK},
          Case{"RAR 5 headers encrypted", data_file("rar5-encrypted-headers.rar"),
               ArchiveFault::ENCRYPTED},
          Case{"RAR 4 cut in a member", rar4.substr(0, rar4.find("NEON") + 10),
               ArchiveFault::DAMAGED},
          Case{"RAR 5 cut in a member", rar5.substr(0, rar5.find("NEON") + 10),
               ArchiveFault::DAMAGED},
          Case{"RAR 5 cut in a header", rar5.substr(0, rar5.find("AD.TXT") - 3),
               ArchiveFault::DAMAGED}}) {
        SCOPED_TRACE(c.name);
        MemoryInput input(as_bytes(c.bytes));
        RarFormat format;
        std::size_t member = 0;
        EXPECT_EQ(format.open(input, member), c.fault);
    }
}

TEST(RarFormat, EncryptedAndDamagedMembers) {
    std::string encrypted = data_file("rar4-encrypted-member.rar");
    MemoryInput input(as_bytes(encrypted));
    RarFormat format;
    std::size_t member = 0;
    ASSERT_EQ(format.open(input, member), ArchiveFault::NONE);
    EXPECT_FALSE(format.members()[0].encrypted);
    EXPECT_TRUE(format.members()[1].encrypted);
    EXPECT_EQ(decode(format, 1).fault, ArchiveFault::ENCRYPTED);
    // A refused member must not stop a later one from being read.
    EXPECT_EQ(decode(format, 3).data, KEY);

    for (std::string file : {"rar4.rar", "rar5.rar"}) {
        SCOPED_TRACE(file);
        std::string damaged = data_file(file);
        // The 'C' of "CITY" becomes 'B'. As nothing is missing, open() succeeds, and the change is
        // found when AD.TXT is decoded.
        damaged[damaged.find("NEON") + 5] ^= 1;
        MemoryInput damaged_input(as_bytes(damaged));
        RarFormat damaged_format;
        ASSERT_EQ(damaged_format.open(damaged_input, member), ArchiveFault::NONE);
        EXPECT_EQ(decode(damaged_format, 1).fault, ArchiveFault::MEMBER_DAMAGED);
        EXPECT_EQ(decode(damaged_format, 3).data, KEY);
    }
}

}  // namespace
