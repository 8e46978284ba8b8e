// The tar format over archives that GNU tar makes in each test, in each of its formats,
// read back and rewritten; then hostile archives (a real one with a few bytes changed):
// cut short, lying sizes, members past the end, headers hidden after the end blocks,
// names with "../" and control characters.
#include "archive/tar_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "archive_test_files.h"

namespace {

using namespace std::string_literals;

// 31 bytes, which with padding fill one 512-byte block; the block arithmetic in the tests below
// relies on that.
const std::string README = "QUIKLIST 1.0 - read me first.\r\n";
const std::string AD = "NEON CITY - the best files in town, 28.8k\r\n";
const std::string KEY = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
// 115 bytes, where a header's name field holds 100. ustar can split it at a slash, gnu puts it in
// an extra entry before the file and pax in an extended header, so each format stores it
// differently.
const std::string LONG_NAME =
    "a-folder-whose-name-is-long/and-another-that-is-longer-still/and-a-file-name-past-"
    "the-hundred-bytes-of-a-header.TXT";

// The files every format's archive is made from; the special files are made by the shell.
void make_files(const TempDir& dir) {
    lay_out(dir, "in",
            {{"README.TXT", README},
             {"AD.TXT", AD},
             {"sub/", ""},
             {"sub/KEY.NFO", KEY},
             {LONG_NAME, "long\r\n"},
             {"EMPTY.TXT", ""}});
    // "hard" becomes a link entry only if README.TXT was archived before it in the same run;
    // otherwise tar would store it as a file with data.
    must_run("ln -s README.TXT link && ln README.TXT hard && mkfifo fifo", dir.file("in"));
}

// Members come out in the order of `names`, and --no-recursion makes "sub" the folder's entry
// alone, so a test can rely on indexes. Each call overwrites OUT.TAR; the earlier image lives on
// only in the returned string.
std::string make_tar(const TempDir& dir, const std::string& format,
                     const std::vector<std::string>& names, const std::string& options = "") {
    std::string list;
    for (const std::string& n : names)
        list += " '" + n + "'";
    must_run("tar --format=" + format + " " + options + " --no-recursion -cf ../OUT.TAR" + list,
             dir.file("in"));
    return file_bytes(dir.file("OUT.TAR"));
}

struct Expected {
    std::string name;
    bool has_data;
    std::string data;
};

// In archive order: README.TXT stands before "hard", which links to it, and the FIFO is last so
// that the v7 case can drop it with pop_back().
const std::vector<Expected> EVERY_KIND = {
    {"README.TXT", true, README}, {"AD.TXT", true, AD},    {"sub/", false, ""},
    {"sub/KEY.NFO", true, KEY},   {"EMPTY.TXT", true, ""}, {"link", false, ""},
    {"hard", false, ""},          {"fifo", false, ""},
};

// The arguments for make_tar(): tar is given "sub" and stores it as "sub/".
std::vector<std::string> inputs_of(const std::vector<Expected>& expected) {
    std::vector<std::string> names;
    for (const Expected& e : expected)
        names.push_back(e.name == "sub/" ? "sub" : e.name);
    return names;
}

// Opens the archive and checks the result, but goes on if it is wrong, as EXPECT does. Callers
// keep the input alive beside the returned format, for decode() and write_without() are given none
// of their own.
TarFormat opened(MemoryInput& input, ArchiveFault expected = ArchiveFault::NONE) {
    TarFormat tar;
    std::size_t member = 0;
    EXPECT_EQ(tar.open(input, member), expected);
    return tar;
}

TEST(TarFormat, ReadsEveryFormatAndKindOfEntry) {
    struct Case {
        std::string format;
        std::vector<Expected> expected;
    };
    // v7 is left without the long name, since its header has nowhere to put one past 100 bytes.
    std::vector<Expected> with_long = EVERY_KIND;
    with_long.push_back({LONG_NAME, true, "long\r\n"});
    std::vector<Expected> v7 = EVERY_KIND;
    v7.pop_back();  // v7 has no FIFOs
    for (const Case& c : {Case{"ustar", with_long}, Case{"gnu", with_long}, Case{"pax", with_long},
                          Case{"v7", v7}}) {
        SCOPED_TRACE(c.format);
        TempDir dir;
        make_files(dir);
        std::string image = make_tar(dir, c.format, inputs_of(c.expected));
        MemoryInput input(as_bytes(image));
        TarFormat tar;
        std::size_t member = 0;
        ASSERT_EQ(tar.open(input, member), ArchiveFault::NONE);
        // Stops the test on a wrong count, because the loop indexes both lists together.
        ASSERT_EQ(tar.members().size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const MemberRecord& m = tar.members()[i];
            SCOPED_TRACE(m.name);
            EXPECT_EQ(m.name, c.expected[i].name);
            EXPECT_EQ(m.has_data, c.expected[i].has_data);
            // A tar header has a checksum of itself but none of the member's data, so there is no
            // CRC to report.
            EXPECT_FALSE(m.crc32.has_value());
            Decoded d = decode(tar, i);
            EXPECT_EQ(d.fault, ArchiveFault::NONE);
            EXPECT_TRUE(d.ended);
            EXPECT_EQ(d.data, c.expected[i].data);
            if (m.has_data) {
                EXPECT_EQ(m.size, c.expected[i].data.size());
                EXPECT_EQ(m.stamp.modified_sec, 1700000000);
            }
        }
    }
}

TEST(TarFormat, ReadsWithinTheLimit) {
    TempDir dir;
    make_files(dir);
    std::string image = make_tar(dir, "gnu", {"README.TXT"});
    MemoryInput input(as_bytes(image));
    TarFormat tar = opened(input);
    // 10 of the 31 bytes, so the end is not reached. With the limit at 31 it is, although the data
    // block goes on with padding.
    Decoded part = decode(tar, 0, 10);
    EXPECT_EQ(part.data, README.substr(0, 10));
    EXPECT_FALSE(part.ended);
    Decoded exact = decode(tar, 0, README.size());
    EXPECT_TRUE(exact.ended);
    EXPECT_EQ(exact.crc32, crc_of_text(README));
}

// What tar itself says of an archive: each member's line of `tar -tv`.
std::vector<std::string> tar_listing(const TempDir& dir, const std::string& image) {
    // Writes the image to LIST.TAR, replacing the one before, so that GNU tar judges it and not
    // the code under test. --numeric-owner keeps user and group names out of the lines.
    std::FILE* f = std::fopen(dir.file("LIST.TAR").c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    std::istringstream lines(must_run("tar --numeric-owner -tvf LIST.TAR", dir.path()));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);)
        out.push_back(line);
    return out;
}

