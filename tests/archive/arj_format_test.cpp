// ARJ archives made by Debian's arj with every method, read by ArjFormat: the members
// as their headers declare them, their data decoded and checked, the archive rewritten
// without some members (as `arj t` and `arj l` read it, the kept members' bytes
// unchanged), and the archives that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

// A path ending in "/" stands for an empty folder, and its bytes are ignored.
struct ArjInput {
    std::string path;
    std::string bytes;
};

// Inside single quotes the shell takes everything literally except the quote itself, which has to
// close the string, stand escaped, and open it again: x'y.txt becomes 'x'\''y.txt'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Text that compresses: lines of numbers and words.
std::string text(std::size_t size) {
    // The numbers jump about (0, 919, 838, ...) but are the same in every run. The last line is
    // cut so that the size is exact, which the tests at the edge of the buffer depend on.
    std::string s;
    for (unsigned i = 0; s.size() < size; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + " of the QUIKLIST read-me\r\n";
    s.resize(size);
    return s;
}

// Bytes that do not: a linear congruential sequence.
std::string noise(std::size_t size, std::uint32_t seed) {
    // The unsigned arithmetic wraps at 32 bits, as the sequence needs. The byte comes from bits 23
    // to 30, because the low bits of such a sequence repeat after a short period. The same size
    // and seed give the same bytes again, so a test can rebuild the expected data instead of
    // keeping it.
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
    // Tests call this several times with one folder. Files left from an earlier call would be
    // picked up by arj's own "*" and end up in the wrong archive.
    std::filesystem::remove_all(source);
    std::filesystem::create_directories(source);
    std::string names;
    for (const ArjInput& f : files) {
        std::filesystem::path p = std::filesystem::path(source) / f.path;
        if (!f.path.empty() && f.path.back() == '/') {
            // A folder is made but not named on the command line, so it reaches the archive only
            // when `recurse` is set.
            std::filesystem::create_directories(p);
            continue;
        }
        std::filesystem::create_directories(p.parent_path());
        write_file(p.string(), f.bytes);
        names += " " + quoted(f.path);
    }
    // Every file gets one time, so that a test knows it (an even one: DOS times count
    // in steps of two seconds).
    if (shell("find . -type f -exec touch -d @" + std::to_string(STAMP) + " {} +", source).code !=
        0)
        return {};
    // arj would add to an archive that is already there, and an old file could also hide a run
    // that made none.
    std::filesystem::remove(dir.file(archive));
    // The '*' is quoted so that arj expands it and not the shell. The archive goes one folder up,
    // out of the reach of that pattern.
    std::string command = "env -u ARJ_SW arj a " + options + " -y ../" + archive +
                          (recurse ? " -r -a1 '*'" : names) + " >/dev/null";
    RunResult r = shell(command, source);
    // A caller that does not look for the empty result still notices it: opening no bytes gives
    // NOT_AN_ARCHIVE.
    if (r.code != 0 || !dir.exists(archive)) return {};
    return dir.read(archive);
}

// Runs in the temporary folder itself, where make_arj puts its archives, so they go by their plain
// names. Error output is joined in, so that a failing test can print it.
RunResult arj(const std::string& command, const TempDir& dir) {
    return shell("env -u ARJ_SW arj " + command + " 2>&1", dir.path());
}

// An archive opened from memory, together with the bytes it is read from. The input views `image`,
// so `image` is declared first and must not change afterwards, and an Opened must not be copied or
// moved. After a fault that concerns one member, `member` holds its index.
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
    // The sizes cover the edges: README.TXT is larger than the 32,768-byte buffer, FULL.TXT fills
    // it exactly, and two files have one byte and none. MENU.TXT has noise between two texts, so
    // the packed data must cope with both kinds in one stream.
    static const std::vector<ArjInput> files = {
        {"README.TXT", text(40000)},
        {"NOISE.BIN", noise(9000, 7)},
        {"MENU.TXT", text(3000) + noise(300, 3) + text(2000)},
        {"EMPTY.TXT", ""},
        {"FULL.TXT", text(32768)},  // exactly the buffer's size: still one piece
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
            // The running CRC starts from the preset and is inverted at the end, which gives the
            // usual CRC-32. It is taken over the original bytes and compared with what arj wrote
            // in the header.
            EXPECT_EQ(m.crc32, ~crc32_update(CRC32_PRESET, bytes_of(f.bytes)));
            EXPECT_TRUE(m.has_data);
            EXPECT_TRUE(m.decodable);
            if (f.path != "NOISE.BIN" &&
                f.bytes.size() > 1000) {  // arj stores what does not shrink
                // The third character of the option is the method's digit: "-m3" must show as
                // "method 3", and "-m0" as "stored". The size condition leaves out the small
                // files, which arj may store under whichever method is asked for.
                EXPECT_EQ(m.method,
                          method[2] == '0' ? "stored" : std::string("method ") + method[2]);
            }
            // The limit is one byte above the declared size. A decoder that gave a byte too many
            // would then show it, instead of being cut off at just the right place.
            Decoding d = decode_member(a.format, i, m.size + 1);
            EXPECT_EQ(d.data.fault, ArchiveFault::NONE);
            EXPECT_TRUE(d.data.ended);
            EXPECT_EQ(d.data.produced, f.bytes.size());
            EXPECT_EQ(d.data.crc32, *m.crc32);
            EXPECT_TRUE(d.bytes == f.bytes);
            EXPECT_TRUE(d.whole_matches);
            // The data are handed over in one piece only if they fit the buffer: FULL.TXT with
            // exactly 32,768 bytes still does, README.TXT with 40,000 does not.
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
        // One byte more than the buffer holds, so decoding has to go on after a full buffer and
        // then stop in the middle of the member. Reaching the limit is no fault; `ended` tells
        // that there was more.
        Decoding part = decode_member(a.format, i, 32769);
        EXPECT_EQ(part.data.fault, ArchiveFault::NONE);
        EXPECT_FALSE(part.data.ended);
        EXPECT_EQ(part.data.produced, 32769u);
        EXPECT_TRUE(part.bytes == original.substr(0, 32769));
        EXPECT_FALSE(part.data.whole);  // the buffer held 32,768 of them
        // With a buffer of 1,000 bytes the 40,000 come in at least 40 pieces, so copies from
        // earlier output must work across the borders between pieces.
        Decoding small = decode_member(a.format, i, original.size() + 1, 1000);
        EXPECT_EQ(small.data.fault, ArchiveFault::NONE);
        EXPECT_TRUE(small.bytes == original);
    }
}

