// Archives that cannot be checked as they are, or that would show an extractor other
// members than the scan examined: each is refused with its own line and exit code, and
// left exactly as it was, with nothing stored and no list file left to act on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "session/exit_codes.h"
#include "support/scan_fixture.h"
#include "support/zip_archive.h"

namespace {

// Runs the built program on archives it has to refuse and compares its output, its exit code and
// what it leaves on disk. One good archive is made by zip, and most cases are a patched copy of
// it, built by a function in a table beside the expected code and text. The table-driven test
// writes each image as UP.ZIP and runs it with and without a list file; three further tests cover
// an archive that cannot be opened, a libzip that cannot be loaded and a file under lock. A field
// that is held in both the central record and the local header is patched in both, unless their
// disagreement is itself the case.
const std::string CRC_AD = "NEON CITY - the best files in town, 28.8k\r\n";
// Lies in a subdirectory of the base archive, so that cases can also damage a member whose name
// has a path.
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";

// README is 60 copies of a 31-byte line, 1860 bytes: long and repetitive enough for zip to deflate
// it, and well above the 100 bytes that one case declares for it.
std::string repeated(std::string_view text, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i)
        s += text;
    return s;
}

// The first member, examined first: a fault found in its data comes before any ad.
const std::string README = repeated("QUIKLIST 1.0 - read me first.\r\n", 60);

// The archive every case starts from, made once by zip.
const std::string& base_archive() {
    // The lambda runs on the first call only, so zip is started once however many cases patch the
    // image. The result is const: cases work on a ZipImage of their own, and later tests can
    // compare a file with this same image.
    static const std::string image = [] {
        TempDir dir;
        return make_zip(dir.path(), "BASE.ZIP",
                        {{"README.TXT", README},
                         {"README.BAK", "an older read-me\r\n"},
                         {"AD.TXT", CRC_AD},
                         {"sub/", ""},
                         {"sub/KEY.NFO", KEYWORD_AD}});
    }();
    return image;
}

// Edits are made in place by offset, so a change has to keep the length of what it overwrites; a
// longer name or record would run into the bytes after it.
std::string patched(const std::function<void(ZipImage&)>& change) {
    ZipImage image(base_archive());
    change(image);
    return image.bytes();
}

// A member of twenty million zeros that says it holds a thousand bytes, and whose
// compressed data are damaged near their end: a scan that read on past the declared
// size would find the damage, one that stops at one byte more finds the bomb.
std::string bomb_archive() {
    TempDir dir;
    // Zeros deflate at roughly a thousand to one, so the archive stays near 20 KB while its member
    // unpacks to 20 MB.
    std::string zeros(20000000, '\0');
    std::string image = make_zip(dir.path(), "BOMB.ZIP", {{"ZEROS.DAT", zeros}});
    ZipImage bomb(image);
    // The declared size stands in the central record and in the local header. Both get 1000, since
    // a difference between them would be refused as a header mismatch before any data were
    // unpacked.
    for (std::size_t at : {bomb.central("ZEROS.DAT") + ZipImage::CENTRAL_SIZE,
                           bomb.local("ZEROS.DAT") + ZipImage::LOCAL_SIZE})
        bomb.set32(at, 1000);
    // This holds because ZEROS.DAT is the only member: its central record is the first thing after
    // its compressed data.
    std::size_t data_end = bomb.central("ZEROS.DAT");  // the central directory follows the data
    // Overwrites the bytes from 64 to 33 before the end of the data, far behind the point where
    // byte 1001 comes out. A result of EXIT_MEMBER_OVERSIZED rather than EXIT_MEMBER_DAMAGED
    // therefore shows that unpacking stopped early.
    bomb.set_bytes(data_end - 64, std::string(32, '\xFF'));
    return bomb.bytes();
}

std::string split_archive_part() {
    TempDir dir;
    // With -0 the 200000 bytes are kept as they are and need at least four parts of 64 KB (65536
    // bytes). Deflated, a run of one letter would shrink to a few hundred bytes and nothing would
    // be split.
    std::string noise(200000, 'x');  // stored, so that it fills more than one part
    make_zip(dir.path(), "SPLIT.ZIP", {{"NOISE.BIN", noise}, {"AD.TXT", CRC_AD}}, "-0 -s 64k");
    return read_file(dir.file("SPLIT.ZIP"));  // the last part, with the central directory
}

