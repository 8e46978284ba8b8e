// Every row of the signature table, by an archive its archiver made where Debian has
// one and otherwise by the few bytes the row looks for; files that only look like one
// (a text beginning with "PK", a DOS .COM, an ANSI screen); self-extractors; and files
// that are two archives at once.
#include "archive/archive_signature.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "archive_test_files.h"

namespace {

using namespace std::string_literals;

// The input is built over a span of the string, so the string must live until the call returns. A
// temporary does: in identify(c.make(dir)) it lasts to the end of the whole expression.
ArchiveSignature identify(const std::string& bytes) {
    MemoryInput input(as_bytes(bytes));
    return identify_archive(input);
}

// Low byte first: 27 becomes 1B 00. The braces build the string from two characters, so a zero
// byte counts like another and does not end it. Bits above the sixteenth are dropped.
std::string le16(unsigned v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
}

// The low half goes first, each half with its low byte first: 0x12345678 becomes 78 56 34 12.
std::string le32(std::uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}

// Zero is the value that zlib's crc32 starts from, so this is the plain CRC-32 of the whole
// string. arj() seals its header with it.
std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// The default filler is not zero, so the bytes after a marker cannot pass for empty fields. Where
// a row needs zero fields, it asks for '\0'.
std::string padding(std::size_t n, char c = 'x') {
    return std::string(n, c);
}

// An ARJ main header: the marker, its size, its bytes, their CRC-32.
std::string arj() {
    // Seven bytes and 23 zeros make 30, which is 0x1E, the value of the first byte. The name and
    // an empty comment follow, each ended by a zero, for 43 bytes in all. The s suffix keeps the
    // zeros inside the literals; without it a literal would end at its first one.
    std::string header = "\x1e\x0b\x01\x02\x10\x00\x02"s + padding(23, '\0') + "ARCHIVE.ARJ\0\0"s;
    // The size field holds 43, and the CRC covers those 43 bytes only, not the marker or the size
    // before them.
    return "\x60\xEA"s + le16(static_cast<unsigned>(header.size())) + header +
           le32(crc_of(header)) + padding(100);
}

// An LHA level-0 header: its size, its checksum, "-lh5-", sizes, time, attribute,
// level 0, the name; then level 2, whose size is two bytes.
std::string lha(int level) {
    // The body is everything after the size and checksum fields, 32 bytes at whatever level,
    // because the level is a single byte in its middle.
    std::string body = "-lh5-"s + le32(10) + le32(20) + le32(0) + "\x20"s +
                       static_cast<char>(level) + "\x08README.TXT"s + le16(0);
    // The level 2 size counts its own two bytes, so it is 34 for a body of 32. This form carries
    // no checksum byte.
    if (level == 2) return le16(static_cast<unsigned>(body.size() + 2)) + body + padding(10);
    // Levels 0 and 1 need the sum of the body's bytes, of which the low eight bits are kept. It
    // must be taken over the finished body: a later change there would make the header wrong.
    unsigned sum = 0;
    for (char c : body)
        sum += static_cast<unsigned char>(c);
    // One byte of size (32, without the size and checksum bytes themselves), then one of checksum.
    // The checksum is wrapped in a string because two chars joined by + would be added as numbers.
    return static_cast<char>(body.size()) + std::string(1, static_cast<char>(sum & 0xFF)) + body +
           padding(10);
}

// The result is exactly `size` bytes long, so an archive appended to it begins at offset `size`:
// mz_program(15000) + arj() has its marker at 15000. The size must be at least 2, or the
// subtraction wraps round to a huge count.
std::string mz_program(std::size_t size) {
    return "MZ"s + padding(size - 2, '\x90');
}

// One row of the table: how to make the bytes, and what must be told of them. The maker gets a
// temporary folder, which the rows built from literal bytes ignore.
struct Made {
    std::string name;
    std::function<std::string(const TempDir&)> make;
    ArchiveType type;
    FormatReading reading;
    // Zero for an archive at the very start and for no archive at all. The self-extractor rows
    // give the length of the program in front, except the zip one: it is found from its end record
    // and is expected at 0, though its first member lies at 30000.
    std::uint64_t offset = 0;
};

// The command runs inside the folder "in", and its result is read from there. If it fails,
// must_run records the failure and goes on, and a missing result comes back as an empty string.
// The two files are written anew at each call, so one folder can serve several archivers.
std::string archiver(const TempDir& dir, const std::string& command, const std::string& result) {
    lay_out(dir, "in", {{"README.TXT", "read me\r\n"}, {"GAME.EXE", "MZ game"}});
    must_run(command, dir.file("in"));
    return file_bytes(dir.file("in/" + result));
}

std::string real_zip(const TempDir& dir) {
    return archiver(dir, "zip -q -X OUT.ZIP README.TXT GAME.EXE", "OUT.ZIP");
}

// 7z reports on standard output even with -bd, which only turns off the progress display, so that
// output is thrown away.
std::string real_7z(const TempDir& dir) {
    return archiver(dir, "7z a -bd OUT.7Z README.TXT GAME.EXE >/dev/null", "OUT.7Z");
}

// The format goes straight to GNU tar. The v7 form has no "ustar" mark in its header, so such a
// file has to be told by other means, such as its header checksum.
std::string real_tar(const TempDir& dir, const std::string& format) {
    return archiver(dir, "tar --format=" + format + " -cf OUT.TAR README.TXT GAME.EXE", "OUT.TAR");
}

// These programs pack a single stream, so only README.TXT goes in. With -c they write to standard
// output, which gives the result one name whatever the program; `program` may carry options, as
// "zstd -q" does.
std::string compressed(const TempDir& dir, const std::string& program) {
    return archiver(dir, program + " -c README.TXT > OUT.Z", "OUT.Z");
}

// The table is built once, at the first call, but its makers run only when the test calls them, so
// building it starts no archiver. A new row needs a type and a reading that agree, since the
// expected fault is worked out from the reading.
const std::vector<Made>& made_cases() {
    static const std::vector<Made> cases = {
        {"zip", real_zip, ArchiveType::ZIP, FormatReading::READ},
        {"empty zip", [](const TempDir&) { return "PK\x05\x06"s + padding(18, '\0'); },
         ArchiveType::ZIP, FormatReading::READ},
        {"spanned zip marker", [](const TempDir& d) { return "PK\x07\x08"s + real_zip(d); },
         ArchiveType::ZIP, FormatReading::READ},
        {"PK00 zip marker", [](const TempDir& d) { return "PK00"s + real_zip(d); },
         ArchiveType::ZIP, FormatReading::READ},
        {"zip self-extractor (found by its end record)",
         [](const TempDir& d) { return mz_program(30000) + real_zip(d); }, ArchiveType::ZIP,
         FormatReading::READ},
        {"arj", [](const TempDir&) { return arj(); }, ArchiveType::ARJ, FormatReading::READ},
        {"arj self-extractor", [](const TempDir&) { return mz_program(15000) + arj(); },
         ArchiveType::ARJ, FormatReading::READ, 15000},
        {"lha level 0", [](const TempDir&) { return lha(0); }, ArchiveType::LHA,
         FormatReading::READ},
        {"lha level 2", [](const TempDir&) { return lha(2); }, ArchiveType::LHA,
         FormatReading::READ},
        {"lha self-extractor", [](const TempDir&) { return mz_program(1234) + lha(1); },
         ArchiveType::LHA, FormatReading::READ, 1234},
        {"7z", real_7z, ArchiveType::SEVEN_ZIP, FormatReading::READ},
        {"7z self-extractor", [](const TempDir& d) { return mz_program(70000) + real_7z(d); },
         ArchiveType::SEVEN_ZIP, FormatReading::READ, 70000},
        {"rar 4", [](const TempDir&) { return data_file("rar4.rar"); }, ArchiveType::RAR,
         FormatReading::READ},
        {"rar 5", [](const TempDir&) { return data_file("rar5.rar"); }, ArchiveType::RAR,
         FormatReading::READ},
        {"rar self-extractor",
         [](const TempDir&) { return mz_program(200000) + data_file("rar5.rar"); },
         ArchiveType::RAR, FormatReading::READ, 200000},
        {"tar ustar", [](const TempDir& d) { return real_tar(d, "ustar"); }, ArchiveType::TAR,
         FormatReading::READ},
        {"tar gnu", [](const TempDir& d) { return real_tar(d, "gnu"); }, ArchiveType::TAR,
         FormatReading::READ},
        {"tar pax", [](const TempDir& d) { return real_tar(d, "pax"); }, ArchiveType::TAR,
         FormatReading::READ},
        {"tar v7", [](const TempDir& d) { return real_tar(d, "v7"); }, ArchiveType::TAR,
         FormatReading::READ},
        {"gzip", [](const TempDir& d) { return compressed(d, "gzip"); }, ArchiveType::GZIP,
         FormatReading::READ},
        {"bzip2", [](const TempDir& d) { return compressed(d, "bzip2"); }, ArchiveType::BZIP2,
         FormatReading::READ},
        {"xz", [](const TempDir& d) { return compressed(d, "xz"); }, ArchiveType::XZ,
         FormatReading::READ},
        {"zstd", [](const TempDir& d) { return compressed(d, "zstd -q"); }, ArchiveType::ZSTD,
         FormatReading::READ},
        // Known, not read: the bytes that each row looks for.
        {"rar 1.4", [](const TempDir&) { return "RE~^"s + padding(40); }, ArchiveType::RAR_OLD,
         FormatReading::NOT_READ},
        {"arc", [](const TempDir&) { return "\x1a\x08README.TXT\0\0\0"s + le32(40) + padding(60); },
         ArchiveType::ARC, FormatReading::NOT_READ},
        {"pak", [](const TempDir&) { return "\x1a\x0bREADME.TXT\0\0\0"s + le32(40) + padding(60); },
         ArchiveType::PAK, FormatReading::NOT_READ},
        {"zoo",
         [](const TempDir&) {
             // The text is 17 bytes long; 0x1A and two zeros bring it to 20, so the four-byte mark
             // lies at offset 20.
             return "ZOO 2.10 Archive.\x1a\0\0"s + "\xdc\xa7\xc4\xfd"s + padding(40);
         },
         ArchiveType::ZOO, FormatReading::NOT_READ},
        {"ha",
         [](const TempDir&) { return "HA"s + le16(1) + "\x20"s + le32(5) + le32(5) + padding(30); },
         ArchiveType::HA, FormatReading::NOT_READ},
        {"sqz", [](const TempDir&) { return "HLSQZ1\0\0"s + padding(30); }, ArchiveType::SQZ,
         FormatReading::NOT_READ},
        {"cab", [](const TempDir&) { return "MSCF\0\0\0\0"s + le32(60) + padding(48); },
         ArchiveType::CAB, FormatReading::NOT_READ},
        {"hyp compressed", [](const TempDir&) { return "\x1aHP%"s + padding(40); },
         ArchiveType::HYP, FormatReading::NOT_READ},
        {"hyp stored", [](const TempDir&) { return "\x1aST%"s + padding(40); }, ArchiveType::HYP,
         FormatReading::NOT_READ},
        {"uc2", [](const TempDir&) { return "UC2\x1a"s + padding(40); }, ArchiveType::UC2,
         FormatReading::NOT_READ},
        {"ace", [](const TempDir&) { return "\0\0\0\0\0\0\0**ACE**"s + padding(40); },
         ArchiveType::ACE, FormatReading::NOT_READ},
        {"dwc",
         [](const TempDir&) {
             // This mark stands at the end of the file. The closing block counts itself: 2 + 1 +
             // 13 + 4 + 4 + 3 is 27, the number in its first field. The row "text ending in DWC"
             // has the three letters without such a block and must not match.
             return padding(100) + le16(27) + "\x22"s + padding(13, '\0') + le32(0) + le32(2) +
                    "DWC"s;
         },
         ArchiveType::DWC, FormatReading::NOT_READ},
        {"lbr", [](const TempDir&) { return "\0           "s + le16(0) + le16(4) + padding(40); },
         ArchiveType::LBR, FormatReading::NOT_READ},
        {"squeezed", [](const TempDir&) { return "\x76\xff\x12\x34README.TXT\0"s + padding(40); },
         ArchiveType::SQUEEZE, FormatReading::NOT_READ},
        {"crunched", [](const TempDir&) { return "\x76\xfeREADME.TXT\0"s + padding(40); },
         ArchiveType::CRUNCH, FormatReading::NOT_READ},
        {"crunched with lzh", [](const TempDir&) { return "\x76\xfdREADME.TXT\0"s + padding(40); },
         ArchiveType::CRUNCH, FormatReading::NOT_READ},
        {"compress", [](const TempDir&) { return "\x1f\x9d\x90"s + padding(40); },
         ArchiveType::COMPRESS, FormatReading::NOT_READ},
        {"stuffit",
         [](const TempDir&) { return "SIT!\0\x01"s + le32(100) + "rLau"s + padding(90); },
         ArchiveType::STUFFIT, FormatReading::NOT_READ},
        {"stuffit 5", [](const TempDir&) { return "StuffIt (c)1997-2001"s + padding(90); },
         ArchiveType::STUFFIT, FormatReading::NOT_READ},
        {"ar (a .deb)", [](const TempDir&) { return "!<arch>\ndebian-binary   "s + padding(40); },
         ArchiveType::UNIX_AR, FormatReading::NOT_READ},
        // Files that only look like one.
        {"text beginning with PK", [](const TempDir&) { return "PKWARE made PKZIP.\r\n"s; },
         ArchiveType::NONE, FormatReading::NO_ARCHIVE},
        {"DOS .COM",
         [](const TempDir&) { return "\xe9\x1d\x01\xb4\x09\xba\x08\x01\xcd\x21"s + padding(200); },
         ArchiveType::NONE, FormatReading::NO_ARCHIVE},
        {"ANSI screen",
         [](const TempDir&) { return "\x1b[2J\x1b[1;37mWelcome to NEON CITY\x1b[0m\r\n"s; },
         ArchiveType::NONE, FormatReading::NO_ARCHIVE},
        {"text beginning with HA", [](const TempDir&) { return "HAVE FUN with these files\r\n"s; },
         ArchiveType::NONE, FormatReading::NO_ARCHIVE},
        {"text beginning with SIT!", [](const TempDir&) { return "SIT! DOWN and read.\r\n"s; },
         ArchiveType::NONE, FormatReading::NO_ARCHIVE},
        {"text ending in DWC", [](const TempDir&) { return padding(40000, 'a') + " at DWC"s; },
         ArchiveType::NONE, FormatReading::NO_ARCHIVE},
        {"a program holding RAR's marker as a constant (an unrar)",
         [](const TempDir&) { return mz_program(5000) + "Rar!\x1a\x07\x00"s + padding(5000); },
         ArchiveType::NONE, FormatReading::NO_ARCHIVE},
        {"a plain program", [](const TempDir&) { return mz_program(40000); }, ArchiveType::NONE,
         FormatReading::NO_ARCHIVE},
        {"tar header with a wrong checksum",
         [](const TempDir& d) {
             // Bytes 148 to 155 of a tar header hold its checksum in octal digits. One digit is
             // swapped for another, so the field still reads as a number but no longer fits the
             // header; a '1' becomes '2' and whatever else becomes '1', so the byte does change.
             std::string tar = real_tar(d, "ustar");
             tar[150] = tar[150] == '1' ? '2' : '1';
             return tar;
         },
         ArchiveType::NONE, FormatReading::NO_ARCHIVE},
        {"zeros", [](const TempDir&) { return padding(10240, '\0'); }, ArchiveType::NONE,
         FormatReading::NO_ARCHIVE},
        {"empty file", [](const TempDir&) { return ""s; }, ArchiveType::NONE,
         FormatReading::NO_ARCHIVE},
    };
    return cases;
}

TEST(ArchiveSignature, TellsEveryRowAndWhatOnlyLooksLikeOne) {
    for (const Made& c : made_cases()) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, so that no archiver finds the OUT file of an earlier row
        // and adds to it.
        TempDir dir;
        ArchiveSignature s = identify(c.make(dir));
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.reading, c.reading);
        EXPECT_EQ(s.offset, c.offset);
        // No row may be taken for two archives, not even those with a program or a marker in front
        // of the archive.
        EXPECT_EQ(s.also, ArchiveType::NONE);
        EXPECT_FALSE(s.read_failed);
        // The fault follows from the reading alone: an archive that can be read has none, a known
        // format that is not read has its own fault, and the rest are no archives.
        ArchiveFault expected = c.reading == FormatReading::READ ? ArchiveFault::NONE
                                : c.reading == FormatReading::NOT_READ
                                    ? ArchiveFault::FORMAT_NOT_READ
                                    : ArchiveFault::NOT_AN_ARCHIVE;
        EXPECT_EQ(signature_fault(s), expected);
    }
}