TEST(ArjFormat, NamesCommentsFoldersAndTimes) {
    TempDir dir;
    // The byte E9 is no ASCII and, before a space, no valid UTF-8 either. The name must come back
    // byte for byte, without conversion.
    const std::string odd = "caf\xE9 menu.txt";
    std::string image =
        make_arj(dir, {{"a b.txt", "spaced\n"}, {odd, "odd\n"}, {"x'y.txt", "q\n"}}, "-m1 -2d");
    ASSERT_FALSE(image.empty());
    dir.write("comment.txt", "Uploaded to NEON CITY BBS\r\n");
    // arj puts the comment into the finished archive, so the file is read again below; `image`
    // still holds the bytes from before.
    ASSERT_EQ(arj("c A.ARJ -zcomment.txt -y", dir).code, 0);
    Opened a(dir.read("A.ARJ"));
    ASSERT_EQ(a.fault, ArchiveFault::NONE);
    EXPECT_EQ(a.format.comment(), "Uploaded to NEON CITY BBS\r\n");
    for (const char* name : {"a b.txt", "x'y.txt"})
        EXPECT_LT(member_named(a.format, name), 3u) << name;
    ASSERT_LT(member_named(a.format, odd), 3u);
    EXPECT_TRUE(decode_member(a.format, member_named(a.format, odd), 100).bytes == "odd\n");

    EXPECT_EQ(a.format.members()[member_named(a.format, "a b.txt")].stamp.modified_sec,
              STAMP);  // -2d: a DOS time, as local time

    // Folders have no data; arj on Unix records Unix times.
    Opened tree(
        make_arj(dir, {{"tree/deep/f.txt", "deep\n"}, {"tree/empty/", ""}}, "", "T.ARJ", true));
    ASSERT_EQ(tree.fault, ArchiveFault::NONE);
    // An archive without a comment gives no value at all, not an empty string.
    EXPECT_FALSE(tree.format.comment());
    // The folder was laid out as "tree/empty/", but its member name has no slash at the end.
    std::size_t folder = member_named(tree.format, "tree/empty");
    ASSERT_LT(folder, tree.format.members().size());
    EXPECT_FALSE(tree.format.members()[folder].has_data);
    std::size_t file = member_named(tree.format, "tree/deep/f.txt");
    ASSERT_LT(file, tree.format.members().size());
    EXPECT_EQ(tree.format.members()[file].stamp.modified_sec, STAMP);
}

