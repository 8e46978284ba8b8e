// The Windows platform's DOS services: the sharing modes as CreateFile sharing flags
// against every other open, only regular files opened, the directory search with its
// attributes and short names, the deletion of an examined file, stamps, long paths and
// the replacement of a file that this process holds.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h's macro would stand in for the platform's open mode.
#undef CREATE_NEW

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/file_replacement.h"
#include "platform/platform.h"
#include "platform/text_encoding.h"
#include "support/temp_dir.h"

namespace {

// Every test reaches the platform through this one call, so they share one platform object and its
// last_error(); a test reads last_error() directly after the call that failed, before it asks the
// platform for anything else.
Platform& os() {
    return host_platform();
}

// Each char becomes one wchar_t with no decoding, which is right for ASCII only: a byte such as
// 0x84 would not turn into the character it stands for. Tests of names beyond ASCII therefore
// write those names as wide literals and use this for the folder alone.
std::wstring wide(const std::string& path) {
    return std::wstring(path.begin(), path.end());
}

// An open by another program, with the access and sharing it asks for.
HANDLE other_open(const std::string& path, DWORD access, DWORD share) {
    // OPEN_EXISTING creates nothing, so a missing file and a refused sharing mode both come back
    // as INVALID_HANDLE_VALUE. A handle that is returned belongs to the caller, who must close it
    // before expecting the file to be free again.
    return CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string with_backslashes(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Replaces the whole set of attributes: a file given FILE_ATTRIBUTE_READONLY loses its archive
// bit. ASSERT_TRUE needs a void function and leaves only this helper when it fails; the calling
// test goes on.
void set_attributes(const std::string& path, DWORD attributes) {
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), attributes)) << path;
}

// A path that does not exist gives INVALID_FILE_ATTRIBUTES, by which the temporaries test sees
// whether a file is gone.
DWORD attributes_of(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str());
}

// A search that fails is reported here, but the entries are returned all the same, so callers that
// index them assert their number first.
std::vector<FindEntry> found(const std::string& pattern) {
    std::vector<FindEntry> entries;
    EXPECT_EQ(os().find_files(pattern, entries), 0) << pattern;
    return entries;
}

// Keeps the order in which the search gave the names; the tests compare it as it is, so they check
// the order too.
std::vector<std::string> found_names(const std::string& pattern) {
    std::vector<std::string> names;
    for (const FindEntry& e : found(pattern))
        names.push_back(e.name);
    return names;
}