TEST(ArchiveSignature, ContentDecidesNotTheName) {
    TempDir dir;
    lay_out(dir, "in", {{"README.TXT", "read me\r\n"}});
    // Both ways round: first an archive under a text's name, then a text under an archive's name.
    // The identifier is handed only the bytes, so the name cannot help or mislead it.
    must_run("7z a -bd GOODREAD.TXT README.TXT >/dev/null", dir.file("in"));
    EXPECT_EQ(identify(file_bytes(dir.file("in/GOODREAD.TXT"))).type, ArchiveType::SEVEN_ZIP);
    must_run("cp README.TXT UPLOAD.ZIP", dir.file("in"));
    EXPECT_EQ(identify(file_bytes(dir.file("in/UPLOAD.ZIP"))).type, ArchiveType::NONE);
}

// A file that two kinds of extractor read as two archives: screening one would pass
// whatever the other holds.
TEST(ArchiveSignature, AFileThatIsTwoArchivesIsRefused) {
    TempDir dir;
    // The order matters: a tar is known by its first header, a zip by the end record at the end of
    // the file, so both stay recognisable after joining. The one at the front becomes the type,
    // the other goes into `also`.
    std::string tar_then_zip = real_tar(dir, "ustar") + real_zip(dir);
    ArchiveSignature s = identify(tar_then_zip);
    EXPECT_EQ(s.type, ArchiveType::TAR);
    EXPECT_EQ(s.also, ArchiveType::ZIP);
    EXPECT_EQ(signature_fault(s), ArchiveFault::DAMAGED);

    // The same with a RAR in front, so the second look is not tied to tar.
    std::string rar_then_zip = data_file("rar4.rar") + real_zip(dir);
    EXPECT_EQ(identify(rar_then_zip).also, ArchiveType::ZIP);
}

TEST(ArchiveSignature, AFailedReadTellsNothing) {
    TempDir dir;
    std::string zip = real_zip(dir);
    // The bytes are a good zip and the very first read fails, so an answer other than "unreadable"
    // could not come from the content. A disk error must not be reported as "not an archive".
    FailingInput input(as_bytes(zip), 1);
    ArchiveSignature s = identify_archive(input);
    EXPECT_TRUE(s.read_failed);
    EXPECT_EQ(signature_fault(s), ArchiveFault::UNREADABLE);
}

}  // namespace