// An image whose headers a test changes and seals again with their CRC.
struct ArjImage {
    std::string bytes;
    // Puts the value together from its highest byte down, since the lowest is stored first. The
    // cast to unsigned char matters: a negative char would fill the upper bits with ones.
    std::uint32_t get32(std::size_t at) const {
        std::uint32_t v = 0;
        for (int k = 3; k >= 0; --k)
            v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
        return v;
    }
    // Changes a field only. If it lies in a header, seal() has to follow, or opening fails on the
    // header's CRC before the changed field is looked at.
    void set32(std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k)
            bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
    }
    // The basic header at `header` gets its CRC again.
    void seal(std::size_t header) {
        // The two bytes after the id give the size of the basic header, and its CRC follows
        // straight after it. With a size of 46 the CRC covers bytes 4 to 49 and is stored at 50.
        // Extended headers have a CRC of their own, which is not touched here.
        std::size_t size = static_cast<unsigned char>(bytes[header + 2]) |
                           static_cast<unsigned char>(bytes[header + 3]) << 8;
        set32(header + 4 + size,
              ~crc32_update(CRC32_PRESET,
                            bytes_of(std::string_view(bytes).substr(header + 4, size))));
    }
};

// Places in a header, from its id.
constexpr std::size_t FLAGS = 8;
// The tests below write 2 here to make a main header and 3 to make a folder.
constexpr std::size_t TYPE = 10;
// The packed length, which decides where the next header is looked for; SIZE is the length after
// unpacking.
constexpr std::size_t COMPRESSED = 16;
constexpr std::size_t SIZE = 20;
// The CRC of the member's unpacked data, not of the header; seal() takes care of that one.
constexpr std::size_t CRC = 24;

// What the tests need of one opened archive, copied out so that it outlives the Opened it came
// from. Extents and members run parallel: one index serves both.
struct Sample {
    std::string image;
    std::vector<ArjFormat::Extent> extents;
    std::vector<MemberRecord> members;
    std::size_t index(std::string_view name) const {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].name == name) return i;
        }
        return members.size();
    }
    // A name that is not there gives an index past the end, and at() then throws, so that no test
    // changes a random place.
    std::size_t header(std::string_view name) const { return extents.at(index(name)).header; }
};

// arj runs only once for all the tests that use this. If it failed, the image is empty and there
// are no extents, so a test has to check the image before it asks for a header.
const Sample& sample() {
    static const Sample s = [] {
        TempDir dir;
        Sample made;
        made.image = make_arj(dir, sample_files(), "-m1 -2o");  // -2o: an extended header each
        Opened a(made.image);
        made.extents = a.format.extents();
        made.members = a.format.members();
        return made;
    }();
    return s;
}

// Works on a copy, so no change reaches the next case. The change itself must seal the header it
// touched, unless a wrong CRC is the point of the case.
std::string changed(const std::function<void(ArjImage&)>& change) {
    ArjImage image{sample().image};
    change(image);
    return image.bytes;
}