// Both members are encrypted, and the expected message names README.TXT because it comes first in
// the archive.
std::string encrypted_archive() {
    TempDir dir;
    return make_zip(dir.path(), "SECRET.ZIP", {{"README.TXT", README}, {"AD.TXT", CRC_AD}},
                    "-P secret");
}

// An archive of a format that is known, but not read, is never screened as one file.
std::string not_read(const char* format) {
    return std::string("ERROR: 'UP.ZIP' is an archive of a format that cannot be examined (") +
           format + ").\n";
}

// The base archive with the member's declared size changed in both its records.
std::string declared_size(const char* member, std::uint32_t size) {
    return patched([&](ZipImage& z) {
        z.set32(z.central(member) + ZipImage::CENTRAL_SIZE, size);
        z.set32(z.local(member) + ZipImage::LOCAL_SIZE, size);
    });
}

// The base archive with the member's method changed in both its records.
std::string with_method(const char* member, std::uint16_t method) {
    return patched([&](ZipImage& z) {
        z.set16(z.central(member) + ZipImage::CENTRAL_METHOD, method);
        z.set16(z.local(member) + ZipImage::LOCAL_METHOD, method);
    });
}

std::string aes_archive() {
    TempDir dir;
    dir.make_dir("s");
    dir.write("s/README.TXT", README);
    dir.write("s/AD.TXT", CRC_AD);
    RunResult r =
        shell("7z a -tzip -mem=AES256 -psecret ../AES.ZIP README.TXT AD.TXT", dir.file("s"));
    return r.code == 0 ? read_file(dir.file("AES.ZIP")) : "7z failed";
}

std::string large_deflate64_archive() {
    TempDir dir;
    std::string image = make_zip(dir.path(), "BIG.ZIP",
                                 {{"README.TXT", README}, {"BIG.DAT", repeated("big ", 20000)}});
    ZipImage z(image);
    z.set16(z.central("BIG.DAT") + ZipImage::CENTRAL_METHOD, 9);
    z.set16(z.local("BIG.DAT") + ZipImage::LOCAL_METHOD, 9);
    return z.bytes();
}

const char* const DAMAGED = "ERROR: The central directory of 'UP.ZIP' is damaged or truncated.\n";

std::string damaged(const char* member) {
    return std::string("\nERROR: Member '") + member +
           "' of 'UP.ZIP' is damaged: its data do not match its CRC and size.\n";
}

std::string local_header(const char* member) {
    return std::string("ERROR: The local header of member '") + member +
           "' of 'UP.ZIP' disagrees with its central record.\n";
}

