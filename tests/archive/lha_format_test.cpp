// LHA archives of levels 0, 1 and 2 and methods -lh0-, -lh5-, -lh6- and -lh7- (made
// once by jlha, tests/archive/data/README), read by LhaFormat: the members as their
// headers declare them, their data decoded and checked by CRC-16, the archive
// rewritten without some members (as lhasa's `lha t` and `lha l` read it, the kept
// members' bytes unchanged), and the archives that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "archive/lha_format.h"
#include "archive/lzh_decoder.h"
#include "fingerprint/crc32.h"
#include "format_test_support.h"
#include "support/temp_dir.h"
#include "support/zip_archive.h"

namespace {

// Compared for the level 2 samples and for the level 3 archive built from one of them; the tests
// make no claim about the dates of levels 0 and 1.
constexpr std::int64_t STAMP = 981173106;  // 3 February 2001, as the files were dated

// The files the archives were made of (data/README).
std::string text(std::size_t size) {
    // Whole lines are added until the text is at least as long as asked, then the last one is cut.
    // The number in each line jumps about (0, 919, 838, 757), so neighbouring lines differ. The
    // text depends on the size alone, so a shorter text is a prefix of a longer one.
    std::string s;
    for (unsigned i = 0; s.size() < size; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + " of the QUIKLIST read-me\r\n";
    s.resize(size);
    return s;
}

// Rebuilds a member's content from its name as the archive spells it, folder included. A name not
// listed here gives an empty string, so a sample with a new member needs a line here too, or its
// data will be compared with nothing.
std::string original(std::string_view name) {
    if (name == "README.TXT") return text(20000);
    if (name == "sub/MENU.TXT") return text(3000);
    if (name == "AD.NFO") return "Call our BBS tonight!\r\n";
    return {};
}

std::string data_file(const std::string& name) {
    return read_file(std::string(ARCHIVE_TEST_DATA) + "/" + name);
}

// Keeps the bytes, the input over them and the reader together for as long as a test looks at the
// members. Members are initialised in the order they are declared, so image has to stay before
// input, which is built from it. The constructor opens the archive at once and leaves the outcome
// in fault, which callers check before they use format.
struct Opened {
    std::string image;
    MemoryInput input;
    LhaFormat format;
    ArchiveFault fault = ArchiveFault::NONE;
    std::size_t member = 0;
    explicit Opened(std::string bytes) : image(std::move(bytes)), input(bytes_of(image)) {
        fault = format.open(input, member);
    }
};

// What one archive must declare, with its members in archive order, since the tests compare them
// by index. The level 2 sample with a folder lists "sub/" as a member of its own, with method
// -lhd- and no data.
struct Sample {
    const char* file;
    unsigned level;
    std::vector<std::pair<std::string, std::string>> members;  // name and method
};

const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = {
        {"L0_LH5.LZH",
         0,
         {{"README.TXT", "-lh5-"}, {"AD.NFO", "-lh0-"}, {"sub/MENU.TXT", "-lh5-"}}},
        {"L1_LH5.LZH",
         1,
         {{"README.TXT", "-lh5-"}, {"AD.NFO", "-lh0-"}, {"sub/MENU.TXT", "-lh5-"}}},
        {"L2_LH5.LZH",
         2,
         {{"README.TXT", "-lh5-"},
          {"AD.NFO", "-lh0-"},
          {"sub/", "-lhd-"},
          {"sub/MENU.TXT", "-lh5-"}}},
        {"L2_LH6.LZH", 2, {{"README.TXT", "-lh6-"}, {"sub/MENU.TXT", "-lh6-"}}},
        {"L1_LH7.LZH", 1, {{"README.TXT", "-lh7-"}, {"sub/MENU.TXT", "-lh7-"}}},
        {"L0_LH0.LZH", 0, {{"AD.NFO", "-lh0-"}, {"sub/MENU.TXT", "-lh0-"}}},
    };
    return all;
}

TEST(LhaFormat, EveryLevelAndMethodDecodesToTheOriginals) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.file);
        Opened a(data_file(s.file));
        ASSERT_EQ(a.fault, ArchiveFault::NONE);
        ASSERT_EQ(a.format.members().size(), s.members.size());
        for (std::size_t i = 0; i < s.members.size(); ++i) {
            // members() and entries() run in parallel: index i is the same member in both, and it
            // is also the number that decode_member and the rewriting take.
            const MemberRecord& m = a.format.members()[i];
            SCOPED_TRACE(m.name);
            EXPECT_EQ(m.name, s.members[i].first);
            EXPECT_EQ(m.method, s.members[i].second);
            EXPECT_EQ(a.format.entries()[i].level, s.level);
            EXPECT_FALSE(m.crc32);  // LHA's check is a CRC-16
            EXPECT_TRUE(m.decodable);
            if (s.level == 2) {
                EXPECT_EQ(m.stamp.modified_sec, STAMP);
            }
            if (m.method == "-lhd-") {
                EXPECT_FALSE(m.has_data);
                continue;
            }
            std::string expected = original(m.name);
            EXPECT_EQ(m.size, expected.size());
            // The limit is one byte above the declared size, so a decoder that gave too much would
            // show it instead of being cut off at exactly the right length.
            Decoding d = decode_member(a.format, i, m.size + 1);
            EXPECT_EQ(d.data.fault, ArchiveFault::NONE);
            EXPECT_TRUE(d.data.ended);
            EXPECT_TRUE(d.bytes == expected);
            // CRC-32 ends with an inversion. crc32_update returns the running value, so it is
            // inverted here before it is compared with the finished one.
            EXPECT_EQ(d.data.crc32, ~crc32_update(CRC32_PRESET, bytes_of(expected)));
            EXPECT_TRUE(d.data.whole && d.whole_matches);
            // Decodes again with a limit of 1000 bytes, which must stop without a fault. The 23
            // bytes of AD.NFO fit, so that member ends; README.TXT (20000) and MENU.TXT (3000)
            // stop early and give their first 1000 bytes.
            Decoding part = decode_member(a.format, i, 1000, 300);
            EXPECT_EQ(part.data.fault, ArchiveFault::NONE);
            EXPECT_EQ(part.data.ended, m.size < 1000);
            EXPECT_TRUE(part.bytes == expected.substr(0, 1000));
        }
    }
}