// The constants below name what the other program asks for. SHARE_ALL tolerates any other open, so
// when an open against it is refused, the refusal comes from what nixbill's own open denies; the
// narrower ones let the other program do the refusing.
constexpr DWORD READ = GENERIC_READ;
constexpr DWORD WRITE = GENERIC_WRITE;
constexpr DWORD SHARE_READ = FILE_SHARE_READ;
constexpr DWORD SHARE_READ_WRITE = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// Each of nixbill's opens against another program's open of the same file, in both
// orders: the DOS sharing modes, as CreateFile checks them.
TEST(WindowsSharing, EachOpenExcludesExactlyWhatItsModeDenies) {
    struct Case {
        const char* name;
        OpenMode mode;
        Sharing sharing;
        DWORD other_access;
        DWORD other_share;
        // One value serves both orders because CreateFile checks both ways: the new open's access
        // against the sharing of those already there, and its sharing against their access. The
        // log shows it: an APPEND open beside a reader succeeds with SHARE_READ_WRITE, but fails
        // with SHARE_READ, as that reader does not tolerate the writing.
        bool both_open;
    };
    const Case cases[] = {
        {"readers of the configuration share it", OpenMode::READ, Sharing::DENY_WRITE, READ,
         SHARE_READ, true},
        {"a configuration being read refuses a writer", OpenMode::READ, Sharing::DENY_WRITE,
         READ | WRITE, SHARE_ALL, false},
        {"a file under examination refuses a reader", OpenMode::READ, Sharing::DENY_READ_WRITE,
         READ, SHARE_ALL, false},
        {"the log may be read while it is written", OpenMode::APPEND, Sharing::DENY_WRITE, READ,
         SHARE_READ_WRITE, true},
        {"the log refuses a second writer", OpenMode::APPEND, Sharing::DENY_WRITE, WRITE, SHARE_ALL,
         false},
        {"a database under update refuses a reader", OpenMode::READ_WRITE, Sharing::DENY_READ_WRITE,
         READ, SHARE_ALL, false},
        {"a reader that shares no writing keeps the log away", OpenMode::APPEND,
         Sharing::DENY_WRITE, READ, SHARE_READ, false},
        {"writers share the report", OpenMode::APPEND, Sharing::DENY_NONE, WRITE, SHARE_ALL, true},
        {"a writer that shares no writing keeps the report away", OpenMode::APPEND,
         Sharing::DENY_NONE, WRITE, SHARE_READ, false},
    };
    // Each case gets a folder and file of its own, so a handle or a change left by one case cannot
    // decide the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("file.txt", "contents");
        std::string path = dir.file("file.txt");

        // nixbill first, then the other program.
        Handle h = os().open_file(path, c.mode, c.sharing);
        ASSERT_NE(h, NO_HANDLE);
        HANDLE other = other_open(path, c.other_access, c.other_share);
        EXPECT_EQ(other != INVALID_HANDLE_VALUE, c.both_open) << "the other program second";
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
        // Must come before the second order is tried: a handle still open here would conflict with
        // the opens that follow.
        os().close(h);

        // The other program first.
        other = other_open(path, c.other_access, c.other_share);
        // The other program is alone with the file now, so this open has to succeed whatever the
        // case expects; a failure would mean that something still holds the file.
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        h = os().open_file(path, c.mode, c.sharing);
        EXPECT_EQ(h != NO_HANDLE, c.both_open) << "nixbill second";
        if (h == NO_HANDLE) {
            // The refusal must be told as LOCKED, to be distinguished from a file that is not
            // there.
            EXPECT_EQ(os().last_error(), PlatformError::LOCKED);
        }
        if (h != NO_HANDLE) os().close(h);
        CloseHandle(other);
        // Read once both handles are closed. None of the modes in the table may empty or alter the
        // file merely by opening it.
        EXPECT_EQ(dir.read("file.txt"), "contents");
    }
}

TEST(WindowsSharing, AFileIsEmptiedOnlyOnceHeldAndASecondOwnOpenConflicts) {
    TempDir dir;
    dir.write("list.txt", "a list another program is reading");
    // Shares reading only, so an open that wants to write, as TRUNCATE does, is refused.
    HANDLE reader = other_open(dir.file("list.txt"), READ, SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os().open_file(dir.file("list.txt"), OpenMode::TRUNCATE, Sharing::DENY_READ_WRITE),
              NO_HANDLE);
    EXPECT_EQ(os().last_error(), PlatformError::LOCKED);
    // The text must have survived the refused open: emptying the file before the hold is certain
    // would destroy a list that somebody is reading. The reader is still open here, but it shares
    // reading.
    EXPECT_EQ(dir.read("list.txt"), "a list another program is reading");
    CloseHandle(reader);

    // Windows checks sharing for each handle and not for each process, so the program's own first
    // open keeps out its second. The second spells the name LIST.TXT, which the file system takes
    // for the same file.
    Handle first = os().open_file(dir.file("list.txt"), OpenMode::READ, Sharing::DENY_READ_WRITE);
    ASSERT_NE(first, NO_HANDLE);
    EXPECT_EQ(os().open_file(dir.file("LIST.TXT"), OpenMode::READ, Sharing::DENY_READ_WRITE),
              NO_HANDLE)
        << "a second open in this process conflicts, in any case";
    os().close(first);
}