TEST(ArjFormat, RefusesArchivesThatAreNotAsTheyShouldBe) {
    const Sample& s = sample();
    ASSERT_FALSE(s.image.empty());
    std::size_t readme = s.header("README.TXT");
    std::size_t ad = s.header("sub/AD.NFO");
    // The archive closes with the four bytes 60 EA 00 00, a header of size zero. Cutting here
    // takes away just that marker.
    std::size_t end = s.image.size() - 4;
    struct Case {
        const char* name;
        std::function<std::string()> image;
        ArchiveFault fault;
    };
    const std::vector<Case> cases = {
        {"text", [] { return std::string("just text\r\n"); }, ArchiveFault::NOT_AN_ARCHIVE},
        {"empty", [] { return std::string(); }, ArchiveFault::NOT_AN_ARCHIVE},
        {"bytes before the main header that are no program", [&] { return "junk" + s.image; },
         ArchiveFault::NOT_AN_ARCHIVE},
        {"cut in the main header", [&] { return s.image.substr(0, 20); }, ArchiveFault::DAMAGED},
        {"cut in a local header", [&] { return s.image.substr(0, ad + 20); },
         ArchiveFault::DAMAGED},
        {"cut in a member's data", [&] { return s.image.substr(0, ad - 10); },
         ArchiveFault::DAMAGED},
        {"no end marker", [&] { return s.image.substr(0, end); }, ArchiveFault::DAMAGED},
        {"main header CRC", [] { return changed([](ArjImage& a) { a.bytes[12] ^= 1; }); },
         ArchiveFault::DAMAGED},
        {"local header CRC",
         [&] { return changed([&](ArjImage& a) { a.bytes[readme + SIZE] ^= 1; }); },
         ArchiveFault::DAMAGED},
        {"extended header CRC",
         [&] {
             // Counted back from the data: two bytes of size zero that end the list of extended
             // headers, four bytes of CRC, then the last byte of the extended header itself, which
             // is the one changed. The sample has such a header because it was made with -2o.
             std::size_t data = s.extents[s.index("README.TXT")].data;
             return changed([&](ArjImage& a) { a.bytes[data - 4 - 2 - 1] ^= 1; });
         },
         ArchiveFault::DAMAGED},
        {"a byte after the end marker", [&] { return s.image + '\0'; }, ArchiveFault::DAMAGED},
        {"a header hidden after the end marker",
         [&] { return s.image + s.image.substr(ad, end - ad) + std::string("\x60\xEA\0\0", 4); },
         ArchiveFault::DAMAGED},
        {"bytes between two members",
         [&] { return s.image.substr(0, ad) + "GARBAGE" + s.image.substr(ad); },
         ArchiveFault::DAMAGED},
        {"data said to run past the archive",
         [&] {
             // The header is sealed again so that the length is its only flaw. Without that the
             // wrong CRC would give the same DAMAGED, and the case would prove nothing about the
             // length.
             return changed([&](ArjImage& a) {
                 a.set32(ad + COMPRESSED, 1000000);
                 a.seal(ad);
             });
         },
         ArchiveFault::DAMAGED},
        {"a second main header among the members",
         [&] {
             // Only the type is wrong here: the header is whole and its CRC fits, but a main
             // header may stand only at the front.
             return changed([&](ArjImage& a) {
                 a.bytes[ad + TYPE] = 2;
                 a.seal(ad);
             });
         },
         ArchiveFault::DAMAGED},
        {"a folder with data",
         [&] {
             // The member keeps its data and its packed length; only the type now says folder, and
             // the two contradict each other.
             return changed([&](ArjImage& a) {
                 a.bytes[ad + TYPE] = 3;
                 a.seal(ad);
             });
         },
         ArchiveFault::DAMAGED},
        {"a member continued in the next volume",
         [&] {
             // The bit is added to the flags already there. The fault must be MULTI_DISK and not
             // DAMAGED, which also shows that the sealed header passed its CRC check.
             return changed([&](ArjImage& a) {
                 a.bytes[ad + FLAGS] |= 0x04;
                 a.seal(ad);
             });
         },
         ArchiveFault::MULTI_DISK},
        {"a member continued from the last volume",
         [&] {
             // The opposite direction from the case before: this member began in an earlier
             // volume, so its first part is not here.
             return changed([&](ArjImage& a) {
                 a.bytes[ad + FLAGS] |= 0x08;
                 a.seal(ad);
             });
         },
         ArchiveFault::MULTI_DISK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_fault<ArjFormat>(c.image()), c.fault);
    }
}