RunResult lha(const std::string& command, const TempDir& dir) {
    // Runs in the temporary folder, so archives are named without a path. Error output is joined
    // to the normal output, so a failed assertion can print what the tool complained about.
    return shell("lha " + command + " 2>&1", dir.path());
}

// The names `lha l` lists, in order.
std::vector<std::string> lha_names(const TempDir& dir, const std::string& archive) {
    RunResult r = lha("l " + archive, dir);
    std::vector<std::string> names;
    std::size_t at = 0;
    bool inside = false;
    while (at < r.output.size()) {
        std::size_t end = r.output.find('\n', at);
        // A last line without a newline runs to the end of the output; at then passes the size and
        // the loop stops.
        if (end == std::string::npos) end = r.output.size();
        std::string line = r.output.substr(at, end - at);
        at = end + 1;
        // The list stands between two rules of dashes. The first turns inside on and the second
        // turns it off, which leaves out the column headings above and the totals below.
        if (line.rfind("----", 0) == 0) {
            inside = !inside;
            continue;
        }
        // The name is taken as what follows the last space, so this holds only for names without
        // spaces, as all the samples have.
        std::size_t name = line.rfind(' ');
        if (inside && name != std::string::npos) names.push_back(line.substr(name + 1));
    }
    return names;
}

// The member's header and data together, as they lie in the image. Offsets in an Entry count from
// the start of the image it was read from, so the two must belong together.
std::string span_of(const std::string& image, const LhaFormat::Entry& e) {
    return image.substr(e.header, e.end - e.header);
}