TEST(WindowsFiles, OnlyARegularFileIsOpened) {
    TempDir dir;
    dir.make_dir("sub");
    // A directory, devices, a device name with a folder and an extension (com1.txt can still mean
    // the serial port), a pipe, a missing file, an empty path and a bare drive: the caller gets
    // the same answer for all of them, NOT_FOUND.
    for (std::string path : {dir.file("sub"), std::string("NUL"), std::string("CON"),
                             dir.file("com1.txt"), std::string("\\\\.\\pipe\\nixbill"),
                             dir.file("missing.txt"), std::string(""), std::string("C:")}) {
        SCOPED_TRACE(path);
        Handle h = os().open_file(path, OpenMode::READ, Sharing::DENY_WRITE);
        EXPECT_EQ(h, NO_HANDLE);
        if (h != NO_HANDLE) os().close(h);
        EXPECT_EQ(os().last_error(), PlatformError::NOT_FOUND);
    }
}

TEST(WindowsFiles, DriveLettersBothSeparatorsAndPathsPastTheClassicLimit) {
    TempDir dir;
    dir.write("data.txt", "hello");
    std::string backslashed = with_backslashes(dir.path());
    // The paths below are meant to begin with a drive letter; a temporary folder on a network
    // share would not test that.
    ASSERT_EQ(backslashed[1], ':') << "the temporary directory has a drive";
    // The same file with backslashes and upper case, with slashes only, and with both separators
    // in one path.
    for (std::string path :
         {backslashed + "\\DATA.TXT", dir.path() + "/data.txt", backslashed + "/Data.Txt"}) {
        Handle h = os().open_file(path, OpenMode::READ, Sharing::DENY_WRITE);
        EXPECT_NE(h, NO_HANDLE) << path;
        if (h != NO_HANDLE) os().close(h);
    }

    // 300 characters and more, with slashes: no cut, no failure. Such a path goes to the
    // system in its long form, which takes no slash and no relative part, so that form
    // must be made right (Wine itself would also take the short form).
    std::string deep = dir.path();
    // Keeps each level's long form, parents first, for the removal at the end.
    std::vector<std::wstring> made;
    // Each round adds a slash and 50 letters, so six add 306 characters to the temporary folder's
    // path. That is past the classic limit of 260 (MAX_PATH), while each single name stays far
    // below the 255 that a file system allows.
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(50, static_cast<char>('a' + i));
        // The prefix switches off Windows' own treatment of the path, so the slashes have to be
        // backslashes before it is put in front.
        made.push_back(L"\\\\?\\" + wide(with_backslashes(deep)));
        // CreateDirectoryW makes one level only, so the parent must exist already; the loop goes
        // from the top down.
        ASSERT_TRUE(CreateDirectoryW(made.back().c_str(), nullptr));
    }
    ASSERT_GT(deep.size(), 300u);
    HostPath created;
    Handle h = os().open_new_file(deep + "/new.txt", created);
    // The 8 is the length of "/new.txt".
    ASSERT_NE(h, NO_HANDLE) << "a new file " << deep.size() + 8 << " characters deep";
    std::string bytes = "deep";
    EXPECT_EQ(os().write(h, std::as_bytes(std::span<const char>(bytes.data(), bytes.size()))), 4);
    os().close(h);
    // The search has to cope with the long path as well, and the host path it returns must be good
    // enough for the deletion below.
    std::vector<FindEntry> entries = found(deep + "/*.*");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 4);
    EXPECT_EQ(os().delete_file(entries[0].host), 0);
    // Deepest first, because RemoveDirectoryW removes only empty directories.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        RemoveDirectoryW(it->c_str());
}

