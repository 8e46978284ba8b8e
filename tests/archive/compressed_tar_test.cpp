// Compressed tars made by GNU tar with gzip, bzip2, xz and zstd, read and rewritten
// (what the real decompressor and tar then find in the new archive); a lone gzip file;
// a .tgz bomb, streams cut short or damaged, bytes after the stream.
#include "archive/compressed_tar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive_test_files.h"

namespace {

using namespace std::string_literals;

// Each test builds an archive with the real command-line tools in a temporary directory, loads it
// into memory, opens it with CompressedTar and checks the fault or the members found. Where an
// archive is rewritten, the new bytes go back to disk and the same tools read them, so an
// independent decoder judges the result. The refusal tests feed open() an oversized, damaged or
// failing input and expect a particular fault.
const std::string README = "QUIKLIST 1.0 - read me first.\r\n";
const std::string AD = "NEON CITY - the best files in town, 28.8k\r\n";

void write_file(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// `program` is pasted into a shell command before " -dc", so it may carry options of its own, as
// "zstd -q" does.
struct Kind {
    Compression compression;
    std::string tar_option;
    std::string program;
};

const std::vector<Kind> KINDS = {{Compression::GZIP, "-z", "gzip"},
                                 {Compression::BZIP2, "-j", "bzip2"},
                                 {Compression::XZ, "-J", "xz"},
                                 {Compression::ZSTD, "--zstd", "zstd -q"}};

TEST(CompressedTar, ReadsAndRewritesEachCompression) {
    for (const Kind& k : KINDS) {
        SCOPED_TRACE(k.program);
        TempDir dir;
        lay_out(dir, "in",
                {{"README.TXT", README},
                 {"AD.TXT", AD},
                 {"sub/", ""},
                 {"sub/BIG.DAT", std::string(100000, 'b')}});
        // The order of the names fixes the member indexes used below: 1 is AD.TXT, 3 is
        // sub/BIG.DAT. Without --no-recursion, tar would descend into sub and store BIG.DAT twice.
        must_run("tar " + k.tar_option +
                     " --no-recursion -cf ../UPLOAD README.TXT AD.TXT sub sub/BIG.DAT",
                 dir.file("in"));
        std::string image = file_bytes(dir.file("UPLOAD"));
        MemoryInput input(as_bytes(image));
        // Only the input is passed, and UPLOAD has no extension anyway, so the compression must be
        // recognised from the bytes.
        EXPECT_EQ(compression_of(identify_archive(input).type), k.compression);
        CompressedTar archive(k.compression);
        std::size_t member = 0;
        ASSERT_EQ(archive.open(input, member), ArchiveFault::NONE);
        EXPECT_TRUE(archive.holds_tar());
        EXPECT_EQ(member_names(archive),
                  (std::vector<std::string>{"README.TXT", "AD.TXT", "sub/", "sub/BIG.DAT"}));
        EXPECT_EQ(decode(archive, 1).data, AD);
        // 100000 bytes fill 196 tar blocks of 512, the last one only in part, so the padding must
        // not show up in the data.
        EXPECT_EQ(decode(archive, 3).data, std::string(100000, 'b'));

        MemoryOutput out;
        std::vector<std::size_t> removed = {1};
        ASSERT_EQ(archive.write_without({removed, {}, std::nullopt}, out), ArchiveFault::NONE);
        write_file(dir.file("NEW"), as_string(out.bytes()));
        EXPECT_EQ(must_run(k.program + " -dc NEW | tar -tf -", dir.path()),
                  "README.TXT\nsub/\nsub/BIG.DAT\n");
        EXPECT_EQ(must_run(k.program + " -dc NEW | tar -xOf - README.TXT", dir.path()), README);
    }
}

TEST(CompressedTar, ALoneGzipFileIsOneMember) {
    TempDir dir;
    lay_out(dir, "in", {{"ADVERT.ANS", AD}});
    // gzip stores the file's name and time in the header; -n leaves both out, which gives the
    // nameless case.
    must_run("gzip -c ADVERT.ANS > ../NAMED.GZ && gzip -nc ADVERT.ANS > ../NAMELESS.GZ",
             dir.file("in"));
    std::string named = file_bytes(dir.file("NAMED.GZ"));
    MemoryInput input(as_bytes(named));
    // The last argument is a fallback name: the header's ADVERT.ANS must win over it here, while
    // NAMELESS.GZ below has to use it.
    CompressedTar archive(Compression::GZIP, COMPRESSED_EXPANDED_LIMIT, "NAMED");
    std::size_t member = 0;
    ASSERT_EQ(archive.open(input, member), ArchiveFault::NONE);
    EXPECT_FALSE(archive.holds_tar());
    ASSERT_EQ(member_names(archive), std::vector<std::string>{"ADVERT.ANS"});
    EXPECT_EQ(archive.members()[0].size, AD.size());
    // This time comes from the gzip header, which took it from the file, so it depends on the
    // stamp lay_out gives its files.
    EXPECT_EQ(archive.members()[0].stamp.modified_sec, 1700000000);
    EXPECT_EQ(decode(archive, 0).data, AD);

    // Its one member cannot leave (nothing would be left); its data can be replaced.
    MemoryOutput out;
    std::vector<std::size_t> all = {0};
    EXPECT_EQ(archive.write_without({all, {}, std::nullopt}, out), ArchiveFault::ALL_ADS);
    std::string cleaned = "a cleaned archive";
    std::vector<ReplacedMember> replaced = {{0, as_bytes(cleaned)}};
    MemoryOutput again;
    ASSERT_EQ(archive.write_without({{}, replaced, std::nullopt}, again), ArchiveFault::NONE);
    // The file is called NEW.GZ, so the ADVERT.ANS that gzip -lN prints in its fourth column can
    // only come from the header.
    write_file(dir.file("NEW.GZ"), as_string(again.bytes()));
    EXPECT_EQ(must_run("gzip -dc NEW.GZ", dir.path()), cleaned);
    // The new stream keeps the name its header had.
    EXPECT_EQ(must_run("gzip -lN NEW.GZ | tail -1 | awk '{print $4}'", dir.path()), "ADVERT.ANS\n");

    std::string nameless = file_bytes(dir.file("NAMELESS.GZ"));
    MemoryInput nameless_input(as_bytes(nameless));
    CompressedTar unnamed(Compression::GZIP, COMPRESSED_EXPANDED_LIMIT, "NAMELESS");
    ASSERT_EQ(unnamed.open(nameless_input, member), ArchiveFault::NONE);
    EXPECT_EQ(member_names(unnamed), std::vector<std::string>{"NAMELESS"});
}

// A small .tgz that expands far: refused at the limit, never passed.
TEST(CompressedTar, ABombStopsAtTheLimit) {
    TempDir dir;
    must_run(
        "head -c 50000000 /dev/zero > ZEROS.DAT && tar -czf BOMB.TGZ ZEROS.DAT && rm ZEROS.DAT",
        dir.path());
    std::string bomb = file_bytes(dir.file("BOMB.TGZ"));
    // Deflate shrinks zeros by about 1000 to 1, so 50,000,000 bytes come to roughly 50 KB.
    EXPECT_LT(bomb.size(), 100000u);
    MemoryInput input(as_bytes(bomb));
    // The limit is 1,048,576 bytes, about a 47th of what the stream holds.
    CompressedTar archive(Compression::GZIP, 1 << 20);
    std::size_t member = 0;
    EXPECT_EQ(archive.open(input, member), ArchiveFault::LIMITS);
    // A refusal alone would not show that expansion stopped in time; what is held afterwards must
    // fit the limit too.
    EXPECT_LE(archive.expanded().size(), 1u << 20);
}

struct Broken {
    std::string name;
    std::function<void(std::string&)> change;
    ArchiveFault fault;
};

TEST(CompressedTar, DamagedStreamsAreRefused) {
    TempDir dir;
    lay_out(dir, "in", {{"README.TXT", README}, {"AD.TXT", AD}});
    must_run("tar -czf ../UPLOAD.TGZ README.TXT AD.TXT", dir.file("in"));
    const std::string image = file_bytes(dir.file("UPLOAD.TGZ"));
    // A gzip stream ends with a 4-byte CRC and a 4-byte length, low byte first, so size - 8 and
    // size - 4 hit just those fields and leave the compressed data intact. "hidden" does not start
    // with gzip's signature, so it cannot pass as a further member.
    const std::vector<Broken> cases = {
        {"cut short", [](std::string& s) { s.resize(s.size() / 2); }, ArchiveFault::DAMAGED},
        {"its CRC wrong", [](std::string& s) { s[s.size() - 8] ^= 1; }, ArchiveFault::DAMAGED},
        {"its length wrong", [](std::string& s) { s[s.size() - 4] ^= 1; }, ArchiveFault::DAMAGED},
        {"bytes after the stream", [](std::string& s) { s += "hidden"; }, ArchiveFault::DAMAGED},
        {"its data damaged", [](std::string& s) { s[s.size() / 2] ^= 0x55; },
         ArchiveFault::DAMAGED},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so damage does not add up.
        std::string broken = image;
        c.change(broken);
        MemoryInput input(as_bytes(broken));
        CompressedTar archive(Compression::GZIP);
        std::size_t member = 0;
        EXPECT_EQ(archive.open(input, member), c.fault);
    }
    // The image is undamaged here, so the fault must come from the failed read and stay distinct
    // from DAMAGED.
    FailingInput failing(as_bytes(image), 2);
    CompressedTar archive(Compression::GZIP);
    std::size_t member = 0;
    EXPECT_EQ(archive.open(failing, member), ArchiveFault::UNREADABLE);
}

// gzip decodes members one after another as one file: so does the format.
TEST(CompressedTar, ConcatenatedGzipMembersAreOneStream) {
    TempDir dir;
    lay_out(dir, "in", {{"README.TXT", README}, {"AD.TXT", AD}});
    // The cut after byte 700 falls in the padding of README.TXT's data block (bytes 512 to 1023).
    // AD.TXT's header, at 1024, is therefore wholly in the second gzip member, and a reader that
    // stopped after the first would miss it.
    must_run(
        "tar -cf - README.TXT AD.TXT > ../WHOLE.TAR && head -c 700 ../WHOLE.TAR | gzip -c > "
        "../TWO.GZ && "
        "tail -c +701 ../WHOLE.TAR | gzip -c >> ../TWO.GZ",
        dir.file("in"));
    std::string image = file_bytes(dir.file("TWO.GZ"));
    MemoryInput input(as_bytes(image));
    CompressedTar archive(Compression::GZIP);
    std::size_t member = 0;
    ASSERT_EQ(archive.open(input, member), ArchiveFault::NONE);
    EXPECT_EQ(member_names(archive), (std::vector<std::string>{"README.TXT", "AD.TXT"}));
    // Comparing the whole expansion also covers padding and the closing zero blocks, which the
    // member names do not show.
    EXPECT_EQ(as_string(archive.expanded()), file_bytes(dir.file("WHOLE.TAR")));
}

}  // namespace