// Runs the rewrite and returns the whole new archive as a string. `removed` and the replacements
// name members by their index in tar.members().
std::string rewritten(TarFormat& tar, const std::vector<std::size_t>& removed,
                      const std::vector<ReplacedMember>& replaced = {}) {
    MemoryOutput out;
    ArchiveChanges changes{removed, replaced, std::nullopt};
    EXPECT_EQ(tar.write_without(changes, out), ArchiveFault::NONE);
    return as_string(out.bytes());
}

TEST(TarFormat, RewriteCopiesTheKeptEntriesByteForByte) {
    for (std::string format : {"ustar", "gnu", "pax"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        make_files(dir);
        std::string image = make_tar(
            dir, format, {"README.TXT", "AD.TXT", LONG_NAME, "sub", "sub/KEY.NFO", "link"});
        MemoryInput input(as_bytes(image));
        TarFormat tar = opened(input);
        // Indexes 1 and 4: one member from the middle and one that leaves its folder behind.
        std::string after =
            rewritten(tar, {member_named(tar, "AD.TXT"), member_named(tar, "sub/KEY.NFO")});

        std::vector<std::string> expected = tar_listing(dir, image);
        // The space before the name ties the match to the last word of the line. The link's line
        // ends in " README.TXT", so it is kept.
        std::erase_if(expected, [](const std::string& line) {
            return line.ends_with(" AD.TXT") || line.ends_with(" sub/KEY.NFO");
        });
        EXPECT_EQ(tar_listing(dir, after), expected);
        // The kept entries' blocks are the old ones: the new archive is the old one with
        // the removed entries' blocks cut out, up to the end blocks.
        MemoryInput again(as_bytes(after));
        TarFormat reread = opened(again);
        EXPECT_EQ(member_names(reread),
                  (std::vector<std::string>{"README.TXT", LONG_NAME, "sub/", "link"}));
        EXPECT_EQ(decode(reread, member_named(reread, LONG_NAME)).data, "long\r\n");
        // A tar is made of whole 512-byte blocks, so cutting entries out must leave a multiple of
        // that.
        EXPECT_EQ(after.size() % TAR_BLOCK_SIZE, 0u);
        // In ustar and gnu the first two blocks are README.TXT's header and its one block of data,
        // which must be the old bytes and not a header made anew.
        EXPECT_EQ(after.substr(0, 2 * TAR_BLOCK_SIZE), image.substr(0, 2 * TAR_BLOCK_SIZE));
    }
}

TEST(TarFormat, AReplacedMemberGetsANewHeaderAndData) {
    for (std::string format : {"ustar", "gnu", "pax"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        make_files(dir);
        std::string image = make_tar(dir, format, {"README.TXT", "AD.TXT", LONG_NAME});
        MemoryInput input(as_bytes(image));
        TarFormat tar = opened(input);
        // 3002 bytes in place of 6: the member grows from one data block to six (3072 bytes), so
        // both the size field and the padding have to change.
        std::string cleaned = std::string(3000, 'c') + "\r\n";
        std::string after = rewritten(tar, {}, {{member_named(tar, LONG_NAME), as_bytes(cleaned)}});
        std::FILE* f = std::fopen(dir.file("NEW.TAR").c_str(), "wb");
        std::fwrite(after.data(), 1, after.size(), f);
        std::fclose(f);
        // tar itself finds the member by its full name, which shows that the long name still
        // belongs to the new header and that the header's checksum holds.
        EXPECT_EQ(must_run("tar -xOf NEW.TAR '" + LONG_NAME + "'", dir.path()), cleaned);
        EXPECT_EQ(must_run("tar -xOf NEW.TAR README.TXT AD.TXT", dir.path()), README + AD);
    }
}

// A pax header's size is the one that counts: a replaced member's pax size is written anew.
TEST(TarFormat, AReplacedMemberWithAPaxSizeGetsTheNewSize) {
    TempDir dir;
    make_files(dir);
    // README.TXT with its size in a pax header too, then AD.TXT as tar writes it.
    std::string first =
        make_tar(dir, "pax", {"README.TXT"}, "--pax-option=size:=" + std::to_string(README.size()));
    // Opened to learn where its entries end, not for its members.
    MemoryInput first_input(as_bytes(first));
    TarFormat first_tar = opened(first_input);
    // The first archive's end blocks are cut off so that AD.TXT's entry follows directly; left in,
    // they would end the archive before it.
    std::string image = first.substr(0, first_tar.entries_end()) + make_tar(dir, "pax", {"AD.TXT"});
    MemoryInput input(as_bytes(image));
    TarFormat tar = opened(input);
    // The old pax size is 31. Were it kept, "short" would come back with 26 bytes of padding
    // behind it, since a pax size overrides the one in the header.
    std::string after = rewritten(tar, {}, {{0, as_bytes("short"s)}});
    EXPECT_NE(after.find("size=5\n"), std::string::npos);
    MemoryInput again(as_bytes(after));
    TarFormat reread = opened(again);
    EXPECT_EQ(decode(reread, 0).data, "short");
    EXPECT_EQ(decode(reread, 1).data, AD);
    std::FILE* f = std::fopen(dir.file("NEW.TAR").c_str(), "wb");
    std::fwrite(after.data(), 1, after.size(), f);
    std::fclose(f);
    EXPECT_EQ(must_run("tar -xOf NEW.TAR", dir.path()), "short" + AD);
}

TEST(TarFormat, SparseFilesAreListedNeverDecoded) {
    for (std::string format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        make_files(dir);
        // A hole of 1 MiB and then 4 bytes: 1048580 bytes in all, of which tar stores little more
        // than the last piece.
        must_run("truncate -s 1M SPARSE.DAT && printf data >> SPARSE.DAT", dir.file("in"));
        std::string image =
            make_tar(dir, format, {"README.TXT", "SPARSE.DAT", "AD.TXT"}, "--sparse");
        MemoryInput input(as_bytes(image));
        TarFormat tar = opened(input);
        ASSERT_EQ(member_names(tar),
                  (std::vector<std::string>{"README.TXT", "SPARSE.DAT", "AD.TXT"}));
        // The listed size is that of the file with its hole, not of what the archive stores.
        EXPECT_EQ(tar.members()[1].size, (1u << 20) + 4);
        EXPECT_FALSE(tar.members()[1].decodable);
        // decode() answers METHOD instead of handing out the stored pieces as if they were the
        // file.
        EXPECT_EQ(decode(tar, 1).fault, ArchiveFault::METHOD);
        // Reading AD.TXT shows that the reader steps over the sparse member by its stored size,
        // not its listed one.
        EXPECT_EQ(decode(tar, 2).data, AD);
    }
}

// ---- hostile archives: a real one with a few bytes changed ----

std::size_t header_of(const std::string& image, const std::string& name) {
    // Looks at the start of each block for the name with its closing zero byte, so "sub" would not
    // match "sub/". When none is found the test fails and 0 is returned, which is the first
    // header.
    for (std::size_t at = 0; at + TAR_BLOCK_SIZE <= image.size(); at += TAR_BLOCK_SIZE) {
        if (image.compare(at, name.size() + 1, name + '\0') == 0) return at;
    }
    ADD_FAILURE() << "no header for " << name;
    return 0;
}

// Writes an octal field and the header's checksum anew, as tar would have.
void set_field(std::string& image, std::size_t header, std::size_t field, std::size_t length,
               std::uint64_t value) {
    char text[32];
    // Zero-padded to one digit less than the field, whose last byte is left alone: 600 in a
    // 12-byte field is "00000001130". The value must fit in those digits, as a longer text would
    // lengthen the image and shift all that follows.
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(length - 1),
                  static_cast<unsigned long long>(value));
    image.replace(header + field, length - 1, text);
    // The checksum is taken with its own eight bytes counted as spaces, so they are blanked before
    // the sum.
    image.replace(header + 148, 8, "        ");
    unsigned sum = 0;
    for (std::size_t i = 0; i < TAR_BLOCK_SIZE; ++i)
        sum += static_cast<unsigned char>(image[header + i]);
    std::snprintf(text, sizeof text, "%06o", sum);
    // Six octal digits and a zero byte; the eighth byte stays the space written above. Six digits
    // are enough, as 512 bytes of 255 sum to 130560, octal 377000.
    image.replace(header + 148, 7, std::string(text, 6) + '\0');
}

void set_type(std::string& image, std::size_t header, char type) {
    image[header + 156] = type;
    // Writes the size back unchanged, only because set_field() also makes the checksum anew.
    // Without that, each changed type would be refused for its checksum and not for the type.
    set_field(image, header, 124, 12, std::stoull(image.substr(header + 124, 11), nullptr, 8));
}

// `change` edits a copy of the good archive in place; `second` is another whole archive that it
// may append.
struct Hostile {
    std::string name;
    std::function<void(std::string&, const std::string& second)> change;
    ArchiveFault fault;
};

TEST(TarFormat, HostileArchivesAreRefused) {
    TempDir dir;
    make_files(dir);
    const std::string image = make_tar(dir, "gnu", {"README.TXT", "AD.TXT", "sub", "link", "hard"});
    const std::string second = make_tar(dir, "gnu", {"sub/KEY.NFO"});
    const std::vector<Hostile> cases = {
        {"cut in a header",
         [](std::string& t, const std::string&) { t.resize(header_of(t, "AD.TXT") + 100); },
         ArchiveFault::DAMAGED},
        {"cut in a member's data",
         [](std::string& t, const std::string&) {
             // README.TXT's header stays whole and 10 of its 31 data bytes are left.
             t.resize(header_of(t, "README.TXT") + TAR_BLOCK_SIZE + 10);
         },
         ArchiveFault::DAMAGED},
        {"a size past the end of the archive",
         [](std::string& t, const std::string&) {
             // 1 << 30 fits the field's eleven octal digits, so what is wrong is the size itself
             // and not how it is written.
             set_field(t, header_of(t, "AD.TXT"), 124, 12, 1 << 30);
         },
         ArchiveFault::DAMAGED},
        {"a size that runs into the next header",
         [](std::string& t, const std::string&) {
             // 600 bytes need two blocks, and the second is AD.TXT's header. The next header would
             // then be looked for in AD.TXT's text, so AD.TXT would vanish from the list.
             set_field(t, header_of(t, "README.TXT"), 124, 12, 600);
         },
         ArchiveFault::DAMAGED},
        {"a directory with data",
         [](std::string& t, const std::string&) {
             // One block of claimed data covers the header of "link", which comes next. A program
             // that believes the size skips that entry and one that ignores it sees it, so the
             // archive is refused. The two link cases below follow the same rule.
             set_field(t, header_of(t, "sub/"), 124, 12, 512);
         },
         ArchiveFault::DAMAGED},
        {"a hard link with data",
         [](std::string& t, const std::string&) {
             set_field(t, header_of(t, "hard"), 124, 12, 512);
         },
         ArchiveFault::DAMAGED},
        {"a symbolic link with data",
         [](std::string& t, const std::string&) {
             set_field(t, header_of(t, "link"), 124, 12, 512);
         },
         ArchiveFault::DAMAGED},
        {"a wrong checksum",
         [](std::string& t, const std::string&) { t[header_of(t, "AD.TXT") + 150] ^= 1; },
         ArchiveFault::DAMAGED},
        {"an archive after the end blocks (tar -i would read it)",
         [](std::string& t, const std::string& s) { t += s; }, ArchiveFault::DAMAGED},
        {"a header after one zero block",
         [](std::string& t, const std::string& s) {
             // "hard" is the last entry and has no data, so the first 1024 zero bytes after its
             // header are the end blocks.
             std::size_t end =
                 t.find(std::string(1024, '\0'), header_of(t, "hard") + TAR_BLOCK_SIZE);
             // A single zero block stands between the entries and a valid header. Reading on and
             // stopping there would give different lists, so it has to be refused.
             t = t.substr(0, end) + std::string(TAR_BLOCK_SIZE, '\0') + s;
         },
         ArchiveFault::DAMAGED},
        {"a long name with no entry after it",
         [](std::string& t, const std::string&) {
             // README.TXT is the first entry, so what is built here is one long-name entry, its
             // data block and zeros. Its header is a copy of README.TXT's, which leaves the other
             // fields valid.
             std::size_t readme = header_of(t, "README.TXT");
             std::string name_block(TAR_BLOCK_SIZE, '\0');
             std::string long_header = t.substr(readme, TAR_BLOCK_SIZE);
             long_header.replace(0, 14, "././@LongLink\0"s);
             t = t.substr(0, readme) + long_header + name_block + std::string(10240, '\0');
             // The type and size are set last, on the finished header, so that the checksum covers
             // the new name as well.
             set_type(t, readme, 'L');
             // Ten bytes keep the name within the one block that follows; after it come only zero
             // blocks, so the name belongs to no entry.
             set_field(t, readme, 124, 12, 10);
         },
         ArchiveFault::DAMAGED},
        {"a part of a multi-volume archive",
         [](std::string& t, const std::string&) { set_type(t, header_of(t, "AD.TXT"), 'M'); },
         ArchiveFault::MULTI_DISK},
        {"two members of one name",
         [](std::string& t, const std::string&) {
             std::size_t ad = header_of(t, "AD.TXT");
             // "AD.TXT" and "README" are both six bytes long; ".TXT" then goes into the zero bytes
             // behind them, and the second entry reads "README.TXT" too.
             t.replace(ad, 6, "README");
             t.replace(ad + 6, 4, ".TXT");
             // Called for the new checksum: the entry is a regular file already.
             set_type(t, ad, '0');
         },
         ArchiveFault::DUPLICATE_NAME},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one change does not carry over to the next.
        std::string hostile = image;
        c.change(hostile, second);
        MemoryInput input(as_bytes(hostile));
        TarFormat tar;
        std::size_t member = 0;
        EXPECT_EQ(tar.open(input, member), c.fault);
    }
}

TEST(TarFormat, WhatMayFollowTheEnd) {
    TempDir dir;
    make_files(dir);
    const std::string image = make_tar(dir, "gnu", {"README.TXT", "AD.TXT"});
    // AD.TXT is the last entry: one block of header and one for its 43 bytes, so the entries end
    // two blocks after its header starts.
    std::size_t end = header_of(image, "AD.TXT") + 2 * TAR_BLOCK_SIZE;
    struct Case {
        std::string name;
        std::string bytes;
        // Nonzero when the rewrite has to write the two end blocks itself; 0 when the old end,
        // with whatever follows it, is copied as it stands.
        std::size_t end_blocks_written;
    };
    for (const Case& c :
         {Case{"bytes that hold no header (what old tars left)", image + std::string(700, 'j'), 0},
          Case{"no end blocks at all", image.substr(0, end), 2},
          Case{"one zero block", image.substr(0, end + TAR_BLOCK_SIZE), 2}}) {
        SCOPED_TRACE(c.name);
        MemoryInput input(as_bytes(c.bytes));
        TarFormat tar = opened(input);
        EXPECT_EQ(member_names(tar), (std::vector<std::string>{"README.TXT", "AD.TXT"}));
        // Removing AD.TXT leaves README.TXT's entry and then the end, so the comparison below
        // covers the whole output. For the lone zero block that means exactly two zero blocks, not
        // the old one and two more.
        std::string after = rewritten(tar, {1});
        std::string expected_end =
            c.end_blocks_written ? std::string(1024, '\0') : c.bytes.substr(end);
        EXPECT_EQ(after, image.substr(0, header_of(image, "AD.TXT")) + expected_end);
    }
}

TEST(TarFormat, NamesAreKeptAsStored) {
    TempDir dir;
    lay_out(dir, "in", {{"EVIL.TXT", AD}, {"README.TXT", README}});
    // The shell's printf makes the two control bytes, 1 and 27, in the file's name.
    must_run("printf 'ctrl' > \"$(printf 'CTRL\\001\\033[2J.TXT')\"", dir.file("in"));
    // -P keeps tar from stripping the leading "../", and the transform touches just the name that
    // begins with EVIL.
    must_run(
        "tar -P --transform='s,^EVIL,../../EVIL,' --format=gnu -cf ../OUT.TAR EVIL.TXT "
        "\"$(printf 'CTRL\\001\\033[2J.TXT')\" README.TXT",
        dir.file("in"));
    std::string image = file_bytes(dir.file("OUT.TAR"));
    MemoryInput input(as_bytes(image));
    TarFormat tar = opened(input);
    // The reader reports the stored bytes and neither shortens the path nor replaces the control
    // characters.
    EXPECT_EQ(member_names(tar),
              (std::vector<std::string>{"../../EVIL.TXT", "CTRL\x01\x1b[2J.TXT", "README.TXT"}));
    // Removing the first member must leave the control characters of the next name as they were in
    // the new archive too.
    std::string after = rewritten(tar, {0});
    MemoryInput again(as_bytes(after));
    TarFormat reread = opened(again);
    EXPECT_EQ(member_names(reread),
              (std::vector<std::string>{"CTRL\x01\x1b[2J.TXT", "README.TXT"}));
}

TEST(TarFormat, AFailedReadIsNotDamage) {
    TempDir dir;
    make_files(dir);
    std::string image = make_tar(dir, "gnu", {"README.TXT", "AD.TXT"});
    // The image itself is whole, so whichever n the input is given, the answer must be UNREADABLE:
    // DAMAGED would blame the archive for a read that failed.
    for (int n = 1; n <= 3; ++n) {
        FailingInput input(as_bytes(image), n);
        TarFormat tar;
        std::size_t member = 0;
        EXPECT_EQ(tar.open(input, member), ArchiveFault::UNREADABLE) << n;
    }
}

}  // namespace