TEST(WindowsSearch, YieldsOrdinaryFilesByTheirDosNamesWithTheirLongPaths) {
    TempDir dir;
    dir.write("readme.txt", "r");
    dir.write("ReadOnly.Txt", "o");
    dir.write("archived.doc", "a");
    dir.write("hidden.txt", "h");
    dir.write("system.txt", "s");
    dir.write("A long file name.text", "long");
    dir.make_dir("subdir.txt");
    set_attributes(dir.file("ReadOnly.Txt"), FILE_ATTRIBUTE_READONLY);
    set_attributes(dir.file("archived.doc"), FILE_ATTRIBUTE_ARCHIVE);
    set_attributes(dir.file("hidden.txt"), FILE_ATTRIBUTE_HIDDEN);
    set_attributes(dir.file("system.txt"), FILE_ATTRIBUTE_SYSTEM);

    std::vector<FindEntry> entries = found(dir.path() + "/*.*");
    std::vector<std::string> names;
    for (const FindEntry& e : entries)
        names.push_back(e.name);
    // Seven entries were made; the hidden file, the system file and the directory are left out.
    // The read-only file stays in: that attribute does not hide it.
    ASSERT_EQ(names.size(), 4u) << "no hidden or system file, no directory";
    // The long name's short form is the volume's to choose; where it made none, the long
    // name is shown upper-cased.
    wchar_t short_form[MAX_PATH];
    // Returns the length without the terminating null, which is the length the string below is
    // built with.
    DWORD n =
        GetShortPathNameW(wide(dir.file("A long file name.text")).c_str(), short_form, MAX_PATH);
    std::wstring short_path(short_form, n);
    std::wstring short_name = short_path.substr(short_path.find_last_of(L"\\/") + 1);
    std::string expected_long(short_name.begin(), short_name.end());
    // On a volume without short names the call gives the long name back unchanged; the search is
    // then expected to show it in upper case.
    if (expected_long == "A long file name.text") expected_long = "A LONG FILE NAME.TEXT";
    std::vector<std::string> expected = {"ARCHIVED.DOC", "READONLY.TXT", "README.TXT",
                                         expected_long};
    // The search's order is part of what is compared. The long file comes first in either form,
    // since both a blank and an L sort before the R of ARCHIVED.DOC.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    // The names are for show; e.host is what opens the file. Identity and size are compared while
    // the file is held, so nothing can replace it between the open and the look.
    for (const FindEntry& e : entries) {
        SCOPED_TRACE(e.name);
        Handle h = os().open_file(e.host, OpenMode::READ, Sharing::DENY_READ_WRITE);
        ASSERT_NE(h, NO_HANDLE) << "the long path opens the file";
        FileStatus status;
        ASSERT_EQ(os().file_status(h, status), 0);
        EXPECT_EQ(status.id, e.id) << "the search's identity is the open file's";
        EXPECT_EQ(status.size, e.size);
        os().close(h);
    }
    EXPECT_EQ(found_names(dir.path() + "/A long*.*"), std::vector<std::string>{expected_long})
        << "a pattern matches the long name";
    // The long name's extension is "text", so the star has to take the last letter; the entry is
    // still shown by its DOS name.
    EXPECT_EQ(found_names(dir.path() + "/*.TEX*"), std::vector<std::string>{expected_long});
    EXPECT_EQ(found_names(dir.path() + "/*.doc"), std::vector<std::string>{"ARCHIVED.DOC"});
    // Hidden files stay out even when named exactly. A search that matches nothing is no failure:
    // found() expects 0 here and gets an empty list, unlike the two searches below, whose folder
    // does not exist.
    EXPECT_EQ(found_names(dir.path() + "/hidden.txt"), std::vector<std::string>{});

    std::vector<FindEntry> none;
    EXPECT_NE(os().find_files(dir.file("missing") + "/*.*", none), 0);
    EXPECT_NE(os().find_files(dir.file("readme.txt") + "/*.*", none), 0)
        << "a file is no directory";
}