// One refusal: how to build the archive and what the run must then print and return.
struct Case {
    const char* name;
    // A function rather than the bytes, so that zip runs and patches are made when the case is
    // run, not while the table is being filled.
    std::function<std::string()> image;
    // Checked twice: against the exit code of the process and, through run_output, against the
    // exit report in the printed text.
    int code;
    std::string body;  // what the run prints between its banner and its exit report
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"an ARJ archive's signature with no header behind it",
         [] { return std::string("\x60\xEA\x29\x00") + README; }, EXIT_ARCHIVE_DAMAGED,
         "ERROR: The headers of 'UP.ZIP' are damaged or truncated.\n"},
        {"an LZH archive's signature with no header behind it",
         [] { return std::string("\x25\x1A-lh5-") + README; }, EXIT_ARCHIVE_DAMAGED,
         "ERROR: The headers of 'UP.ZIP' are damaged or truncated.\n"},
        {"a RAR archive's signature with no header behind it",
         [] { return std::string("Rar!\x1A\x07\x00", 7) + README; }, EXIT_ARCHIVE_DAMAGED,
         "ERROR: The headers of 'UP.ZIP' are damaged or truncated.\n"},
        {"a 7z archive's signature with no header behind it",
         [] { return std::string("7z\xBC\xAF\x27\x1C\x00\x04") + README; }, EXIT_ARCHIVE_DAMAGED,
         "ERROR: The headers of 'UP.ZIP' are damaged or truncated.\n"},
        {"a ZOO archive",
         [] { return std::string("ZOO 2.10 Archive.\x1A\0\0\xDC\xA7\xC4\xFD", 24) + README; },
         EXIT_FORMAT_NOT_EXAMINED, not_read("ZOO")},
        {"a truncated archive", [] { return base_archive().substr(0, base_archive().size() / 2); },
         EXIT_ARCHIVE_DAMAGED, DAMAGED},
        {"a central record without its signature",
         [] {
             return patched([](ZipImage& z) { z.set_bytes(z.central("AD.TXT"), "PK\x01\x03"); });
         },
         EXIT_ARCHIVE_DAMAGED, DAMAGED},
        {"a central directory said to begin past its end",
         [] { return patched([](ZipImage& z) { z.set32(z.end_record() + 16, 0x7FFFFFF0); }); },
         EXIT_ARCHIVE_DAMAGED, DAMAGED},
        {"a member whose data run into the central directory",
         [] {
             return patched([](ZipImage& z) {
                 z.set32(z.central("sub/KEY.NFO") + ZipImage::CENTRAL_COMPRESSED, 60000);
                 z.set32(z.local("sub/KEY.NFO") + ZipImage::LOCAL_COMPRESSED, 60000);
             });
         },
         EXIT_ARCHIVE_DAMAGED, DAMAGED},
        {"members that share their bytes",
         [] {
             return patched([](ZipImage& z) {
                 std::size_t central = z.central("README.TXT") + ZipImage::CENTRAL_COMPRESSED;
                 std::size_t local = z.local("README.TXT") + ZipImage::LOCAL_COMPRESSED;
                 z.set32(central, z.get32(central) + 40);  // into README.BAK's header
                 z.set32(local, z.get32(local) + 40);
             });
         },
         EXIT_ARCHIVE_DAMAGED, DAMAGED},
        {"an end record in the archive comment",
         [] {
             ZipImage z(base_archive());
             std::string end = z.bytes().substr(z.end_record());
             z.set16(z.end_record() + 20, static_cast<std::uint16_t>(end.size()));
             return z.bytes() + end;  // which of the two ends the archive?
         },
         EXIT_ARCHIVE_DAMAGED, DAMAGED},
        {"an end record in the archive comment behind a zip64 locator naming the last "
         "offset there is",
         [] {
             ZipImage z(base_archive());
             std::string locator("PK\x06\x07", 4);
             locator += std::string(4, '\0');                // the zip64 end record's disk
             locator += std::string(8, '\xFF');              // and its offset
             locator += std::string("\x01\x00\x00\x00", 4);  // disks in all
             std::string end = z.bytes().substr(z.end_record());
             std::string comment = locator + end;
             z.set16(z.end_record() + 20, static_cast<std::uint16_t>(comment.size()));
             return z.bytes() + comment;
         },
         EXIT_ARCHIVE_DAMAGED, DAMAGED},
        {"one part of a split archive", split_archive_part, EXIT_ARCHIVE_MULTI_DISK,
         "ERROR: 'UP.ZIP' is one part of a multi-disk archive.\n"},
        {"a member said to begin on another disk",
         [] {
             return patched(
                 [](ZipImage& z) { z.set16(z.central("AD.TXT") + ZipImage::CENTRAL_DISK, 1); });
         },
         EXIT_ARCHIVE_MULTI_DISK, "ERROR: 'UP.ZIP' is one part of a multi-disk archive.\n"},
        {"encrypted members", encrypted_archive, EXIT_MEMBER_ENCRYPTED,
         "ERROR: Member 'README.TXT' of 'UP.ZIP' is encrypted.\n"},
        {"a small member in a method that is not read (deflate64)",
         [] {
             return patched([](ZipImage& z) {
                 z.set16(z.central("README.BAK") + ZipImage::CENTRAL_METHOD, 9);
                 z.set16(z.local("README.BAK") + ZipImage::LOCAL_METHOD, 9);
             });
         },
         EXIT_MEMBER_METHOD_UNSUPPORTED,
         "ERROR: Member 'README.BAK' of 'UP.ZIP' is compressed by deflate64, which cannot be "
         "read.\n"},
        {"two members of one name",
         [] {
             return patched([](ZipImage& z) {
                 std::size_t central = z.central("README.BAK");
                 std::size_t local = z.local("README.BAK");
                 z.set_bytes(central + ZipImage::CENTRAL_NAME, "README.TXT");
                 z.set_bytes(local + ZipImage::LOCAL_NAME, "README.TXT");
             });
         },
         EXIT_DUPLICATE_MEMBER,
         "ERROR: Member 'README.TXT' of 'UP.ZIP' has the name of another member.\n"},
        {"a local header with another name",
         [] {
             return patched([](ZipImage& z) {
                 z.set_bytes(z.local("AD.TXT") + ZipImage::LOCAL_NAME, "AD.EXE");
             });
         },
         EXIT_LOCAL_HEADER_MISMATCH, local_header("AD.TXT")},
        {"a local header with another CRC",
         [] {
             return patched([](ZipImage& z) {
                 std::size_t at = z.local("AD.TXT") + ZipImage::LOCAL_CRC;
                 z.set32(at, z.get32(at) ^ 1);
             });
         },
         EXIT_LOCAL_HEADER_MISMATCH, local_header("AD.TXT")},
        {"a local header with another method",
         [] {
             return patched(
                 [](ZipImage& z) { z.set16(z.local("README.TXT") + ZipImage::LOCAL_METHOD, 0); });
         },
         EXIT_LOCAL_HEADER_MISMATCH, local_header("README.TXT")},
        {"a local header with another size",
         [] {
             return patched([](ZipImage& z) {
                 std::size_t at = z.local("sub/KEY.NFO") + ZipImage::LOCAL_SIZE;
                 z.set32(at, z.get32(at) + 1);
             });
         },
         EXIT_LOCAL_HEADER_MISMATCH, local_header("SUB/KEY.NFO")},
        {"no local header where the central record says",
         [] { return patched([](ZipImage& z) { z.set_bytes(z.local("AD.TXT"), "PK\x05\x04"); }); },
         EXIT_LOCAL_HEADER_MISMATCH, local_header("AD.TXT")},
        {"a member whose data do not match its CRC",
         [] {
             return patched([](ZipImage& z) {
                 for (std::size_t at : {z.central("README.TXT") + ZipImage::CENTRAL_CRC,
                                        z.local("README.TXT") + ZipImage::LOCAL_CRC})
                     z.set32(at, z.get32(at) ^ 0x100);
             });
         },
         EXIT_MEMBER_DAMAGED,
         checking(1, "README.TXT") +
             "\nERROR: Member 'README.TXT' of 'UP.ZIP' is damaged: its data do not match its "
             "CRC and size.\n"},
        {"a member that holds more than its declared size",
         [] {
             return patched([](ZipImage& z) {
                 for (std::size_t at : {z.central("README.TXT") + ZipImage::CENTRAL_SIZE,
                                        z.local("README.TXT") + ZipImage::LOCAL_SIZE})
                     z.set32(at, 100);
             });
         },
         EXIT_MEMBER_OVERSIZED,
         checking(1, "README.TXT") +
             "\nERROR: Member 'README.TXT' of 'UP.ZIP' holds more data than its declared size.\n"},
        // A member's declared size decides what is done with it, so its data must
        // prove it: here an ad that says it is too large for the keyword test, or for
        // any examination, and ends long before.
        {"a member that says 4,000 bytes and holds 18",
         [] { return declared_size("README.BAK", 4000); }, EXIT_MEMBER_DAMAGED,
         checking(1, "README.TXT") + checking(2, "README.BAK") + damaged("README.BAK")},
        {"a member that says 40,000 bytes and holds 18",
         [] { return declared_size("README.BAK", 40000); }, EXIT_MEMBER_DAMAGED,
         checking(1, "README.TXT") + checking(2, "README.BAK") + damaged("README.BAK")},
        // Every byte from the first member to the central directory is a listed member's,
        // and what precedes the first holds no local entry: streaming extractors would
        // extract one that the directory does not list.
        {"a local entry that the directory does not list",
         [] { return unlisted(base_archive(), "README.BAK"); }, EXIT_ARCHIVE_DAMAGED, DAMAGED},
        {"a local entry before the first member",
         [] {
             ZipImage z(base_archive());
             std::size_t from = z.local("AD.TXT");
             return inserted(base_archive(), 0,
                             base_archive().substr(from, z.local("sub/") - from));
         },
         EXIT_ARCHIVE_DAMAGED, DAMAGED},
        {"bytes between two members",
         [] {
             return inserted(base_archive(), ZipImage(base_archive()).local("AD.TXT"),
                             std::string(16, 'x'));
         },
         EXIT_ARCHIVE_DAMAGED, DAMAGED},
        {"bytes between the last member and the central directory",
         [] {
             return inserted(base_archive(), ZipImage(base_archive()).central("README.TXT"),
                             std::string(16, 'x'));
         },
         EXIT_ARCHIVE_DAMAGED, DAMAGED},
        // WinZip AES (method 99, the real method in its own field), as 7-Zip writes it.
        {"a WinZip AES member due for the keyword test", aes_archive, EXIT_MEMBER_ENCRYPTED,
         "ERROR: Member 'AD.TXT' of 'UP.ZIP' is encrypted.\n"},
        // What cannot be decoded and needs the keyword test, or whose declared size its
        // stream could belie, refuses the archive before any member is examined.
        {"a small member compressed by implode", [] { return with_method("README.BAK", 6); },
         EXIT_MEMBER_METHOD_UNSUPPORTED,
         "ERROR: Member 'README.BAK' of 'UP.ZIP' is compressed by implode, which cannot be "
         "read.\n"},
        {"a large member compressed by deflate64", large_deflate64_archive,
         EXIT_MEMBER_METHOD_UNSUPPORTED,
         "ERROR: Member 'BIG.DAT' of 'UP.ZIP' is compressed by deflate64, which cannot be "
         "read.\n"},
        {"a decompression bomb", bomb_archive, EXIT_MEMBER_OVERSIZED,
         checking(1, "ZEROS.DAT") +
             "\nERROR: Member 'ZEROS.DAT' of 'UP.ZIP' holds more data than its declared size.\n"},
    };
    return all;
}

}  // namespace