// What the scan can tell from an upload's first bytes.
TEST(ArjFormat, Signature) {
    EXPECT_TRUE(ArjFormat::signature(bytes_of(sample().image)));
    // open() calls this image and the cut one below DAMAGED. The signature gives a plain no for
    // both, since it accepts only a main header that is complete and has the right CRC.
    EXPECT_FALSE(ArjFormat::signature(bytes_of(changed([](ArjImage& a) { a.bytes[12] ^= 1; }))));
    EXPECT_FALSE(ArjFormat::signature(bytes_of(sample().image.substr(0, 20))));
    EXPECT_FALSE(ArjFormat::signature(bytes_of("just text\r\n")));
}

TEST(ArjFormat, RefusesTwoMembersOfOneName) {
    // arj itself adds a folder's file twice when given the folder and the file (after
    // another name: a folder named first is taken for the base folder).
    TempDir dir;
    // Laid out by hand, because make_arj names only files on the command line and this case needs
    // the folder named as well.
    std::filesystem::create_directories(dir.file("source/sub"));
    write_file(dir.file("source/sub/in.txt"), "w");
    write_file(dir.file("source/x.txt"), "x");
    ASSERT_EQ(shell("env -u ARJ_SW arj a -a1 -y ../D.ARJ x.txt sub sub/in.txt >/dev/null",
                    dir.file("source"))
                  .code,
              0);
    Opened d(dir.read("D.ARJ"));
    EXPECT_EQ(d.fault, ArchiveFault::DUPLICATE_NAME);
    // Counted from zero, this is the third member, where the name turns up again.
    EXPECT_EQ(d.member, 2u);
}

TEST(ArjFormat, RefusesEveryPartOfAMultiVolumeArchive) {
    TempDir dir;
    // Noise does not shrink, so 60,000 bytes in volumes of 20K need at least three files. make_arj
    // returns the first one only; the others are read from the folder below.
    std::string first = make_arj(dir, {{"NOISE.BIN", noise(60000, 9)}}, "-m1 -v20K");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(open_fault<ArjFormat>(first), ArchiveFault::MULTI_DISK);
    EXPECT_EQ(open_fault<ArjFormat>(dir.read("A.A01")), ArchiveFault::MULTI_DISK);
    EXPECT_EQ(open_fault<ArjFormat>(dir.read("A.A02")), ArchiveFault::MULTI_DISK);
}