TEST(WindowsDeletion, AnExaminedFileGoesReadOnlyOrNotAndAChangedOrHeldOneStays) {
    struct Case {
        const char* name;
        DWORD attributes;
        bool changed;
        // The holder opens with SHARE_ALL, which includes deletion, so its sharing alone would not
        // stop a plain delete. CHANGED must come from the platform finding that it cannot have the
        // file to itself.
        bool held;
        RemoveResult expected;
    };
    const Case cases[] = {
        {"an ordinary file", FILE_ATTRIBUTE_ARCHIVE, false, false, RemoveResult::REMOVED},
        {"a read-only file", FILE_ATTRIBUTE_READONLY, false, false, RemoveResult::REMOVED},
        {"a file written since", FILE_ATTRIBUTE_ARCHIVE, true, false, RemoveResult::CHANGED},
        {"a file another program holds", FILE_ATTRIBUTE_ARCHIVE, false, true,
         RemoveResult::CHANGED},
        {"a read-only file another program holds", FILE_ATTRIBUTE_READONLY, false, true,
         RemoveResult::CHANGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("ad.txt", "an ad");
        std::vector<FindEntry> entries = found(dir.path() + "/*.*");
        ASSERT_EQ(entries.size(), 1u);
        // Examines the file as a scan would, held exclusively, and keeps its status as the record
        // that the removal compares with.
        Handle h = os().open_file(entries[0].host, OpenMode::READ, Sharing::DENY_READ_WRITE);
        FileStatus examined;
        ASSERT_EQ(os().file_status(h, examined), 0);
        // The hold must end here; left open, it would be in the way of the rewrite and of the
        // removal itself.
        os().close(h);
        // The new text has 12 bytes in place of 5, so the size differs even if both writes fall
        // into the same tick of the clock.
        if (c.changed) dir.write("ad.txt", "another file");
        // Comes after the rewrite, which a read-only file would refuse. It also comes after the
        // examination: a changed attribute alone does not make a file count as changed, as the
        // read-only case must still end in REMOVED.
        set_attributes(dir.file("ad.txt"), c.attributes);
        HANDLE other =
            c.held ? other_open(dir.file("ad.txt"), READ, SHARE_ALL) : INVALID_HANDLE_VALUE;

        EXPECT_EQ(os().remove_examined_file(entries[0].host, examined), c.expected);
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
        bool kept = c.expected != RemoveResult::REMOVED;
        EXPECT_EQ(dir.exists("ad.txt"), kept);
        if (kept) {
            // A read-only file that could not be removed must be read-only afterwards, so an
            // attribute cleared for the attempt has to be put back.
            EXPECT_EQ(attributes_of(dir.file("ad.txt")) & FILE_ATTRIBUTE_READONLY,
                      c.attributes & FILE_ATTRIBUTE_READONLY)
                << "left as it was";
            // Windows refuses to delete a read-only file, so the attribute is cleared before the
            // temporary folder goes.
            set_attributes(dir.file("ad.txt"), FILE_ATTRIBUTE_NORMAL);
        }
    }
}

TEST(WindowsStamps, ACopyKeepsTheStampsAtFullPrecision) {
    TempDir dir;
    HostPath created;
    Handle h = os().open_new_file(dir.file("copy.txt"), created);
    ASSERT_NE(h, NO_HANDLE);
    // 2001-09-09 01:46:40.1234567, read a day later: 100 ns is what the volume keeps.
    FileStamp stamp{1000000000, 123456700, 1000086400, 765432100};
    ASSERT_EQ(os().set_file_stamp(h, stamp), 0);
    FileStatus status;
    // Asked through the open handle, this shows the stamps as set; the check after the close shows
    // that closing did not put other times in their place.
    ASSERT_EQ(os().file_status(h, status), 0);
    os().close(h);
    EXPECT_EQ(status.stamp.modified_sec, stamp.modified_sec);
    EXPECT_EQ(status.stamp.modified_nsec, stamp.modified_nsec);
    EXPECT_EQ(status.stamp.accessed_sec, stamp.accessed_sec);
    EXPECT_EQ(status.stamp.accessed_nsec, stamp.accessed_nsec);
    // What the file keeps after the close, seen without opening it (an open to look
    // would count as an access on a volume that keeps access times).
    WIN32_FILE_ATTRIBUTE_DATA kept{};
    ASSERT_TRUE(
        GetFileAttributesExW(wide(dir.file("copy.txt")).c_str(), GetFileExInfoStandard, &kept));
    // Joins the two 32-bit halves into one count of 100 ns ticks. The high half is widened before
    // the shift, since a 32-bit value cannot be shifted by 32.
    auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // The ticks from 1601, where FILETIME begins, to 1970, where the stamp's seconds begin:
    // 11644473600 seconds of 10000000 ticks each.
    constexpr std::uint64_t UNIX_EPOCH = 116444736000000000;
    // 1000000000 seconds are 10000000000000000 ticks, and 123456700 ns are 1234567 more. The
    // access time is a day (86400 seconds) later and has its own fraction, so exchanged stamps
    // would show.
    EXPECT_EQ(ticks(kept.ftLastWriteTime), UNIX_EPOCH + 10000000000000000 + 1234567);
    EXPECT_EQ(ticks(kept.ftLastAccessTime), UNIX_EPOCH + 10000864000000000 + 7654321);
}

// The replacement renames its new file over the file it holds, which Windows refuses
// while the file is open: the hold is let go for the rename, and only for it.
TEST(WindowsReplacement, AHeldFileIsReplacedWholeWithItsAttributesAndNoTemporaryLeft) {
    TempDir dir;
    dir.write("ads.db", "old");
    set_attributes(dir.file("ads.db"), FILE_ATTRIBUTE_ARCHIVE);
    {
        // Named in another case than the file on the disk; the listing at the end expects
        // "ads.db", the spelling the file had.
        FileReplacement replacement(dir.file("ADS.DB"));
        ASSERT_EQ(replacement.hold(false), HoldResult::HELD);
        // The other open shares everything, so only the replacement's own hold can refuse it.
        EXPECT_EQ(other_open(dir.file("ads.db"), READ, SHARE_ALL), INVALID_HANDLE_VALUE)
            << "held exclusively until the commit";
        std::string bytes = "new contents";
        ASSERT_TRUE(
            replacement.commit(std::as_bytes(std::span<const char>(bytes.data(), bytes.size()))));
    }
    // Read after the block has ended, when the replacement is destroyed and no longer holds the
    // file.
    EXPECT_EQ(dir.read("ads.db"), "new contents");
    EXPECT_EQ(attributes_of(dir.file("ads.db")), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE))
        << "not the temporary's hidden attribute";
    std::vector<std::string> left;
    WIN32_FIND_DATAW data{};
    // Uses the system's search directly, since find_files leaves hidden files out and would not
    // show a temporary left behind. The first entry comes with FindFirstFileW itself, hence the
    // loop that tests at its end.
    HANDLE search = FindFirstFileW(wide(dir.path() + "/*").c_str(), &data);
    do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") left.emplace_back(name.begin(), name.end());
    } while (FindNextFileW(search, &data));
    FindClose(search);
    EXPECT_EQ(left, std::vector<std::string>{"ads.db"});
}