// Removes one member and checks the result twice: with the external tool, and by opening it again
// to compare each kept member's span with its span in the source.
TEST(LhaFormat, RewriteWithoutMembersKeepsTheOthersByteForByte) {
    TempDir dir;
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.file);
        Opened a(data_file(s.file));
        ASSERT_EQ(a.fault, ArchiveFault::NONE);
        std::vector<std::size_t> removed = {member_named(a.format, "sub/MENU.TXT")};
        std::string image = rewritten(a.format, {removed, {}, std::nullopt});
        ASSERT_FALSE(image.empty());
        dir.write("B.LZH", image);
        RunResult tested = lha("t B.LZH", dir);
        EXPECT_EQ(tested.code, 0) << tested.output;

        Opened b(image);
        ASSERT_EQ(b.fault, ArchiveFault::NONE);
        std::vector<std::string> kept;
        // i walks the source archive and k the rewritten one. k moves on only for a kept member,
        // so after the removed one the two differ by one. The check on k comes before it is used
        // as an index.
        for (std::size_t i = 0, k = 0; i < a.format.members().size(); ++i) {
            if (i == removed[0]) continue;
            kept.push_back(a.format.members()[i].name);
            ASSERT_LT(k, b.format.members().size());
            EXPECT_TRUE(span_of(a.image, a.format.entries()[i]) ==
                        span_of(image, b.format.entries()[k++]));
        }
        EXPECT_EQ(b.format.members().size(), kept.size());
        EXPECT_EQ(lha_names(dir, "B.LZH"), kept);
        // The rewritten archive must still close with the zero byte that ends an LHA archive.
        EXPECT_EQ(image.back(), '\0');
    }
}

// The replaced member keeps its place, name and date but becomes a stored one (-lh0-), whatever
// method it had. Since no member is removed, the index found in the source is valid in the
// rewritten archive too.
TEST(LhaFormat, RewriteWithAReplacedMemberStoresItWithNewChecks) {
    TempDir dir;
    const std::string inner = "the cleaned inner archive\r\n";
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.file);
        Opened a(data_file(s.file));
        ASSERT_EQ(a.fault, ArchiveFault::NONE);
        std::size_t menu = member_named(a.format, "sub/MENU.TXT");
        std::vector<ReplacedMember> replaced = {{menu, bytes_of(inner)}};
        std::string image = rewritten(a.format, {{}, replaced, std::nullopt});
        ASSERT_FALSE(image.empty());
        dir.write("B.LZH", image);
        RunResult tested = lha("t B.LZH", dir);
        EXPECT_EQ(tested.code, 0) << tested.output;
        RunResult printed = lha("p B.LZH sub/MENU.TXT", dir);
        // Looks for the text anywhere in the output, because the tool may print more than the
        // member's content.
        EXPECT_NE(printed.output.find(inner), std::string::npos) << printed.output;

        Opened b(image);
        ASSERT_EQ(b.fault, ArchiveFault::NONE);
        ASSERT_EQ(b.format.members().size(), a.format.members().size());
        const MemberRecord& m = b.format.members()[menu];
        EXPECT_EQ(m.name, "sub/MENU.TXT");
        EXPECT_EQ(m.method, "-lh0-");
        EXPECT_EQ(m.stamp.modified_sec, a.format.members()[menu].stamp.modified_sec);
        Decoding d = decode_member(b.format, menu, 1000);
        EXPECT_EQ(d.data.fault, ArchiveFault::NONE);
        EXPECT_EQ(d.bytes, inner);
    }
}

// An image whose headers a test changes, with their checksum and header CRC made
// right again.
struct LhaImage {
    std::string bytes;
    void set32(std::size_t at, std::uint32_t v) {
        // Low byte first, as LHA stores its numbers: 99999 is 0x1869F and is written as 9F 86 01
        // 00.
        for (int k = 0; k < 4; ++k)
            bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
    }
    std::uint32_t get32(std::size_t at) const {
        std::uint32_t v = 0;
        // Reads from the highest byte down. The cast to unsigned char keeps a byte of 0x80 or more
        // from being extended with its sign and spoiling the bits above it.
        for (int k = 3; k >= 0; --k)
            v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
        return v;
    }
    // Recomputes the checks after a change. The entry comes from the image before the change, so a
    // change may alter values in the header but must not move it or alter its length.
    void seal(const LhaFormat::Entry& e) {
        auto* b = reinterpret_cast<std::byte*>(bytes.data()) + e.header;
        std::span<std::byte> header(b, e.header_size);
        if (e.level <= 1) {
            // In levels 0 and 1 the first byte counts the header bytes that follow the first two.
            // The sum therefore covers bytes 2 to base - 1, and its low eight bits go into byte 1.
            std::size_t base = static_cast<std::size_t>(header[0]) + 2;
            unsigned sum = 0;
            for (std::size_t i = 2; i < base; ++i)
                sum += static_cast<unsigned>(header[i]);
            header[1] = static_cast<std::byte>(sum & 0xFF);
        }
        if (e.header_crc) {
            // The CRC is computed with its own two bytes as zero, so they are cleared first. This
            // has to follow the checksum step, because the CRC covers the whole header, the
            // checksum byte included.
            put16(header, *e.header_crc, 0);
            put16(header, *e.header_crc, crc16_update(0, header));
        }
    }
};