TEST(HostileArchive, EachIsRefusedWithItsCodeAndLeftAsItWas) {
    for (const Case& c : cases()) {
        // The expected output is the same in both rounds: asking for a list must not alter how an
        // archive is refused.
        for (bool listing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (listing ? ", with a list file" : ""));
            ScanFixture f;
            f.configure(ScanFixture::standard_configuration({"CRC_DISP store"}));
            // AD.TXT in the base archive is this very text and the configuration says store, so a
            // scan that wrongly went on would have an ad to act on and the empty store would mean
            // something.
            f.database_of({CRC_AD});
            f.dir.make_dir(STORE_DIR);
            // Built once per run and kept, because the same bytes are written now and compared
            // after the run.
            const std::string image = c.image();
            f.dir.write("UP.ZIP", image);
            std::vector<std::string> args = {"-AUP.ZIP"};
            if (listing) args.push_back("-Lads.lst");

            RunResult r = f.run(args);

            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.output, run_output(c.body, c.code));
            // Compared with == inside EXPECT_TRUE so that a failure prints this sentence and not
            // two binary archives.
            EXPECT_TRUE(f.dir.read("UP.ZIP") == image) << "the archive was changed";
            // The directory was created empty above, so any name in it was put there by the run.
            EXPECT_EQ(f.names_in(STORE_DIR), std::vector<std::string>{});
            EXPECT_FALSE(f.dir.exists("ads.lst")) << "a list that no finished scan stands behind";
        }
    }
}