TEST(WindowsReplacement, TemporariesAreHiddenAndTheNextHolderRemovesOnlyThoseOfItsTarget) {
    TempDir dir;
    dir.write("ads.db", "master");
    dir.write("other.db", "another");
    HostPath target{dir.file("ads.db")};
    HostPath temporary, other_temporary;
    Handle h = os().open_temporary(target, temporary);
    ASSERT_NE(h, NO_HANDLE);
    // Closing does not remove a temporary. Both files stay behind as if their writer had stopped
    // halfway, and no handle is in the way of their removal.
    os().close(h);
    h = os().open_temporary(HostPath{dir.file("other.db")}, other_temporary);
    ASSERT_NE(h, NO_HANDLE);
    os().close(h);
    EXPECT_TRUE(attributes_of(temporary.text) & FILE_ATTRIBUTE_HIDDEN);
    // Being hidden is what keeps temporaries out of a search for ordinary files.
    EXPECT_EQ(found_names(dir.path() + "/*.*"), (std::vector<std::string>{"ADS.DB", "OTHER.DB"}));

    // Only the temporary made for ads.db may go: the one for other.db may belong to a replacement
    // still under way, and the target itself is not touched.
    os().remove_temporaries(target);
    EXPECT_EQ(attributes_of(temporary.text), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes_of(other_temporary.text), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(dir.read("ads.db"), "master");
}

// The scan's listing: names as the search gives them, each file opened to be looked at
// whatever holds it, and its sharing asked for afterwards, refused as an open with that
// mode would be; an entry that is no longer a file is said to be none.
TEST(WindowsListing, FilesAreLookedAtFirstAndTheirSharingTakenThen) {
    TempDir dir;
    dir.write("held.txt", "held by another program");
    dir.write("free.txt", "free");
    dir.write("gone.txt", "soon a directory");
    DirectoryListing listing;
    ASSERT_EQ(os().open_directory(dir.path() + "/", listing), 0);
    std::vector<std::string> names;
    for (const DirectoryEntry& e : listing.entries)
        names.push_back(e.name);
    // The order matters beyond this check: the entries are used by index below, 0 for free.txt, 1
    // for gone.txt and 2 for held.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"FREE.TXT", "GONE.TXT", "HELD.TXT"}));
    // The name turns from a file into a directory after the listing was read, so the listed entry
    // is out of date when it is opened.
    ASSERT_TRUE(DeleteFileW(wide(dir.file("gone.txt")).c_str()));
    ASSERT_TRUE(CreateDirectoryW(wide(dir.file("gone.txt")).c_str(), nullptr));
    // Opened for writing as well, so a later request to deny reading and writing must fail against
    // it.
    HANDLE other = other_open(dir.file("held.txt"), READ | WRITE, SHARE_READ_WRITE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);

    OpenedEntry free_file = os().open_listed_file(listing.handle, listing.entries[0]);
    OpenedEntry gone = os().open_listed_file(listing.handle, listing.entries[1]);
    OpenedEntry held = os().open_listed_file(listing.handle, listing.entries[2]);
    EXPECT_EQ(gone.state, EntryState::NOT_A_FILE);
    ASSERT_EQ(free_file.state, EntryState::OPEN);
    ASSERT_EQ(held.state, EntryState::OPEN) << "looking at a file conflicts with no holder";
    // The length of "held by another program": the status is the real one, although the file is in
    // use.
    EXPECT_EQ(held.status.size, 23);
    EXPECT_EQ(held.status.id, listing.entries[2].id);

    // The look itself claimed nothing; the conflict appears only now, and as LOCKED, as it would
    // for an open with that mode.
    EXPECT_NE(os().take_sharing(held.handle, Sharing::DENY_READ_WRITE), 0);
    EXPECT_EQ(os().last_error(), PlatformError::LOCKED);
    ASSERT_EQ(os().take_sharing(free_file.handle, Sharing::DENY_READ_WRITE), 0);
    // Larger than the file, so the 4 bytes read are the whole of "free" and not a full buffer. The
    // handle from the look serves for reading too, with no second open.
    std::array<std::byte, 16> bytes{};
    EXPECT_EQ(os().read(free_file.handle, bytes), 4);
    EXPECT_EQ(other_open(dir.file("free.txt"), READ, SHARE_ALL), INVALID_HANDLE_VALUE)
        << "held with its sharing now";
    CloseHandle(other);
    os().close(free_file.handle);
    os().close(held.handle);
    os().close(listing.handle);
    RemoveDirectoryW(wide(dir.file("gone.txt")).c_str());
}

// Names beyond ASCII are the program's UTF-8, the system's UTF-16: every name of a
// directory comes back to the system as it was, so each file is opened by its own name,
// and one that holds a surrogate without its partner (which no UTF-8 holds) is shown
// with U+FFFD in its place but still found, opened and deleted. (Wine's file system
// cannot hold such a name; NTFS can.)
TEST(WindowsNames, EveryNameOfADirectoryOpensItsFile) {
    TempDir dir;
    const std::wstring names[] = {L"dr\u00E4con.nfo", L"\u5E83\u544A.txt", L"ad\U0001F600.txt",
                                  std::wstring(L"lone") + wchar_t(0xD800) + L".txt"};
    std::wstring folder = wide(with_backslashes(dir.path())) + L"\\";
    std::size_t made = 0;
    for (const std::wstring& name : names) {
        // Created through the system's own call, so the names reach the disk without passing
        // through the conversion under test.
        HANDLE h = CreateFileW((folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;  // a name the file system cannot hold
        DWORD written = 0;
        WriteFile(h, "ad", 2, &written, nullptr);
        CloseHandle(h);
        ++made;
    }
    // Only the name with the lone surrogate may be missing; the other three must have been made.
    ASSERT_GE(made, 3u) << "the file system holds names beyond ASCII";
    std::vector<FindEntry> entries = found(dir.path() + "/*.*");
    ASSERT_EQ(entries.size(), made);
    for (const FindEntry& e : entries) {
        SCOPED_TRACE(e.name);
        // e.name may have lost something in the conversion, but must be valid UTF-8. Opening and
        // removing go by e.host, which has to keep the exact name.
        EXPECT_TRUE(is_utf8(e.name)) << "the name as it is shown";
        Handle h = os().open_file(e.host, OpenMode::READ, Sharing::DENY_READ_WRITE);
        ASSERT_NE(h, NO_HANDLE) << "its exact name opens it";
        FileStatus examined;
        ASSERT_EQ(os().file_status(h, examined), 0);
        EXPECT_EQ(examined.id, e.id);
        os().close(h);
        EXPECT_EQ(os().remove_examined_file(e.host, examined), RemoveResult::REMOVED);
    }
    // Empty only if each removal hit the very file that was listed.
    EXPECT_EQ(found(dir.path() + "/*.*").size(), 0u);
    // The same names typed in UTF-8, as a configuration or the command line gives them.
    dir.write("dr\u00E4con.nfo", "ad");
    Handle h = os().open_file(dir.file("DR\u00E4CON.NFO"), OpenMode::READ, Sharing::DENY_WRITE);
    EXPECT_NE(h, NO_HANDLE) << "looked up by the file system, which ignores case";
    if (h != NO_HANDLE) os().close(h);
    // Byte 0x84 is the umlaut in code page 437. The literal is split because the c of "con" is a
    // hexadecimal digit and would be read as part of the escape.
    h = os().open_file(dir.file("dr\x84"
                                "con.nfo"),
                       OpenMode::READ, Sharing::DENY_WRITE);
    EXPECT_NE(h, NO_HANDLE) << "bytes that are no UTF-8 are code page 437";
    if (h != NO_HANDLE) os().close(h);
}

TEST(WindowsNames, OnlyNulIsTheEmptyDevice) {
    // Neither case, folder, extension nor a trailing blank makes it another name, and the device
    // path counts too.
    for (const char* path : {"NUL", "nul", "C:\\any\\Nul.txt", "nul ", "\\\\.\\NUL"}) {
        EXPECT_TRUE(names_null_device(path)) << path;
    }
    // Longer names that begin with NUL, another device, an empty path, and nul as a folder in the
    // middle: only the last part of a path decides.
    for (const char* path : {"NULL", "CON", "a\\nul\\x.txt", "", "NUL1"}) {
        EXPECT_FALSE(names_null_device(path)) << path;
    }
}