// Offsets from the start of a header to its 32-bit packed and original sizes. They are the same in
// levels 0, 1 and 2, so the cases can use them on each sample.
constexpr std::size_t COMPRESSED = 7;
constexpr std::size_t SIZE = 11;

struct Made {
    std::string image;
    std::vector<LhaFormat::Entry> entries;
    std::vector<MemberRecord> members;
};

// Opens the sample once and copies the entries and members out, so they outlast the reader. The
// cases use their offsets to place cuts and changes in copies of the image.
Made made(const char* file) {
    Made m;
    m.image = data_file(file);
    Opened a(m.image);
    m.entries = a.format.entries();
    m.members = a.format.members();
    return m;
}

// Applies one change to a copy of the image, then seals that member's header. The checksum and CRC
// are right again, so what is refused afterwards is the changed value itself and not a broken
// check. The change gets the header's offset in the image, to which field offsets are added.
std::string changed(const Made& m, std::size_t member,
                    const std::function<void(LhaImage&, std::size_t header)>& change) {
    LhaImage image{m.image};
    change(image, m.entries.at(member).header);
    image.seal(m.entries.at(member));
    return image.bytes;
}

TEST(LhaFormat, RefusesArchivesThatAreNotAsTheyShouldBe) {
    Made l1 = made("L1_LH5.LZH");
    Made l2 = made("L2_LH5.LZH");
    ASSERT_EQ(l1.members.size(), 3u);
    ASSERT_EQ(l2.members.size(), 4u);
    std::size_t second = l1.entries[1].header;
    // Members two and three without the end marker, used to put real headers where none may
    // follow.
    std::string tail = l1.image.substr(second, l1.entries[2].end - second);
    struct Case {
        const char* name;
        std::function<std::string()> image;
        ArchiveFault fault;
    };
    // Each case holds a function, so its image is built only when the loop below reaches it. A
    // missing end marker is accepted, while a zero byte with no member before it is not an
    // archive.
    const std::vector<Case> cases = {
        {"text", [] { return std::string("just text\r\n"); }, ArchiveFault::NOT_AN_ARCHIVE},
        {"empty", [] { return std::string(); }, ArchiveFault::NOT_AN_ARCHIVE},
        {"an end marker alone", [] { return std::string(1, '\0'); }, ArchiveFault::NOT_AN_ARCHIVE},
        {"no end marker", [&] { return l1.image.substr(0, l1.image.size() - 1); },
         ArchiveFault::NONE},
        {"cut in a header", [&] { return l1.image.substr(0, second + 10); }, ArchiveFault::DAMAGED},
        {"cut in an extended header", [&] { return l1.image.substr(0, second + 30); },
         ArchiveFault::DAMAGED},
        {"cut in a member's data", [&] { return l1.image.substr(0, second - 5); },
         ArchiveFault::DAMAGED},
        {"a wrong checksum",
         [&] {
             std::string s = l1.image;
             s[1] = static_cast<char>(s[1] + 1);
             return s;
         },
         ArchiveFault::DAMAGED},
        {"a wrong header CRC (level 1)",
         [&] {
             // header_crc counts from the start of its header. It serves as an index into the
             // image here because the first header begins at offset 0. The header is not sealed
             // again, so the stored CRC no longer matches.
             std::string s = l1.image;
             s[*l1.entries[0].header_crc] ^= 1;
             return s;
         },
         ArchiveFault::DAMAGED},
        {"a wrong header CRC (level 2)",
         [&] {
             // A header of this level ends with the two-byte size of the next extended header, so
             // the third byte from the end is the last one before that field.
             std::string s = l2.image;
             s[l2.entries[0].header + l2.entries[0].header_size - 3] ^= 1;  // in the name
             return s;
         },
         ArchiveFault::DAMAGED},
        {"a byte after the end marker", [&] { return l1.image + '\0'; }, ArchiveFault::DAMAGED},
        {"a header hidden after the end marker", [&] { return l1.image + tail + '\0'; },
         ArchiveFault::DAMAGED},
        {"bytes between two members",
         [&] { return l1.image.substr(0, second) + "GARBAGE" + l1.image.substr(second); },
         ArchiveFault::DAMAGED},
        {"data said to run past the archive",
         [&] {
             // The header is sealed, so only the length is wrong: the data would have to go on
             // past the end of the image.
             return changed(l2, 0,
                            [](LhaImage& a, std::size_t h) { a.set32(h + COMPRESSED, 99999); });
         },
         ArchiveFault::DAMAGED},
        {"a folder with data",
         [&] {
             return changed(l2, 2, [](LhaImage& a, std::size_t h) { a.set32(h + COMPRESSED, 1); });
         },
         ArchiveFault::DAMAGED},
        {"two members of one name",
         [&] {
             // Puts a copy of the first member before the whole archive. Headers, data and end
             // marker are all well formed, and README.TXT occurring twice is the only ground for
             // refusal.
             std::string first = l1.image.substr(0, l1.entries[0].end);
             return first + l1.image;
         },
         ArchiveFault::DUPLICATE_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_fault<LhaFormat>(c.image()), c.fault);
    }
}

