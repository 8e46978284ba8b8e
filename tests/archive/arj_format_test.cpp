// ARJ archives made by Debian's arj with every method, read by ArjFormat: the members
// as their headers declare them, their data decoded and checked, the archive rewritten
// without some members (as `arj t` and `arj l` read it, the kept members' bytes
// unchanged), and the archives that must be refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/arj_format.h"
#include "fingerprint/crc32.h"
#include "format_test_support.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"

namespace {

constexpr std::int64_t STAMP = 981173106;  // 3 February 2001

struct ArjInput {
    std::string path;
    std::string bytes;
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// Text that compresses: lines of numbers and words.
std::string text(std::size_t size) {
    std::string s;
    for (unsigned i = 0; s.size() < size; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + " of the QUIKLIST read-me\r\n";
    s.resize(size);
    return s;
}

// Bytes that do not: a linear congruential sequence.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string s(size, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 23);
    }
    return s;
}

// Lays the files out in `dir`/source and runs "arj a OPTIONS -y ../ARCHIVE names..."
// there (or, with `names` empty, arj's own "*" with -r), without ARJ_SW; the archive's
// bytes, empty when arj failed.
std::string make_arj(const TempDir& dir, const std::vector<ArjInput>& files,
                     const std::string& options, const std::string& archive = "A.ARJ",
                     bool recurse = false) {
    std::string source = dir.file("source");
    std::filesystem::remove_all(source);
    std::filesystem::create_directories(source);
    std::string names;
    for (const ArjInput& f : files) {
        std::filesystem::path p = std::filesystem::path(source) / f.path;
        if (!f.path.empty() && f.path.back() == '/') {
            std::filesystem::create_directories(p);
            continue;
        }
        std::filesystem::create_directories(p.parent_path());
        write_file(p.string(), f.bytes);
        names += " " + quoted(f.path);
    }
    // Every file gets one time, so that a test knows it (an even one: DOS times count
    // in steps of two seconds).
    if (shell("find . -type f -exec touch -d @" + std::to_string(STAMP) + " {} +", source).code != 0)
        return {};
    std::filesystem::remove(dir.file(archive));
    std::string command = "env -u ARJ_SW arj a " + options + " -y ../" + archive +
                          (recurse ? " -r -a1 '*'" : names) + " >/dev/null";
    RunResult r = shell(command, source);
    if (r.code != 0 || !dir.exists(archive)) return {};
    return dir.read(archive);
}

RunResult arj(const std::string& command, const TempDir& dir) {
    return shell("env -u ARJ_SW arj " + command + " 2>&1", dir.path());
}

struct Opened {
    std::string image;
    MemoryInput input;
    ArjFormat format;
    ArchiveFault fault = ArchiveFault::NONE;
    std::size_t member = 0;
    explicit Opened(std::string bytes) : image(std::move(bytes)), input(bytes_of(image)) {
        fault = format.open(input, member);
    }
};

const std::vector<ArjInput>& sample_files() {
    static const std::vector<ArjInput> files = {
        {"README.TXT", text(40000)},
        {"NOISE.BIN", noise(9000, 7)},
        {"MENU.TXT", text(3000) + noise(300, 3) + text(2000)},
        {"EMPTY.TXT", ""},
        {"ONE.TXT", "x"},
        {"sub/AD.NFO", "Call our BBS tonight!\r\n"},
    };
    return files;
}

TEST(ArjFormat, EveryMethodDecodesToTheOriginals) {
    TempDir dir;
    for (const char* method : {"-m0", "-m1", "-m2", "-m3", "-m4"}) {
        SCOPED_TRACE(method);
        Opened a(make_arj(dir, sample_files(), method));
        ASSERT_FALSE(a.image.empty());
        ASSERT_EQ(a.fault, ArchiveFault::NONE);
        ASSERT_EQ(a.format.members().size(), sample_files().size());
        for (const ArjInput& f : sample_files()) {
            SCOPED_TRACE(f.path);
            std::size_t i = member_named(a.format, f.path);
            ASSERT_LT(i, a.format.members().size());
            const MemberRecord& m = a.format.members()[i];
            EXPECT_EQ(m.size, f.bytes.size());
            EXPECT_EQ(m.crc32, ~crc32_update(CRC32_PRESET, bytes_of(f.bytes)));
            EXPECT_TRUE(m.has_data);
            EXPECT_TRUE(m.decodable);
            if (f.path != "NOISE.BIN" && f.bytes.size() > 1000)  // arj stores what does not shrink
                EXPECT_EQ(m.method, method[2] == '0' ? "stored" : std::string("method ") + method[2]);
            Decoded d = decode(a.format, i, m.size + 1);
            EXPECT_EQ(d.data.fault, ArchiveFault::NONE);
            EXPECT_TRUE(d.data.ended);
            EXPECT_EQ(d.data.produced, f.bytes.size());
            EXPECT_EQ(d.data.crc32, *m.crc32);
            EXPECT_TRUE(d.bytes == f.bytes);
            EXPECT_TRUE(d.whole_matches);
            EXPECT_EQ(d.data.whole.has_value(), f.bytes.size() <= 32768);
        }
    }
}

TEST(ArjFormat, DecodingStopsAtTheLimitAndThroughASmallBuffer) {
    TempDir dir;
    const std::string& original = sample_files()[0].bytes;
    for (const char* method : {"-m0", "-m1", "-m4"}) {
        SCOPED_TRACE(method);
        Opened a(make_arj(dir, sample_files(), method));
        ASSERT_EQ(a.fault, ArchiveFault::NONE);
        std::size_t i = member_named(a.format, "README.TXT");
        Decoded part = decode(a.format, i, 32769);
        EXPECT_EQ(part.data.fault, ArchiveFault::NONE);
        EXPECT_FALSE(part.data.ended);
        EXPECT_EQ(part.data.produced, 32769u);
        EXPECT_TRUE(part.bytes == original.substr(0, 32769));
        EXPECT_FALSE(part.data.whole);  // the buffer held 32,768 of them
        Decoded small = decode(a.format, i, original.size() + 1, 1000);
        EXPECT_EQ(small.data.fault, ArchiveFault::NONE);
        EXPECT_TRUE(small.bytes == original);
    }
}

TEST(ArjFormat, NamesCommentsFoldersAndTimes) {
    TempDir dir;
    const std::string odd = "caf\xE9 menu.txt";
    std::string image = make_arj(dir, {{"a b.txt", "spaced\n"}, {odd, "odd\n"}, {"x'y.txt", "q\n"}},
                                 "-m1 -2d");
    ASSERT_FALSE(image.empty());
    dir.write("comment.txt", "Uploaded to NEON CITY BBS\r\n");
    ASSERT_EQ(arj("c A.ARJ -zcomment.txt -y", dir).code, 0);
    Opened a(dir.read("A.ARJ"));
    ASSERT_EQ(a.fault, ArchiveFault::NONE);
    EXPECT_EQ(a.format.comment(), "Uploaded to NEON CITY BBS\r\n");
    for (const char* name : {"a b.txt", "x'y.txt"})
        EXPECT_LT(member_named(a.format, name), 3u) << name;
    ASSERT_LT(member_named(a.format, odd), 3u);
    EXPECT_TRUE(decode(a.format, member_named(a.format, odd), 100).bytes == "odd\n");

    EXPECT_EQ(a.format.members()[member_named(a.format, "a b.txt")].stamp.modified_sec,
              STAMP);  // -2d: a DOS time, as local time

    // Folders have no data; arj on Unix records Unix times.
    Opened tree(make_arj(dir, {{"tree/deep/f.txt", "deep\n"}, {"tree/empty/", ""}}, "", "T.ARJ",
                         true));
    ASSERT_EQ(tree.fault, ArchiveFault::NONE);
    EXPECT_FALSE(tree.format.comment());
    std::size_t folder = member_named(tree.format, "tree/empty");
    ASSERT_LT(folder, tree.format.members().size());
    EXPECT_FALSE(tree.format.members()[folder].has_data);
    std::size_t file = member_named(tree.format, "tree/deep/f.txt");
    ASSERT_LT(file, tree.format.members().size());
    EXPECT_EQ(tree.format.members()[file].stamp.modified_sec, STAMP);
}

}  // namespace