// The data checked when they are decoded whole: sizes that lie, a wrong CRC, garbled
// and undecodable members.
TEST(ArjFormat, MemberDataThatDoNotMatchTheirHeader) {
    TempDir dir;
    std::string packed = make_arj(dir, sample_files(), "-m1");
    std::string stored = make_arj(dir, sample_files(), "-m0", "S.ARJ");
    // With -g arj garbles the data with a password but leaves the headers readable, so the archive
    // still opens and only its members cannot be decoded.
    std::string garbled = make_arj(dir, sample_files(), "-m1 -gsecret", "G.ARJ");
    std::string no_data = make_arj(dir, sample_files(), "-j#", "N.ARJ");
    auto with = [](const std::string& image, const char* name, std::size_t field,
                   std::int64_t delta) {
        // The image is opened unchanged, just to find where the member's header lies. The change
        // then goes into a copy that is sealed again, so the lie gets past open() and has to be
        // caught while decoding.
        Opened a(image);
        std::size_t h = a.format.extents().at(member_named(a.format, name)).header;
        ArjImage b{image};
        // The sum is cut to 32 bits, so adding 1 to a CRC of FFFFFFFF gives 0, which is still a
        // different value.
        b.set32(h + field, static_cast<std::uint32_t>(b.get32(h + field) + delta));
        b.seal(h);
        return b.bytes;
    };
    struct Case {
        const char* name;
        std::string image;
        const char* member;
        ArchiveFault fault;
    };
    // README.TXT has 40,000 bytes and MENU.TXT 5,300. Declared one longer, the data run out early,
    // which counts as damage. Declared one shorter, there is a byte too many, and that must be
    // told as oversized, not as a CRC that does not fit.
    const std::vector<Case> cases = {
        {"as made", packed, "README.TXT", ArchiveFault::NONE},
        {"packed, said to be longer", with(packed, "README.TXT", SIZE, 1), "README.TXT",
         ArchiveFault::MEMBER_DAMAGED},
        {"packed, said to be shorter", with(packed, "README.TXT", SIZE, -1), "README.TXT",
         ArchiveFault::MEMBER_OVERSIZED},
        {"packed, wrong CRC", with(packed, "README.TXT", CRC, 1), "README.TXT",
         ArchiveFault::MEMBER_DAMAGED},
        {"stored, said to be longer", with(stored, "MENU.TXT", SIZE, 1), "MENU.TXT",
         ArchiveFault::MEMBER_DAMAGED},
        {"stored, said to be shorter", with(stored, "MENU.TXT", SIZE, -1), "MENU.TXT",
         ArchiveFault::MEMBER_OVERSIZED},
        {"stored, wrong CRC", with(stored, "MENU.TXT", CRC, 1), "MENU.TXT",
         ArchiveFault::MEMBER_DAMAGED},
        {"garbled", garbled, "MENU.TXT", ArchiveFault::ENCRYPTED},
        {"only the CRC stored (-j#)", no_data, "MENU.TXT", ArchiveFault::METHOD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened a(c.image);
        // Each of these archives opens without a fault, even the garbled one. What is wrong
        // belongs to one member and shows only when that member is decoded.
        ASSERT_EQ(a.fault, ArchiveFault::NONE);
        std::size_t i = member_named(a.format, c.member);
        // The limit is one above the declared size. For README.TXT said to have 39,999 bytes it is
        // 40,000, which leaves room to notice the extra byte.
        Decoding d = decode_member(a.format, i, a.format.members()[i].size + 1);
        EXPECT_EQ(d.data.fault, c.fault);
        // The extra byte of an oversized member is noticed but not handed over.
        EXPECT_LE(d.bytes.size(), a.format.members()[i].size);
    }
}

// Every byte of a packed member's data changed in turn: a fault or the right data,
// never more than the declared size, and never a read or write out of bounds (the
// sanitizers' build runs this too).
TEST(ArjFormat, CorruptStreamsFailCleanly) {
    TempDir dir;
    for (const char* method : {"-m1", "-m4"}) {
        SCOPED_TRACE(method);
        std::string image =
            make_arj(dir, {{"MENU.TXT", text(3000) + noise(300, 3) + text(2000)}}, method);
        Opened a(image);
        ASSERT_EQ(a.fault, ArchiveFault::NONE);
        const ArjFormat::Extent& e = a.format.extents()[0];
        std::uint64_t size = a.format.members()[0].size;
        // The packed data lie from `data` up to but not including `end`, and the loop takes every
        // third place. Each round changes a fresh copy, so the damage does not add up.
        for (std::uint64_t at = e.data; at < e.end; at += 3) {
            ArjImage b{image};
            // Exclusive-or with a value that is not zero changes the byte whatever it was.
            b.bytes[at] = static_cast<char>(b.bytes[at] ^ 0x5A);
            Opened c(b.bytes);
            // Opening looks at the headers, whose CRCs do not cover the members' data, so the
            // damage goes unnoticed until the member is decoded.
            ASSERT_EQ(c.fault, ArchiveFault::NONE);
            Decoding d = decode_member(c.format, 0, size + 1);
            EXPECT_LE(d.bytes.size(), size);
            // A changed byte may leave the result as it was. If no fault is told, the data must be
            // the original, not merely of the right length.
            if (d.data.fault == ArchiveFault::NONE) {
                EXPECT_TRUE(d.bytes == text(3000) + noise(300, 3) + text(2000));
            }
        }
    }
}

// What `arj l` lists of an archive: its member names, one a line, in order.
std::vector<std::string> arj_names(const TempDir& dir, const std::string& archive) {
    // A member's line begins with a three-digit number and ") ", as in "001) README.TXT". There
    // `at` points to the bracket, the number is the three characters before it, and the name runs
    // from two places after it to the end of the line.
    RunResult r = arj("v " + archive, dir);
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = r.output.find(") ", at)) != std::string::npos) {
        // On the first line there is no earlier line break; npos + 1 then wraps to 0, the start of
        // the output.
        std::size_t line = r.output.rfind('\n', at);
        std::size_t end = r.output.find('\n', at);
        std::string number = r.output.substr(line + 1, at - line - 1);
        // Three digits alone between the start of the line and the bracket; this skips other lines
        // in which ") " happens to stand.
        if (number.size() == 3 && std::all_of(number.begin(), number.end(), ::isdigit))
            names.push_back(r.output.substr(at + 2, end - at - 2));
        // Goes on at the end of the line, so a ") " inside a member's name is not taken for a new
        // entry.
        at = end;
    }
    return names;
}

