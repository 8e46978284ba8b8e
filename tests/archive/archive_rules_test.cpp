// What the scan does with members it reads in other methods or cannot read at all, with
// names that EXCLUDE patterns match, with the archive's own comment, self-extractors,
// and the records it keeps: each archive made by Info-ZIP zip or 7-Zip (or laid out by
// hand where neither writes the form), cleaned, and read back by unzip or 7z and by the
// archive layer's own reader.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/archive_io.h"
#include "archive/zip_format.h"
#include "session/exit_codes.h"
#include "support/scan_fixture.h"
#include "support/zip_archive.h"

namespace {

using Names = std::vector<std::string>;

const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
const std::string README = "QUIKLIST 1.0 - read me first.\r\n";

std::string filler(std::size_t size, char seed) {
    std::string s(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return s;
}

// A scan's world with UP.ZIP beside the configuration; the archive as it was is kept.
struct Upload : ScanFixture {
    std::string before;
    explicit Upload(std::vector<std::string> extra = {}) {
        configure(standard_configuration(extra));
        dir.make_dir(STORE_DIR);
        database_of({CRC_AD});
    }
    void put(const std::string& image) {
        before = image;
        dir.write("UP.ZIP", image);
        dir.write("before.zip", image);
    }
    RunResult scan(std::vector<std::string> args = {}) const {
        args.insert(args.begin(), "-AUP.ZIP");
        return run(args);
    }
    std::string now() const { return dir.read("UP.ZIP"); }
    // The names left, in order, each kept member's stored bytes as they were.
    Names kept() const {
        std::vector<RawMember> old = raw_members(dir.file("before.zip"));
        Names names;
        for (const RawMember& m : raw_members(dir.file("UP.ZIP"))) {
            names.push_back(m.name);
            auto was = std::find_if(old.begin(), old.end(),
                                    [&](const RawMember& o) { return o.name == m.name; });
            EXPECT_TRUE(was != old.end() && was->compressed == m.compressed) << m.name;
        }
        return names;
    }
};

// Files laid out in a folder of `dir` and put into an archive by 7-Zip with `options`.
std::string seven_zip(const TempDir& dir,
                      const std::vector<std::pair<std::string, std::string>>& files,
                      const std::string& options) {
    dir.make_dir("7z");
    std::string names;
    for (const auto& [name, bytes] : files) {
        dir.write("7z/" + name, bytes);
        names += " " + name;
    }
    RunResult r = shell("7z a -tzip " + options + " ../SEVEN.ZIP" + names, dir.file("7z"));
    EXPECT_EQ(r.code, 0) << r.output;
    return read_file(dir.file("SEVEN.ZIP"));
}

std::string zstd_compressed(const std::string& bytes, const TempDir& dir) {
    dir.write("plain", bytes);
    EXPECT_EQ(shell("zstd -q -f plain -o plain.zst", dir.path()).code, 0);
    return read_file(dir.file("plain.zst"));
}

std::string patched_method(const std::string& image, const char* member, std::uint16_t method) {
    ZipImage z(image);
    z.set16(z.central(member) + ZipImage::CENTRAL_METHOD, method);
    z.set16(z.local(member) + ZipImage::LOCAL_METHOD, method);
    return z.bytes();
}

}  // namespace

// Every method that the build decodes is examined like deflate: the ads found by their
// data leave, and the other members keep their bytes.
TEST(ArchiveRules, MembersInEveryMethodThatIsReadAreExamined) {
    struct Case {
        const char* name;
        std::function<std::string(const TempDir&)> image;
    } const cases[] = {
        {"LZMA (7-Zip)",
         [](const TempDir& d) {
             return seven_zip(d,
                              {{"README.TXT", README}, {"AD.TXT", CRC_AD}, {"KEY.NFO", KEYWORD_AD}},
                              "-mm=LZMA");
         }},
        {"bzip2 (7-Zip)",
         [](const TempDir& d) {
             return seven_zip(d,
                              {{"README.TXT", README}, {"AD.TXT", CRC_AD}, {"KEY.NFO", KEYWORD_AD}},
                              "-mm=BZip2");
         }},
        {"xz (7-Zip)",
         [](const TempDir& d) {
             return seven_zip(d,
                              {{"README.TXT", README}, {"AD.TXT", CRC_AD}, {"KEY.NFO", KEYWORD_AD}},
                              "-mm=XZ");
         }},
        {"zstd (laid out by hand, zstd's frames)",
         [](const TempDir& d) {
             std::vector<HandMember> members;
             for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
                      {"README.TXT", README}, {"AD.TXT", CRC_AD}, {"KEY.NFO", KEYWORD_AD}}) {
                 HandMember m = stored_member(name, bytes);
                 m.data = zstd_compressed(bytes, d);
                 m.method = 93;
                 members.push_back(m);
             }
             return hand_zip(members);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Upload f;
        f.put(c.image(f.dir));

        RunResult r = f.scan();

        EXPECT_EQ(r.code, EXIT_OK) << r.output;
        EXPECT_NE(r.output.find(crc_detection("AD.TXT", "deleted")), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(keyword_detection(1, "KEY.NFO", "stored as BBS_AD.001")),
                  std::string::npos);
        EXPECT_EQ(f.kept(), Names{"README.TXT"});
        EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
    }
}

// Old DOS methods (and any other the build cannot read): an ad whose directory record a
// record matches is removed all the same, its bytes copied as they are; what the scan
// need not read is kept when no extractor can bring out of it anything else than its
// declared size.
TEST(ArchiveRules, WhatCannotBeDecodedIsJudgedByItsDirectoryRecord) {
    struct Case {
        const char* name;
        const char* member;
        std::uint16_t method;
        std::string disposal;
        int code;
        Names kept;
        std::string body;
    } const cases[] = {
        {"a recorded ad compressed by implode",
         "OLD.AD",
         6,
         "CRC_DISP delete",
         EXIT_OK,
         {"README.TXT", "BIG.DAT", "MID.DAT"},
         checking(1, "README.TXT") + checking(2, "OLD.AD") +
             crc_detection("OLD.AD", "deleted (by its directory record)") + checking(3, "BIG.DAT") +
             skipping(3, "BIG.DAT") + checking(4, "MID.DAT") + totals(4, 1)},
        {"a recorded ad compressed by shrink whose copy is due",
         "OLD.AD",
         1,
         "CRC_DISP store",
         EXIT_AD_IN_PLACE,
         {"README.TXT", "OLD.AD", "BIG.DAT", "MID.DAT"},
         checking(1, "README.TXT") + checking(2, "OLD.AD") +
             crc_detection("OLD.AD", "not stored (by its directory record)") +
             "      ERROR: Unable to store a copy of OLD.AD; the file is kept.\n" +
             checking(3, "BIG.DAT") + skipping(3, "BIG.DAT") + checking(4, "MID.DAT") +
             totals(4, 1)},
        {"a large member compressed by implode",
         "BIG.DAT",
         6,
         "CRC_DISP delete",
         EXIT_OK,
         {"README.TXT", "BIG.DAT", "MID.DAT"},
         checking(1, "README.TXT") + checking(2, "OLD.AD") + crc_detection("OLD.AD", "deleted") +
             checking(3, "BIG.DAT") + skipping(3, "BIG.DAT") + checking(4, "MID.DAT") +
             totals(4, 1)},
        {"a member of 5,000 bytes compressed by reduce",
         "MID.DAT",
         3,
         "CRC_DISP delete",
         EXIT_OK,
         {"README.TXT", "BIG.DAT", "MID.DAT"},
         checking(1, "README.TXT") + checking(2, "OLD.AD") + crc_detection("OLD.AD", "deleted") +
             checking(3, "BIG.DAT") + skipping(3, "BIG.DAT") + checking(4, "MID.DAT") +
             totals(4, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Upload f({c.disposal});
        std::string image = make_zip(f.dir.path(), "MADE.ZIP",
                                     {{"README.TXT", README},
                                      {"OLD.AD", CRC_AD},
                                      {"BIG.DAT", filler(40000, 1)},
                                      {"MID.DAT", filler(5000, 2)}});
        f.put(patched_method(image, c.member, c.method));

        RunResult r = f.scan();

        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.output, run_output(c.body, c.code));
        EXPECT_EQ(f.kept(), c.kept);
    }
}

// A large encrypted member is kept like any large member: no one extracts it without its
// password, the scan no more than a downloader.
TEST(ArchiveRules, ALargeEncryptedMemberIsKeptAndTheAdsAroundItLeave) {
    Upload f;
    seven_zip(f.dir, {{"README.TXT", README}, {"AD.TXT", CRC_AD}}, "");
    f.dir.write("7z/GAME.DAT", filler(60000, 3));
    ASSERT_EQ(shell("7z a -tzip -mem=AES256 -psecret ../SEVEN.ZIP GAME.DAT", f.dir.file("7z")).code,
              0);
    f.put(f.dir.read("SEVEN.ZIP"));

    RunResult r = f.scan();

    EXPECT_EQ(r.code, EXIT_OK) << r.output;
    Names kept = f.kept();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (Names{"GAME.DAT", "README.TXT"}));
    EXPECT_EQ(shell("7z t -psecret UP.ZIP", f.dir.path()).code, 0);
}

// EXCLUDE spares a name the keyword test, never a fingerprint's match; a member's name
// is its last part after a slash or a backslash, as DOS archivers separate folders.
TEST(ArchiveRules, ExcludeSparesOnlyTheKeywordTest) {
    Upload f({"EXCLUDE FILE_ID.DIZ"});
    f.put(make_zip(f.dir.path(), "MADE.ZIP",
                   {{"README.TXT", README},
                    {"deep/er/FILE_ID.DIZ", CRC_AD},
                    {"STARLANE\\FILE_ID.DIZ", KEYWORD_AD},
                    {"docs/file_id.diz", KEYWORD_AD}}));

    RunResult r = f.scan();

    EXPECT_EQ(r.code, EXIT_OK);
    EXPECT_EQ(r.output, run_output(checking(1, "README.TXT") + checking(2, "DEEP/ER/FILE_ID.DIZ") +
                                       crc_detection("DEEP/ER/FILE_ID.DIZ", "deleted") +
                                       checking(3, "STARLANE\\FILE_ID.DIZ") +
                                       skipping(3, "STARLANE\\FILE_ID.DIZ") +
                                       checking(4, "DOCS/FILE_ID.DIZ") +
                                       skipping(4, "DOCS/FILE_ID.DIZ") + totals(4, 1),
                                   EXIT_OK));
    EXPECT_EQ(f.kept(), (Names{"README.TXT", "STARLANE\\FILE_ID.DIZ", "docs/file_id.diz"}));
}

// jar writes the UTF-8 flag in both records of a member; a rewrite that wrote the
// central records anew lost it there, and unzip -t then failed on a good upload.
TEST(ArchiveRules, KeptCentralRecordsAreCopiedExactlyButForTheirOffsets) {
    Upload f;
    ZipImage z(
        make_zip(f.dir.path(), "MADE.ZIP",
                 {{"AD.TXT", CRC_AD}, {"README.TXT", README}, {"LAST.TXT", filler(900, 4)}}));
    for (const char* name : {"README.TXT", "LAST.TXT"}) {
        z.set16(z.central(name) + 8, 0x0800);
        z.set16(z.local(name) + ZipImage::LOCAL_FLAGS, 0x0800);
    }
    f.put(z.bytes());

    ASSERT_EQ(f.scan().code, EXIT_OK);

    EXPECT_TRUE(unzip_tests_clean(f.dir.file("UP.ZIP")));
    ZipImage after(f.now());
    for (const char* name : {"README.TXT", "LAST.TXT"}) {
        std::size_t was = z.central(name);
        std::size_t is = after.central(name);
        std::string old_record = z.bytes().substr(was, ZipImage::CENTRAL_NAME + 40);
        std::string new_record = after.bytes().substr(is, ZipImage::CENTRAL_NAME + 40);
        old_record.replace(42, 4, new_record.substr(42, 4));  // the offset alone changes
        EXPECT_TRUE(old_record == new_record) << name;
        EXPECT_EQ(after.get32(is + 42),
                  z.get32(was + 42) - (z.local("README.TXT") - z.local("AD.TXT")));
    }
    EXPECT_EQ(f.kept(), (Names{"README.TXT", "LAST.TXT"}));
}

// Boards stamped their ad into every upload's comment: it gets the keyword test, and an
// ad comment is cleared, or replaced by the sysop's text (ARCHIVE_COMMENT).
TEST(ArchiveRules, TheArchiveCommentIsExamined) {
    struct Case {
        const char* name;
        std::string comment;
        std::vector<std::string> config;
        std::vector<std::string> args;
        int code;
        std::string after;  // the comment now, as unzip -z shows it
        std::string detection;
    } const cases[] = {
        {"an ad comment, cleared",
         KEYWORD_AD,
         {},
         {},
         EXIT_OK,
         "",
         keyword_detection(1, "ARCHIVE COMMENT", "stored as BBS_AD.001")},
        {"an ad comment, replaced",
         KEYWORD_AD,
         {"ARCHIVE_COMMENT Checked at the Dragon BBS", "KEYWORD_DISP delete"},
         {},
         EXIT_OK,
         "Checked at the Dragon BBS\n",
         keyword_detection(1, "ARCHIVE COMMENT", "deleted")},
        {"an ad comment, with a list file",
         KEYWORD_AD,
         {},
         {"-Lads.lst"},
         EXIT_AD_IN_PLACE,
         "Call our BBS tonight!\nSysOp: Joe, Node 2, 2400 baud.\n",
         keyword_detection(1, "ARCHIVE COMMENT", "stored as BBS_AD.001") +
             "      ERROR: ARCHIVE COMMENT cannot be listed; it is kept.\n"},
        {"a comment that is no ad", "Uploaded 1994.", {}, {}, EXIT_OK, "Uploaded 1994.\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Upload f(c.config);
        ZipImage z(make_zip(f.dir.path(), "MADE.ZIP", {{"README.TXT", README}}));
        z.set16(z.end_record() + 20, static_cast<std::uint16_t>(c.comment.size()));
        f.put(z.bytes() + c.comment);

        RunResult r = f.scan(c.args);

        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.output, run_output(checking(1, "README.TXT") + c.detection +
                                           totals(1, c.detection.empty() ? 0 : 1),
                                       c.code));
        EXPECT_EQ(unzip_comment(f.dir.file("UP.ZIP")), c.after);
        EXPECT_TRUE(unzip_tests_clean(f.dir.file("UP.ZIP")));
        if (c.after == unzip_comment(f.dir.file("before.zip"))) {
            EXPECT_TRUE(f.now() == f.before);
        }
        if (c.code == EXIT_OK && !c.detection.empty() && c.config.empty()) {
            EXPECT_EQ(f.dir.read("store/bbs_ad.001"), KEYWORD_AD);
        }
    }
}

// A self-extractor whose offsets count from the start of its ZIP part (not fixed with
// zip -A) is read by where its central directory really is, and keeps that convention.
TEST(ArchiveRules, ASelfExtractorNotFixedWithZipAIsCleanedWithItsOffsetsAsTheyCount) {
    Upload f;
    std::string zip_part =
        make_zip(f.dir.path(), "MADE.ZIP",
                 {{"README.TXT", README}, {"AD.TXT", CRC_AD}, {"LAST.TXT", filler(900, 5)}});
    const std::string program = "MZ" + filler(3000, 6);
    f.put(program + zip_part);

    RunResult r = f.scan();

    EXPECT_EQ(r.code, EXIT_OK) << r.output;
    std::string now = f.now();
    ASSERT_EQ(now.compare(0, program.size(), program), 0) << "the program is kept";
    f.dir.write("part.zip", now.substr(program.size()));
    EXPECT_TRUE(unzip_tests_clean(f.dir.file("part.zip"))) << "offsets from the ZIP part";
    EXPECT_EQ(f.kept(), (Names{"README.TXT", "LAST.TXT"}));
}

// With ARCHIVE_VERIFY, every member is decoded whole and its CRC tested, as extracting
// tested it; without, a member too large to be examined is read only as far as 32 KiB.
TEST(ArchiveRules, ArchiveVerifyTestsEveryMembersCrc) {
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "ARCHIVE_VERIFY YES" : "without ARCHIVE_VERIFY");
        Upload f(verify ? std::vector<std::string>{"ARCHIVE_VERIFY YES"}
                        : std::vector<std::string>{});
        ZipImage z(make_zip(f.dir.path(), "MADE.ZIP",
                            {{"BIG.DAT", filler(40000, 7)}, {"README.TXT", README}}));
        for (std::size_t at : {z.central("BIG.DAT") + ZipImage::CENTRAL_CRC,
                               z.local("BIG.DAT") + ZipImage::LOCAL_CRC})
            z.set32(at, z.get32(at) ^ 1);
        f.put(z.bytes());