TEST(HostileArchive, AnArchiveThatCannotBeHadIsRefused) {
    struct Unreadable {
        const char* name;
        // Called once the configuration and database are in place, to set up whatever stands at
        // UP.ZIP; the missing case does nothing.
        std::function<void(const ScanFixture&)> arrange;
    } const cases[] = {
        {"missing", [](const ScanFixture&) {}},
        {"a directory", [](const ScanFixture& f) { f.dir.make_dir("UP.ZIP"); }},
    };
    for (const Unreadable& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFixture f;
        f.configure(ScanFixture::standard_configuration());
        f.database({});
        c.arrange(f);
        RunResult r = f.run({"-AUP.ZIP"});
        EXPECT_EQ(r.code, EXIT_ARCHIVE_UNREADABLE);
        EXPECT_EQ(r.output,
                  run_output("ERROR: Unable to open archive 'UP.ZIP'.\n", EXIT_ARCHIVE_UNREADABLE));
    }
}

// An upload that another process is still writing under its lock is not examined.
TEST(HostileArchive, AnArchiveHeldByAnotherProcessIsNotExamined) {
    ScanFixture f;
    f.configure(ScanFixture::standard_configuration());
    f.database_of({CRC_AD});
    f.dir.write("UP.ZIP", base_archive());
    // The program opens the file for itself, and flock treats separate opens as separate holders,
    // so this lock shuts it out. Close-on-exec keeps the descriptor, and the lock with it, from
    // passing to the program.
    int fd = open(f.dir.file("UP.ZIP").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);

    RunResult r = f.run({"-AUP.ZIP"});

    // Closing the only descriptor releases the lock, so this has to wait until the run is over.
    close(fd);
    EXPECT_EQ(r.code, EXIT_ARCHIVE_UNREADABLE);
    EXPECT_TRUE(f.dir.read("UP.ZIP") == base_archive());
}