// From the member's header to the end of its data, with the extended headers in between.
std::string span_of(const std::string& image, const ArjFormat::Extent& e) {
    return image.substr(e.header, e.end - e.header);
}

TEST(ArjFormat, RewriteWithoutMembersKeepsTheOthersByteForByte) {
    TempDir dir;
    for (const char* options : {"-m1", "-m4 -2o", "-m1 -hk", "-m1 -je"}) {
        SCOPED_TRACE(options);
        dir.write("comment.txt", "NEON CITY BBS\r\n");
        // arj runs in the folder "source", so the comment file is one level up from it.
        Opened a(make_arj(dir, sample_files(), std::string(options) + " -z../comment.txt"));
        ASSERT_EQ(a.fault, ArchiveFault::NONE);
        if (std::string(options).find("-je") != std::string::npos) {
            ASSERT_EQ(a.image.substr(0, 4), std::string("\x7F") + "ELF");  // a self-extractor
        }
        std::vector<std::size_t> removed = {member_named(a.format, "README.TXT"),
                                            member_named(a.format, "sub/AD.NFO")};
        // Nothing here fixes the order in which arj stored the two, so their indices are put in
        // rising order.
        std::sort(removed.begin(), removed.end());
        // No member is replaced, and no new comment is given, which must keep the old one, as the
        // check further down shows.
        std::string image = rewritten(a.format, {removed, {}, std::nullopt});
        ASSERT_FALSE(image.empty());
        dir.write("B.ARJ", image);
        RunResult tested = arj("t B.ARJ", dir);
        EXPECT_EQ(tested.code, 0) << tested.output;

        Opened b(image);
        ASSERT_EQ(b.fault, ArchiveFault::NONE);
        std::vector<std::string> kept;
        std::size_t k = 0;
        // `i` runs over the old members and `k` over the kept ones only. If members 0 and 6 of
        // seven go, old member 1 is compared with new member 0, and old 5 with new 4.
        for (std::size_t i = 0; i < a.format.members().size(); ++i) {
            if (std::find(removed.begin(), removed.end(), i) != removed.end()) continue;
            kept.push_back(a.format.members()[i].name);
            ASSERT_LT(k, b.format.members().size());
            EXPECT_TRUE(span_of(a.image, a.format.extents()[i]) ==
                        span_of(image, b.format.extents()[k]))
                << a.format.members()[i].name;
            ++k;
        }
        EXPECT_EQ(b.format.members().size(), kept.size());
        EXPECT_EQ(arj_names(dir, "B.ARJ"), kept);
        EXPECT_EQ(b.format.comment(), "NEON CITY BBS\r\n");
        // Everything before the first member (a self-extractor's program, the main
        // header) is kept, but ARJ-PROTECT's recovery data: the new archive has none.
        std::size_t first = a.format.extents()[0].header;
        if (std::string(options).find("-hk") == std::string::npos) {
            EXPECT_TRUE(image.substr(0, first) == a.image.substr(0, first));
        } else {
            // With -hk the file must stop right after the four-byte end marker. Recovery data left
            // behind it would make the image longer than that.
            EXPECT_EQ(image.size(), b.format.extents().back().end + 4);
        }
        EXPECT_EQ(image.substr(image.size() - 4), std::string("\x60\xEA\0\0", 4));
    }
}