// What the scan can tell from an upload's first bytes.
TEST(LhaFormat, Signature) {
    for (const Sample& s : samples())
        EXPECT_TRUE(LhaFormat::signature(bytes_of(data_file(s.file)))) << s.file;
    std::string wrong = data_file("L1_LH5.LZH");
    wrong[1] = static_cast<char>(wrong[1] + 1);  // its checksum
    EXPECT_FALSE(LhaFormat::signature(bytes_of(wrong)));
    EXPECT_FALSE(LhaFormat::signature(bytes_of("just text, and more than a header's worth\r\n")));
}

// The data checked when they are decoded whole: sizes that lie, a wrong CRC-16, a
// method not decoded, and a header hidden in a member's data.
TEST(LhaFormat, MemberDataThatDoNotMatchTheirHeader) {
    Made l1 = made("L1_LH5.LZH");
    Made l0 = made("L0_LH0.LZH");
    // Alters the declared original size and seals the header. The sum is made in 64 bits, so a
    // delta of -1 works as expected: 20000 becomes 19999.
    auto size_changed = [](const Made& m, std::size_t i, std::int64_t delta) {
        return changed(m, i, [&](LhaImage& a, std::size_t h) {
            a.set32(h + SIZE, static_cast<std::uint32_t>(a.get32(h + SIZE) + delta));
        });
    };
    struct Case {
        const char* name;
        std::string image;
        std::size_t member;
        ArchiveFault fault;
    };
    // Each image must open without a fault, since its headers are consistent; the fault appears
    // when the data are decoded. A size declared too long leaves bytes owing and is damage, while
    // one declared too short leaves bytes over and is reported as oversized.
    const std::vector<Case> cases = {
        {"as made", l1.image, 0, ArchiveFault::NONE},
        {"packed, said to be longer", size_changed(l1, 0, 1), 0, ArchiveFault::MEMBER_DAMAGED},
        {"packed, said to be shorter", size_changed(l1, 0, -1), 0, ArchiveFault::MEMBER_OVERSIZED},
        {"packed, wrong CRC-16",
         changed(l1, 0,
                 [&](LhaImage& a, std::size_t h) { a.bytes[h + l1.entries[0].crc_at] ^= 1; }),
         0, ArchiveFault::MEMBER_DAMAGED},
        {"stored, said to be longer", size_changed(l0, 1, 1), 1, ArchiveFault::MEMBER_DAMAGED},
        {"stored, said to be shorter", size_changed(l0, 1, -1), 1, ArchiveFault::MEMBER_OVERSIZED},
        {"stored, wrong CRC-16",
         changed(l0, 1,
                 [&](LhaImage& a, std::size_t h) { a.bytes[h + l0.entries[1].crc_at] ^= 1; }),
         1, ArchiveFault::MEMBER_DAMAGED},
        {"a method not decoded",
         changed(l1, 0, [](LhaImage& a, std::size_t h) { a.bytes[h + 5] = '1'; }), 0,
         ArchiveFault::METHOD},
        // The first member's data said to go on over the second member: the headers
        // hold two members, and the data that the first one's stream does not use are
        // the third one's, which an extractor would never show.
        {"a header hidden in a packed member's data",
         changed(l1, 0,
                 [&](LhaImage& a, std::size_t h) {
                     // Adding the second member's full span to the first one's packed size makes
                     // the first end where the third header begins. The chain of headers stays
                     // unbroken, so the archive still opens.
                     a.set32(h + COMPRESSED, a.get32(h + COMPRESSED) +
                                                 static_cast<std::uint32_t>(l1.entries[1].end -
                                                                            l1.entries[1].header));
                 }),
         0, ArchiveFault::MEMBER_OVERSIZED},
        {"a header hidden in a stored member's data",
         changed(l0, 0,
                 [&](LhaImage& a, std::size_t h) {
                     // The same with a stored member. This archive has two members, so the
                     // enlarged first one ends at the end marker, and its packed size exceeds its
                     // declared size.
                     a.set32(h + COMPRESSED, a.get32(h + COMPRESSED) +
                                                 static_cast<std::uint32_t>(l0.entries[1].end -
                                                                            l0.entries[1].header));
                 }),
         0, ArchiveFault::MEMBER_OVERSIZED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened a(c.image);
        ASSERT_EQ(a.fault, ArchiveFault::NONE);
        Decoding d = decode_member(a.format, c.member, a.format.members()[c.member].size + 1);
        EXPECT_EQ(d.data.fault, c.fault);
        // Holds for the faulty cases too: whatever was decoded before the fault may not exceed the
        // size in the header.
        EXPECT_LE(d.bytes.size(), a.format.members()[c.member].size);
    }
}

// Every third byte of each packed member's data changed in turn: a fault or the right
// data, never more than the declared size, never a read or write out of bounds.
TEST(LhaFormat, CorruptStreamsFailCleanly) {
    for (const char* file : {"L1_LH5.LZH", "L2_LH6.LZH", "L1_LH7.LZH"}) {
        SCOPED_TRACE(file);
        Made m = made(file);
        for (std::size_t i = 0; i < m.members.size(); ++i) {
            const LhaFormat::Entry& e = m.entries[i];
            if (e.method == "-lh0-") continue;
            for (std::uint64_t at = e.data; at < e.end; at += 3) {
                std::string image = m.image;
                // The XOR turns four bits of the byte, so it cannot leave it as it was. Each round
                // starts from a fresh copy, so one byte at a time is wrong.
                image[at] = static_cast<char>(image[at] ^ 0x5A);
                Opened a(image);
                // Opening reads the headers, which are untouched, so it must succeed even though
                // the data are damaged.
                ASSERT_EQ(a.fault, ArchiveFault::NONE);
                Decoding d = decode_member(a.format, i, m.members[i].size + 1);
                EXPECT_LE(d.bytes.size(), m.members[i].size);
                // A changed byte may go without a fault only if the output is still exactly the
                // original.
                if (d.data.fault == ArchiveFault::NONE) {
                    EXPECT_TRUE(d.bytes == original(m.members[i].name));
                }
            }
        }
    }
}

// The level 2 archive with its headers written at level 3 (32-bit sizes of the
// header and of each extended header), as LHa for UNIX writes them: no writer on
// Debian makes one.
std::string as_level3(const std::string& image) {
    Opened a(image);
    std::string out;
    for (const LhaFormat::Entry& e : a.format.entries()) {
        std::string h = image.substr(e.header, e.header_size);
        std::string exts;
        std::size_t crc_at = 0;
        // A level 2 header has 24 bytes of fixed fields, the two-byte size of the first extended
        // header at 24, and the first extended header itself at 26.
        std::size_t at = 26;
        std::size_t next = static_cast<unsigned char>(h[24]) | static_cast<unsigned char>(h[25])
                                                                   << 8;
        while (next != 0) {
            // next counts the type, the data and the two-byte size that closes the extended
            // header, so the body is next - 2 bytes long.
            std::string body = h.substr(at, next - 2);  // the type and its data
            // Type 0 holds the header CRC. Its place is noted before the body is appended: 32
            // bytes of fixed fields, what is already in exts, and one byte for the type, so 33 if
            // it comes first.
            if (body[0] == '\0') crc_at = 32 + exts.size() + 1;
            exts += body;
            at += next;
            // The size of the following extended header is in the last two bytes of the one just
            // passed, right before at.
            next = static_cast<unsigned char>(h[at - 2]) | static_cast<unsigned char>(h[at - 1])
                                                               << 8;
            // The size field grows from two bytes to four, so each extended header is two bytes
            // longer: 5 becomes 7. Zero ends the chain and has to stay zero.
            std::size_t size = next == 0 ? 0 : next + 2;
            exts += std::string{static_cast<char>(size), static_cast<char>(size >> 8), '\0', '\0'};
        }
        // The first extended header's size stands in the fixed fields and not in the chain, so the
        // loop has not written it; it grows by two as well.
        std::size_t first =
            (static_cast<unsigned char>(h[24]) | static_cast<unsigned char>(h[25]) << 8) + 2;
        std::string l3 = h.substr(0, 24);
        // Level 2 keeps its total size in the first two bytes. Level 3 puts the width of its size
        // fields there, 4, and moves the total to offset 24. Byte 20 is the level.
        l3[0] = 4;
        l3[1] = 0;
        l3[20] = 3;
        // The fixed part is 24 bytes kept from level 2 plus two four-byte sizes, 32 in all, so 40
        // bytes of extended headers give a total of 72.
        std::size_t total = 32 + exts.size();
        l3 += std::string{static_cast<char>(total), static_cast<char>(total >> 8), '\0', '\0'};
        l3 += std::string{static_cast<char>(first), static_cast<char>(first >> 8), '\0', '\0'};
        l3 += exts;
        if (crc_at != 0) {
            auto* b = reinterpret_cast<std::byte*>(l3.data());
            std::span<std::byte> header(b, l3.size());
            // Done last, when every size is in place, because the CRC covers the finished header
            // with its own field as zero.
            put16(header, crc_at, 0);
            put16(header, crc_at, crc16_update(0, header));
        }
        out += l3 + image.substr(e.data, e.end - e.data);
    }
    return out + '\0';
}

TEST(LhaFormat, Level3Headers) {
    TempDir dir;
    std::string image = as_level3(data_file("L2_LH5.LZH"));
    dir.write("L3.LZH", image);
    RunResult tested = lha("t L3.LZH", dir);
    // The external tool must accept the converted archive first. Otherwise a later failure could
    // come from the conversion and not from LhaFormat.
    ASSERT_EQ(tested.code, 0) << tested.output;
    Opened a(image);
    ASSERT_EQ(a.fault, ArchiveFault::NONE);
    ASSERT_EQ(a.format.members().size(), 4u);
    EXPECT_EQ(a.format.entries()[0].level, 3u);
    EXPECT_EQ(lha_names(dir, "L3.LZH"),
              (std::vector<std::string>{"README.TXT", "AD.NFO", "sub/", "sub/MENU.TXT"}));
    std::size_t menu = member_named(a.format, "sub/MENU.TXT");
    ASSERT_LT(menu, 4u);
    EXPECT_TRUE(decode_member(a.format, menu, 5000).bytes == original("sub/MENU.TXT"));
    EXPECT_EQ(a.format.members()[menu].stamp.modified_sec, STAMP);

    const std::string inner = "the cleaned inner archive\r\n";
    std::vector<ReplacedMember> replaced = {{menu, bytes_of(inner)}};
    // Both lists use the numbering of the source archive. The replaced member is still number 3
    // here, although it comes third, at index 2, once number 0 is gone.
    std::vector<std::size_t> removed = {0};
    std::string again = rewritten(a.format, {removed, replaced, std::nullopt});
    dir.write("B.LZH", again);
    RunResult retested = lha("t B.LZH", dir);
    EXPECT_EQ(retested.code, 0) << retested.output;
    EXPECT_EQ(lha_names(dir, "B.LZH"),
              (std::vector<std::string>{"AD.NFO", "sub/", "sub/MENU.TXT"}));
}

}  // namespace