        RunResult r = f.scan();

        int code = verify ? EXIT_MEMBER_DAMAGED : EXIT_OK;
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.output,
                  run_output(verify ? checking(1, "BIG.DAT") +
                                          "\nERROR: Member 'BIG.DAT' of 'UP.ZIP' is damaged: its "
                                          "data do not match its CRC and size.\n"
                                    : checking(1, "BIG.DAT") + skipping(1, "BIG.DAT") +
                                          checking(2, "README.TXT") + totals(2, 0),
                             code));
        EXPECT_TRUE(f.now() == f.before);
    }
}

// A member whose data a rewrite replaces (an archive nested in it, cleaned) is deflated
// under a new local header and central record; the others stay as they were.
TEST(ArchiveRules, AReplacedMemberIsWrittenDeflatedUnderNewRecords) {
    TempDir dir;
    std::string image = make_zip(
        dir.path(), "MADE.ZIP",
        {{"README.TXT", README}, {"INNER.ZIP", filler(3000, 8)}, {"LAST.TXT", filler(900, 9)}});
    MemoryInput input(std::as_bytes(std::span(image)));
    ZipFormat zip;
    std::size_t member = 0;
    ASSERT_EQ(zip.open(input, member), ArchiveFault::NONE);
    const std::string inner = filler(5000, 10);
    ReplacedMember replaced[] = {{1, std::as_bytes(std::span(inner))}};
    ArchiveChanges changes;
    changes.replaced = replaced;
    changes.comment = "cleaned";
    MemoryOutput out;

    ASSERT_EQ(zip.write_without(changes, out), ArchiveFault::NONE);

    dir.write("NEW.ZIP", std::string_view(reinterpret_cast<const char*>(out.bytes().data()),
                                          out.bytes().size()));
    EXPECT_TRUE(unzip_tests_clean(dir.file("NEW.ZIP")));
    EXPECT_EQ(unzip_comment(dir.file("NEW.ZIP")), "cleaned\n");
    std::vector<RawMember> before = raw_members(dir.file("MADE.ZIP"));
    std::vector<RawMember> after = raw_members(dir.file("NEW.ZIP"));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_TRUE(after[0].compressed == before[0].compressed);
    EXPECT_TRUE(after[1].data == inner);
    EXPECT_TRUE(after[2].compressed == before[2].compressed);
    EXPECT_NE(unzip_records(dir.file("NEW.ZIP"))["INNER.ZIP"].find("deflated"), std::string::npos);
}