TEST(ArjFormat, RewriteWithANewCommentAndAReplacedMember) {
    TempDir dir;
    Opened a(make_arj(dir, sample_files(), "-m1 -2o"));
    ASSERT_EQ(a.fault, ArchiveFault::NONE);
    std::size_t ad = member_named(a.format, "sub/AD.NFO");
    std::size_t readme = member_named(a.format, "README.TXT");
    const std::string inner = "the cleaned inner archive\r\n";
    // The index counts members of the old archive. The new bytes are only viewed, so `inner` has
    // to live until the rewrite is done.
    std::vector<ReplacedMember> replaced = {{readme, bytes_of(inner)}};
    std::vector<std::size_t> removed = {ad};
    // Removing, replacing and a new comment in a single pass, so one change must not upset the
    // place of another.
    std::string image = rewritten(a.format, {removed, replaced, std::string("Our own board\r\n")});
    ASSERT_FALSE(image.empty());
    dir.write("B.ARJ", image);
    RunResult tested = arj("t B.ARJ", dir);
    EXPECT_EQ(tested.code, 0) << tested.output;
    Opened b(image);
    ASSERT_EQ(b.fault, ArchiveFault::NONE);
    EXPECT_EQ(b.format.comment(), "Our own board\r\n");
    // Looked up again, because removing a member can move the ones after it to a lower index.
    std::size_t i = member_named(b.format, "README.TXT");
    ASSERT_LT(i, b.format.members().size());
    // The new data go in unpacked, so the old method in the header has to give way to "stored",
    // and the CRC must be that of the new data. The modification time stays that of the member
    // replaced.
    EXPECT_EQ(b.format.members()[i].method, "stored");
    EXPECT_EQ(b.format.members()[i].crc32, ~crc32_update(CRC32_PRESET, bytes_of(inner)));
    EXPECT_EQ(decode_member(b.format, i, 1000).bytes, inner);
    EXPECT_EQ(b.format.members()[i].stamp.modified_sec,
              a.format.members()[readme].stamp.modified_sec);
    // arj prints the member itself, which checks the new header against a second reader. Its
    // output holds more than the data, so they are searched for in it.
    RunResult printed = arj("p B.ARJ README.TXT", dir);
    EXPECT_NE(printed.output.find(inner), std::string::npos) << printed.output;

    // A comment ARJ cannot hold is refused, not cut.
    MemoryOutput out;
    // 2,049 characters are too long. The rewrite must report this instead of writing a shortened
    // comment.
    EXPECT_EQ(a.format.write_without({removed, {}, std::string(2049, 'x')}, out),
              ArchiveFault::REWRITE_FAILED);
    // In the header a zero byte ends the comment, so "a", zero, "b" would be read back as "a". The
    // length 3 is passed because the string would otherwise stop at that zero itself.
    EXPECT_EQ(a.format.write_without({removed, {}, std::string("a\0b", 3)}, out),
              ArchiveFault::REWRITE_FAILED);
}

}  // namespace
