// The host platform's DOS services: case-insensitive lookup, names of created files,
// the directory search, and the sharing modes as flock locks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/linux_platform.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "support/run_program.h"
#include "support/scan_fixture.h"
#include "support/temp_dir.h"

namespace {

Platform& os() {
    return host_platform();
}

// Gives the names as the search reports them, upper-cased and in its order, so a test can compare
// the list as it stands.
std::vector<std::string> found_names(const std::string& pattern) {
    std::vector<FindEntry> entries;
    os().find_files(pattern, entries);  // a missing directory yields nothing
    std::vector<std::string> names;
    for (const FindEntry& e : entries)
        names.push_back(e.name);
    return names;
}

// The names in the directory that begin with a dot.
std::vector<std::string> found_hidden(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        std::string name = e.path().filename().string();
        // The iterator leaves out "." and "..", so what is collected here is a real entry, such as
        // a private name that a removal left behind.
        if (name[0] == '.') names.push_back(name);
    }
    return names;
}

// Whether a second open, in another process, gets the file.
bool other_process_can_open(const std::string& path, OpenMode mode, Sharing sharing) {
    // The child makes an open of its own instead of using an inherited descriptor. An flock lock
    // belongs to the open file description, so only a new open can conflict with the parent's.
    pid_t pid = fork();
    if (pid == 0) {
        Handle h = host_platform().open_file(path, mode, sharing);
        // _exit ends the child without running the test program's exit handlers. The handle needs
        // no close: the kernel drops it, and its lock, before the parent's wait returns.
        _exit(h == NO_HANDLE ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that died from a signal counts as one that did not get the file.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(CaseInsensitiveLookup, FindsEveryComponentInAnyCase) {
    TempDir dir;
    dir.make_dir("Upload/Sub");
    dir.write("Upload/Sub/ReadMe.TXT", "hello");
    // Three spellings of one path: all upper case, all lower case with backslashes, and the exact
    // one. Directories and file name alike have to be matched in any case.
    for (std::string path :
         {"/UPLOAD/SUB/README.TXT", "\\upload\\sub\\readme.txt", "/Upload/Sub/ReadMe.TXT"}) {
        Handle h = os().open_file(dir.path() + path, OpenMode::READ, Sharing::DENY_WRITE);
        EXPECT_NE(h, NO_HANDLE) << path;
        if (h != NO_HANDLE) os().close(h);
    }
    Handle h = os().open_file("C:" + dir.path() + "\\UPLOAD\\SUB\\README.TXT", OpenMode::READ,
                              Sharing::DENY_WRITE);
    EXPECT_NE(h, NO_HANDLE) << "a drive is dropped";
    os().close(h);
}

TEST(CaseInsensitiveLookup, ExactNameWinsAndAmbiguityIsNotFound) {
    TempDir dir;
    dir.write("data.txt", "lower");
    dir.write("DATA.txt", "mixed");
    // Two files match this name when case is ignored, but one matches it exactly; the content read
    // shows which of them was opened.
    Stream* s = open_stream(dir.file("DATA.txt"), "rb", Sharing::DENY_WRITE);
    ASSERT_NE(s, nullptr);
    char line[16];
    ASSERT_TRUE(stream_read_line(s, line, sizeof line));
    EXPECT_STREQ(line, "mixed");
    close_stream(s);
    // "Data.TXT" equals neither name exactly and both without case, so the lookup reports a
    // missing file instead of choosing one.
    EXPECT_EQ(os().open_file(dir.file("Data.TXT"), OpenMode::READ, Sharing::DENY_WRITE), NO_HANDLE);
    EXPECT_EQ(os().last_error(), PlatformError::NOT_FOUND);
    // The mode would create a file if none matched. Here it must neither create a third variant
    // nor empty one of the two, as the reads below confirm.
    EXPECT_EQ(os().open_file(dir.file("Data.TXT"), OpenMode::TRUNCATE, Sharing::DENY_READ_WRITE),
              NO_HANDLE)
        << "never guess which one to empty";
    EXPECT_EQ(dir.read("data.txt"), "lower");
    EXPECT_EQ(dir.read("DATA.txt"), "mixed");
}

TEST(CaseInsensitiveLookup, CreatedFilesGetLowerCaseNamesUnlessAVariantExists) {
    TempDir dir;
    dir.make_dir("Logs");
    // "LOGS" is found as the existing "Logs", which keeps its spelling; only the name of the new
    // file is turned to lower case.
    Handle h =
        os().open_file(dir.path() + "/LOGS/NIXBILL.LOG", OpenMode::APPEND, Sharing::DENY_WRITE);
    ASSERT_NE(h, NO_HANDLE);
    os().close(h);
    EXPECT_TRUE(dir.exists("Logs/nixbill.log"));
    dir.write("Logs/List.Txt", "old");
    // Case is ignored before anything is created, so "LIST.TXT" opens and empties "List.Txt".
    // Creating first would leave "list.txt" beside it, and both would then answer to the name.
    h = os().open_file(dir.path() + "/LOGS/LIST.TXT", OpenMode::TRUNCATE, Sharing::DENY_READ_WRITE);
    ASSERT_NE(h, NO_HANDLE);
    os().close(h);
    EXPECT_EQ(dir.read("Logs/List.Txt"), "") << "the existing variant is the file";
    EXPECT_FALSE(dir.exists("Logs/list.txt"));
    EXPECT_EQ(os().open_file(dir.path() + "/NOSUCH/X.LOG", OpenMode::APPEND, Sharing::DENY_WRITE),
              NO_HANDLE)
        << "the directories above must exist";
}

TEST(CaseInsensitiveLookup, CreateNewFailsWhenTheNameIsTakenInAnyCase) {
    TempDir dir;
    dir.write("bbs_ad.001", "first");
    // The host would accept "BBS_AD.001" beside "bbs_ad.001", since it tells them apart. The
    // platform has to find the variant itself and report EXISTS.
    EXPECT_EQ(
        os().open_file(dir.file("BBS_AD.001"), OpenMode::CREATE_NEW, Sharing::DENY_READ_WRITE),
        NO_HANDLE);
    EXPECT_EQ(os().last_error(), PlatformError::EXISTS);
    EXPECT_EQ(dir.read("bbs_ad.001"), "first");
}

namespace {

// Beside the ordinary files, the entries no search yields: a hidden file, a directory,
// a symbolic link to b.txt and a fifo.
void add_entries_that_are_no_files(const TempDir& dir) {
    dir.write(".hidden", "h");
    dir.make_dir("subdir");
    // A fatal assertion returns only from the function it stands in, which therefore has to be
    // void; the calling test goes on after it.
    ASSERT_EQ(symlink("b.txt", dir.file("link.txt").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
}

}  // namespace

TEST(DirectorySearch, YieldsOrdinaryFilesSortedByUpperCasedName) {
    TempDir dir;
    dir.write("b.txt", "bb");
    dir.write("A.txt", "a");
    dir.write("c", "ccc");
    add_entries_that_are_no_files(dir);
    // The pattern follows DOS: "*.*" also matches "c", which has no dot. Sorting goes by the
    // upper-cased name, so "A.txt" and "b.txt" come out as A.TXT, B.TXT.
    EXPECT_EQ(found_names(dir.path() + "/*.*"), (std::vector<std::string>{"A.TXT", "B.TXT", "C"}));
    EXPECT_EQ(found_names(dir.path() + "/*.TXT"), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    EXPECT_EQ(found_names(dir.path() + "/NOSUCH/*.*"), std::vector<std::string>{});
}

TEST(DirectorySearch, EntriesKeepTheirSizeAndTheirExactHostPath) {
    TempDir dir;
    dir.write("Same.txt", "one");
    // Both names become SAME.TXT in upper case, so the name in an entry cannot tell the files
    // apart; only the host path can.
    dir.write("SAME.TXT", "second");
    chmod(dir.file("SAME.TXT").c_str(), 0444);
    std::vector<FindEntry> entries;
    ASSERT_EQ(os().find_files(dir.path() + "/*.*", entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    // With equal upper-cased names the host name decides: "SAME.TXT" comes before "Same.txt"
    // because 'A' has a lower code than 'a'.
    EXPECT_EQ(entries[0].name, "SAME.TXT");
    EXPECT_EQ(entries[0].host.text, dir.file("SAME.TXT"));
    EXPECT_EQ(entries[0].size, 6) << "a read-only file is listed like any other";
    EXPECT_EQ(entries[1].host.text, dir.file("Same.txt"));
    // Each is opened as itself, although the two differ only in case.
    Handle h = os().open_file(entries[1].host, OpenMode::READ, Sharing::DENY_READ_WRITE);
    ASSERT_NE(h, NO_HANDLE);
    std::byte buf[8];
    // Three bytes are "one", the content of "Same.txt"; the other file would have given the six of
    // "second".
    EXPECT_EQ(os().read(h, buf), 3);
    os().close(h);
}

// The scan's search of a whole directory: the ordinary files sorted by name, each with
// its exact host name and its identity, and the directory left open for their opens.
TEST(DirectorySearch, AWholeDirectoryIsListedWithTheIdentityOfEachFile) {
    TempDir dir;
    dir.write("b.txt", "bb");
    dir.write("A.txt", "a");
    dir.write("a.TXT", "second a");
    add_entries_that_are_no_files(dir);
    DirectoryListing listing;
    // The directory is given with a trailing backslash, and the prefix comes back with a slash,
    // ready to be joined with a host name.
    ASSERT_EQ(os().open_directory(dir.path() + "\\", listing), 0);
    // The listing hands over an open directory handle that the caller has to close; the FileHandle
    // takes that on, also when an assertion leaves the test early.
    FileHandle directory(listing.handle);
    EXPECT_TRUE(directory);
    EXPECT_EQ(listing.prefix, dir.path() + "/");
    std::vector<std::string> names, host_names;
    for (const DirectoryEntry& e : listing.entries) {
        names.push_back(e.name);
        host_names.push_back(e.host_name);
        // Takes the identity by the path that entry_path builds and compares device and inode with
        // the listing's. This checks the path and the identity at once.
        struct stat st {};
        ASSERT_EQ(stat(entry_path(listing, e).text.c_str(), &st), 0);
        EXPECT_EQ(e.id, (FileId{st.st_dev, st.st_ino})) << e.host_name;
    }
    // Two entries share the name A.TXT; their order comes from the host names, "A.txt" before
    // "a.TXT".
    EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "A.TXT", "B.TXT"}));
    EXPECT_EQ(host_names, (std::vector<std::string>{"A.txt", "a.TXT", "b.txt"}));

    DirectoryListing missing;
    // A missing directory and a plain file given as one both fail, and the handle stays NO_HANDLE,
    // so the caller has nothing to close.
    EXPECT_EQ(os().open_directory(dir.path() + "/nosuch/", missing), -1);
    EXPECT_EQ(os().open_directory(dir.file("b.txt") + "/", missing), -1);
    EXPECT_EQ(missing.handle, NO_HANDLE);
}

// A listed file is opened without a lock, so its status can decide whether it is read;
// the sharing is asked for afterwards. What is no ordinary file any more is no file of
// the listing; what cannot be opened keeps its size.
TEST(DirectorySearch, AListedFileIsOpenedWithItsStatusAndWithoutItsSharing) {
    TempDir dir;
    // All six begin as ordinary files, because the listing would leave out a link, a fifo or a
    // directory. They take their later kinds once the listing is made.
    for (const char* name : {"ad.txt", "link.txt", "fifo", "dir", "gone.txt", "locked.txt"})
        dir.write(name, "the ad");
    DirectoryListing listing;
    ASSERT_EQ(os().open_directory(dir.path() + "/", listing), 0);
    FileHandle directory(listing.handle);
    ASSERT_EQ(listing.entries.size(), 6u);
    // Finds an entry by its exact host name and returns a copy. The entries still describe the
    // files as they were listed, whatever has happened to them since.
    auto entry = [&](const std::string& host_name) {
        for (const DirectoryEntry& e : listing.entries) {
            if (e.host_name == host_name) return e;
        }
        return DirectoryEntry{};
    };
    // Changed after the listing.
    ASSERT_EQ(unlink(dir.file("link.txt").c_str()), 0);
    ASSERT_EQ(symlink("ad.txt", dir.file("link.txt").c_str()), 0);
    ASSERT_EQ(unlink(dir.file("fifo").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(unlink(dir.file("dir").c_str()), 0);
    dir.make_dir("dir");
    ASSERT_EQ(unlink(dir.file("gone.txt").c_str()), 0);
    for (const char* name : {"link.txt", "fifo", "dir", "gone.txt"}) {
        SCOPED_TRACE(name);
        // The open goes by the directory handle and the entry. The link leads to a readable file,
        // yet it is refused: what counts is the kind of entry under the name, not its target.
        OpenedEntry opened = os().open_listed_file(directory.get(), entry(name));
        EXPECT_EQ(opened.state, EntryState::NOT_A_FILE);
        EXPECT_EQ(opened.handle, NO_HANDLE);
    }

    OpenedEntry opened = os().open_listed_file(directory.get(), entry("ad.txt"));
    FileHandle h(opened.handle);
    ASSERT_EQ(opened.state, EntryState::OPEN);
    EXPECT_EQ(opened.status.size, 6);
    EXPECT_EQ(opened.status.id, entry("ad.txt").id);
    // The other process asks for exclusive use and gets it, which it could not if the handle held
    // even a shared lock.
    EXPECT_TRUE(
        other_process_can_open(dir.file("ad.txt"), OpenMode::READ, Sharing::DENY_READ_WRITE))
        << "no sharing asked for yet";
    ASSERT_EQ(os().take_sharing(h.get(), Sharing::DENY_READ_WRITE), 0);
    // Once the handle denies reading and writing, even a reader that would share with other
    // readers is refused.
    EXPECT_FALSE(other_process_can_open(dir.file("ad.txt"), OpenMode::READ, Sharing::DENY_WRITE));

    // A plain open with a shared lock stands for another reader. Taking the sharing later must
    // meet the same conflicts as asking for it in the open.
    int holder = open(dir.file("locked.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    OpenedEntry locked = os().open_listed_file(directory.get(), entry("locked.txt"));
    FileHandle lh(locked.handle);
    ASSERT_EQ(locked.state, EntryState::OPEN);
    EXPECT_EQ(os().take_sharing(lh.get(), Sharing::DENY_READ_WRITE), -1);
    EXPECT_EQ(os().last_error(), PlatformError::LOCKED);
    // The refused exclusive request leaves the handle usable: a weaker one on the same handle
    // succeeds, since two shared locks go together.
    EXPECT_EQ(os().take_sharing(lh.get(), Sharing::DENY_WRITE), 0) << "readers share";
    close(holder);

    // What follows needs a user whom file permissions bind; root would open the file despite mode
    // 0.
    if (!can_run_unprivileged()) return;
    ASSERT_EQ(chmod(dir.file("ad.txt").c_str(), 0), 0);
    // The directory stays open to other users, so the refusal below can come only from the mode of
    // the file itself.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    RunResult as_other = run_in_child([&] {
        run_unprivileged();
        OpenedEntry denied = host_platform().open_listed_file(directory.get(), entry("ad.txt"));
        // UNOPENABLE differs from NOT_A_FILE in that the file is still there: its status is filled
        // in, with the 6 bytes of "the ad", although no handle is given.
        bool as_expected = denied.state == EntryState::UNOPENABLE && denied.handle == NO_HANDLE &&
                           denied.status.size == 6 &&
                           host_platform().last_error() == PlatformError::DENIED;
        _exit(as_expected ? 0 : 1);
    });
    EXPECT_EQ(as_other.code, 0) << "a file the user may not read keeps its size";
}

// Two opens of one file, the second tried while the first is held. second_succeeds states the
// outcome for a second open in the same process and in another alike.
struct SharingCase {
    // cppcheck-suppress unusedStructMember ; the test's name, given by the suite
    const char* name;
    OpenMode first_mode;
    Sharing first_sharing;
    OpenMode second_mode;
    Sharing second_sharing;
    bool second_succeeds;
};

class SharingTest : public ::testing::TestWithParam<SharingCase> {};

TEST_P(SharingTest, SecondOpenInTheSameAndInAnotherProcess) {
    const SharingCase& c = GetParam();
    TempDir dir;
    dir.write("f.dat", "data");
    Handle first = os().open_file(dir.file("f.dat"), c.first_mode, c.first_sharing);
    ASSERT_NE(first, NO_HANDLE);
    // Even within one process the second open gets its own open file description, so flock sets it
    // against the first just as it would another process.
    Handle second = os().open_file(dir.file("f.dat"), c.second_mode, c.second_sharing);
    EXPECT_EQ(second != NO_HANDLE, c.second_succeeds) << "same process";
    if (second != NO_HANDLE) os().close(second);
    EXPECT_EQ(other_process_can_open(dir.file("f.dat"), c.second_mode, c.second_sharing),
              c.second_succeeds)
        << "other process";
    os().close(first);
    // Has to be read before the open below: where the second mode is TRUNCATE, that open succeeds
    // and empties the file.
    EXPECT_EQ(dir.read("f.dat"), "data") << "a failed open never empties the holder's file";
    // With the first handle closed the second open succeeds in each case, which shows that an
    // earlier refusal came from the held lock and not from the mode or the path.
    EXPECT_TRUE(other_process_can_open(dir.file("f.dat"), c.second_mode, c.second_sharing));
}

// Readers that deny writing share; a writer or an exclusive reader keeps others out. With
// DENY_NONE no lock is taken at all, so in the last case even an exclusive reader gets in while
// the appender holds the file.
INSTANTIATE_TEST_SUITE_P(
    DosSharing, SharingTest,
    ::testing::Values(SharingCase{"TwoReadersShare", OpenMode::READ, Sharing::DENY_WRITE,
                                  OpenMode::READ, Sharing::DENY_WRITE, true},
                      SharingCase{"ReaderKeepsWriterOut", OpenMode::READ, Sharing::DENY_WRITE,
                                  OpenMode::TRUNCATE, Sharing::DENY_READ_WRITE, false},
                      SharingCase{"ExclusiveKeepsReaderOut", OpenMode::READ,
                                  Sharing::DENY_READ_WRITE, OpenMode::READ, Sharing::DENY_WRITE,
                                  false},
                      SharingCase{"AppenderKeepsAppenderOut", OpenMode::APPEND, Sharing::DENY_WRITE,
                                  OpenMode::APPEND, Sharing::DENY_WRITE, false},
                      SharingCase{"WriterKeepsReaderOut", OpenMode::READ_WRITE,
                                  Sharing::DENY_READ_WRITE, OpenMode::READ, Sharing::DENY_WRITE,
                                  false},
                      SharingCase{"AppendersShareTheReport", OpenMode::APPEND, Sharing::DENY_NONE,
                                  OpenMode::APPEND, Sharing::DENY_NONE, true},
                      SharingCase{"TheReportTakesNoLock", OpenMode::APPEND, Sharing::DENY_NONE,
                                  OpenMode::READ, Sharing::DENY_READ_WRITE, true}),
    [](const ::testing::TestParamInfo<SharingCase>& param) {
        // The framework accepts only letters, digits and underscores in these names and wants each
        // to be unique, so the cases are named in one word.
        return std::string(param.param.name);
    });

// Processes appending to one file shared deny-none at the same moment (the runs that
// share a report) never split each other's writes: every line arrives whole, each
// process's lines in its own order, however long the lines are.
TEST(Sharing, AppendsOfSeveralProcessesAtOnceStayWhole) {
    // Four writers of 1500 lines of 5000 bytes make a file of 30,000,000 bytes. A single digit has
    // to be enough for a writer's number, since the check below reads one character.
    constexpr int WRITERS = 4;
    constexpr int LINES = 1500;
    constexpr std::size_t LINE_LENGTH = 5000;
    TempDir dir;
    std::string path = dir.file("report.jsonl");
    auto line_of = [&](int writer, int n) {
        std::string line = std::to_string(writer) + ":" + std::to_string(n) + ":";
        line.resize(LINE_LENGTH - 1, static_cast<char>('a' + writer));
        return line + "\n";
    };
    std::vector<pid_t> writers;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Opened after the fork, so each writer has an open file description of its own, as
            // separate runs would. A handle opened before it would be shared, file offset
            // included.
            Handle h = host_platform().open_file(path, OpenMode::APPEND, Sharing::DENY_NONE);
            if (h == NO_HANDLE) _exit(1);
            for (int n = 0; n < LINES; ++n) {
                std::string line = line_of(w, n);
                auto bytes = std::as_bytes(std::span(line.data(), line.size()));
                // A short write is a failure too: a rest sent in a second call could land after
                // another process's line. The exit codes tell a failed open (1), write (2) and
                // close (3) apart.
                if (host_platform().write(h, bytes) != static_cast<long>(line.size())) _exit(2);
            }
            _exit(host_platform().close(h) == 0 ? 0 : 3);
        }
        writers.push_back(pid);
    }
    // All writers are waited for before the file is read, so the size checked below is final.
    for (pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string all = dir.read("report.jsonl");
    // A total that is too small means that writes overwrote each other; the walk below also relies
    // on the length being a multiple of the line length.
    ASSERT_EQ(all.size(), WRITERS * LINES * LINE_LENGTH);
    int next[WRITERS] = {};
    for (std::size_t at = 0; at < all.size(); at += LINE_LENGTH) {
        int writer = all[at] - '0';
        // Guards the index into next: a torn line could put any character here, and the fill
        // letter 'a' would give 49.
        ASSERT_TRUE(writer >= 0 && writer < WRITERS) << "a line begins at byte " << at;
        // Comparing with the writer's next expected line checks three things at once: the line is
        // whole, none is missing or doubled, and each writer's lines are in order.
        ASSERT_EQ(all.substr(at, LINE_LENGTH), line_of(writer, next[writer])) << "at byte " << at;
        ++next[writer];
    }
}

// A lock that cannot be had right after an open created the file: when another process
// took the new file meanwhile, that process is using it and it stays; when the lock
// failed otherwise, the open removes the file it made, which no one else has seen.
int lock_taken_by_another(int fd, int operation) {
    // An open file description of its own, as another process's open would have.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Opening through /proc makes a new description of the same file. A duplicate of fd would
    // share its lock and cause no conflict.
    int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    flock(other, LOCK_EX);
    int rc = flock(fd, operation);
    // The close could overwrite errno, and the caller decides by it whether the file was locked or
    // the lock failed otherwise. The rival lock lasts until that close, after the attempt has been
    // made.
    int e = errno;
    close(other);
    errno = e;
    return rc;
}

// Fails like an flock that found no room for a lock: an error that does not mean someone else
// holds the file.
int lock_without_memory(int, int) {
    errno = ENOLCK;
    return -1;
}

TEST(Sharing, AFileThatAFailedOpenCreatedIsRemovedUnlessAnotherTookIt) {
    struct Case {
        const char* name;
        LockCall lock;
        PlatformError error;
        bool kept;
    } const cases[] = {
        {"another process took it", lock_taken_by_another, PlatformError::LOCKED, true},
        {"the lock failed otherwise", lock_without_memory, PlatformError::FAILED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Puts the case's function in the place of flock and keeps the former one. It is put back
        // before the checks, so the following tests lock as usual.
        LockCall flock_call = use_lock_call(c.lock);
        Handle h =
            os().open_file(dir.file("NEW.LST"), OpenMode::TRUNCATE, Sharing::DENY_READ_WRITE);
        // Copied at once, because the next open sets the last error anew.
        PlatformError error = os().last_error();
        HostPath created;
        // The second way to create a file, open_new_file, has to clean up by the same rule as an
        // open that creates a missing file.
        Handle fresh = os().open_new_file(dir.file("FRESH.TMP"), created);
        PlatformError fresh_error = os().last_error();
        use_lock_call(flock_call);
        EXPECT_EQ(h, NO_HANDLE);
        EXPECT_EQ(error, c.error);
        // Only LOCKED shows that another process has the file, so only then does it stay. After
        // ENOLCK no new.lst may remain.
        EXPECT_EQ(dir.exists("new.lst"), c.kept);
        EXPECT_EQ(fresh, NO_HANDLE);
        EXPECT_EQ(fresh_error, c.error);
        EXPECT_EQ(dir.exists("fresh.tmp"), c.kept);
    }
}

// An open that empties its file empties it only once it holds the lock: a second open
// of a held file fails and leaves its bytes as they are.
TEST(Sharing, AnOpenThatCannotLockEmptiesNothing) {
    TempDir dir;
    dir.write("new.lst", "A.TXT\r\n");
    Handle held = os().open_file(dir.file("NEW.LST"), OpenMode::APPEND, Sharing::DENY_READ_WRITE);
    ASSERT_NE(held, NO_HANDLE);
    // Emptying as part of the open itself would lose the holder's bytes before the lock is even
    // tried; the read below shows that they are still there.
    EXPECT_EQ(os().open_file(dir.file("new.lst"), OpenMode::TRUNCATE, Sharing::DENY_READ_WRITE),
              NO_HANDLE);
    EXPECT_EQ(os().last_error(), PlatformError::LOCKED);
    EXPECT_EQ(dir.read("new.lst"), "A.TXT\r\n");
    os().close(held);
}

TEST(Sharing, RespectsFlockOfOtherPrograms) {
    TempDir dir;
    dir.write("upload.zip", "zip");
    // Locked with flock directly, as a program that knows nothing of this platform would do it. A
    // shared lock lets readers in and refuses exclusive use.
    int fd = open(dir.file("upload.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    EXPECT_TRUE(
        other_process_can_open(dir.file("upload.zip"), OpenMode::READ, Sharing::DENY_WRITE));
    EXPECT_FALSE(
        other_process_can_open(dir.file("upload.zip"), OpenMode::READ, Sharing::DENY_READ_WRITE));
    close(fd);
}

// Only a regular file is ever opened, and no open waits: a fifo, a directory or a
// device given as a file fails at once like a missing file.
TEST(Files, OnlyRegularFilesAreOpenedAndNoOpenWaits) {
    TempDir dir;
    // A plain read open of a fifo waits until a writer comes, so a blocking open would hang the
    // test here.
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
    dir.make_dir("dir");
    for (const std::string& path : {dir.file("pipe"), dir.file("dir"), std::string("/dev/null")}) {
        for (OpenMode mode :
             {OpenMode::READ, OpenMode::READ_WRITE, OpenMode::TRUNCATE, OpenMode::APPEND}) {
            // Names the path and the mode in a failure, as one loop body serves twelve
            // combinations.
            SCOPED_TRACE(path + " mode " + std::to_string(static_cast<int>(mode)));
            EXPECT_EQ(os().open_file(path, mode, Sharing::DENY_WRITE), NO_HANDLE);
            // The writing modes must not report anything else either: these names exist, but to
            // the caller they are no files.
            EXPECT_EQ(os().last_error(), PlatformError::NOT_FOUND);
        }
    }
}

TEST(Files, TheFinalPathFollowsEveryLink) {
    TempDir dir;
    dir.make_dir("shared");
    dir.write("shared/real.db", "db");
    // Three kinds of link: one relative to its own directory, one absolute that leads to the first
    // and so takes two steps, and one whose target is missing.
    ASSERT_EQ(symlink("shared/real.db", dir.file("relative").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("relative").c_str(), dir.file("absolute").c_str()), 0);
    ASSERT_EQ(symlink("shared/missing.db", dir.file("dangling").c_str()), 0);
    struct Case {
        std::string path;
        std::string final_path;
    } const cases[] = {
        {dir.file("shared/REAL.DB"), dir.file("shared/real.db")},
        {dir.file("RELATIVE"), dir.file("shared/real.db")},
        {dir.file("absolute"), dir.file("shared/real.db")},
        {dir.file("dangling"), dir.file("shared/missing.db")},
        {dir.file("NEW.DB"), dir.file("new.db")},
    };
    for (const Case& c : cases) {
        // The final path need not exist: the dangling link gives the name it points to, and
        // "NEW.DB" gives the lower-case name that a new file would get.
        std::optional<HostPath> found = os().final_path(c.path);
        ASSERT_TRUE(found.has_value()) << c.path;
        EXPECT_EQ(found->text, c.final_path) << c.path;
    }
    // Without its directory a file could not be created there either, so there is no path to give;
    // the same holds for an empty name.
    EXPECT_FALSE(os().final_path(dir.file("nosuch/ads.db")).has_value());
    EXPECT_FALSE(os().final_path("").has_value());
}

// Deleting an examined file deletes it only if the name still holds that very file,
// unchanged and not in another process's use; whatever took its place is kept under
// the name, and no private name is left behind. So also for a name too long to be
// carried in the private one, which then is a directory that holds the file.
TEST(Files, AnExaminedFileIsRemovedOnlyIfItIsStillTheExaminedOne) {
    // What happens to the name between the examination and the removal. Only NONE leaves the
    // examined file as it was, so only NONE may end in REMOVED.
    enum class Change { NONE, REPLACED, REWRITTEN, RECREATED, GONE, HELD, LINKED };
    struct Case {
        const char* name;
        Change change;
        RemoveResult result;
    } const cases[] = {
        {"unchanged", Change::NONE, RemoveResult::REMOVED},
        {"another file renamed over it", Change::REPLACED, RemoveResult::CHANGED},
        {"rewritten in place", Change::REWRITTEN, RemoveResult::CHANGED},
        {"deleted and made anew", Change::RECREATED, RemoveResult::CHANGED},
        {"gone", Change::GONE, RemoveResult::CHANGED},
        {"held by another process", Change::HELD, RemoveResult::CHANGED},
        {"a link in its place", Change::LINKED, RemoveResult::CHANGED},
    };
    // The long name has 244 bytes. A name on Linux file systems is commonly limited to 255, so the
    // 18 of ".nixbill-removing-" no longer fit in front of it.
    for (const std::string& name : {std::string("ad.txt"), std::string(240, 'a') + ".txt"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(name.size() > 100 ? "a long name" : "a short name");
            TempDir dir;
            dir.write(name, "the ad");
            dir.write("other.txt", "an innocent file");
            FileStatus examined;
            {
                FileHandle h(
                    os().open_file(HostPath{dir.file(name)}, OpenMode::READ, Sharing::DENY_WRITE));
                ASSERT_TRUE(h);
                // The status taken here is what the removal compares with later. The handle is
                // closed at the end of this block, so that its own lock does not stand in the way
                // of the removal.
                ASSERT_EQ(os().file_status(h.get(), examined), 0);
            }
            std::string ad = dir.file(name);
            int holder = -1;
            switch (c.change) {
                case Change::NONE:
                    break;
                case Change::REPLACED:
                    // Puts a different file under the name; removing by name alone would now
                    // delete the innocent one.
                    ASSERT_EQ(rename(dir.file("other.txt").c_str(), ad.c_str()), 0);
                    break;
                case Change::REWRITTEN:
                    // The content grows from 6 to 17 bytes under the same name.
                    dir.write(name, "the ad, rewritten");
                    break;
                case Change::RECREATED:
                    // Same name, same size and same bytes as before, so neither size nor content
                    // can show that this is a new file.
                    unlink(ad.c_str());
                    dir.write(name, "the ad");
                    break;
                case Change::GONE:
                    unlink(ad.c_str());
                    break;
                case Change::HELD:
                    // A descriptor of its own, with an exclusive lock, conflicts with the removal
                    // just as another process's would; no fork is needed.
                    holder = open(ad.c_str(), O_RDONLY | O_CLOEXEC);
                    ASSERT_EQ(flock(holder, LOCK_EX), 0);
                    break;
                case Change::LINKED:
                    // The link leads to an ordinary file. A removal that followed it would judge,
                    // or delete, the wrong one.
                    unlink(ad.c_str());
                    ASSERT_EQ(symlink("other.txt", ad.c_str()), 0);
                    break;
            }

            EXPECT_EQ(os().remove_examined_file(HostPath{ad}, examined), c.result);
            if (holder >= 0) close(holder);

            // In all cases but these two something still stands under the name: the replacement,
            // the rewritten or new file, the held one or the link.
            bool kept = c.change != Change::NONE && c.change != Change::GONE;
            EXPECT_EQ(dir.exists(name), kept);
            // The removal works by way of a private name that begins with a dot; neither success
            // nor refusal may leave it in the directory.
            EXPECT_EQ(found_hidden(dir), std::vector<std::string>{});
        }
    }
}

// A removal cut short by a kill between its steps is finished by the next look at the
// directory once no live run holds the file: the examined file, unchanged, is removed;
// any other goes back under its name, never over a file that took the name meanwhile.
// What is not a removal's, or is still a live run's, is left alone.
TEST(Files, ARemovalThatAKilledRunLeftIsFinishedOrUndone) {
    // The states in which a killed run can leave the directory, and some that only look alike: a
    // name of another form and a symbolic link under a private name.
    enum class Plant {
        UNCHANGED,
        CHANGED,
        CHANGED_NAME_TAKEN,
        LINKED_NOT_UNLINKED,
        HELD,
        IN_DIRECTORY,
        IN_DIRECTORY_CHANGED,
        EMPTY_DIRECTORY,
        DIRECTORY_HELD,
        FORMER_VERSION,
        SYMBOLIC_LINK,
    };
    struct Case {
        const char* name;
        Plant plant;
        std::vector<InterruptedRemoval> said;  // hidden names: "" stands for the planted one
        std::vector<std::string> left;         // the directory afterwards ("*" the planted)
    } const cases[] = {
        {"the examined file, unchanged",
         Plant::UNCHANGED,
         {{"Ad.txt", "", RecoveryOutcome::COMPLETED}},
         {"other.txt"}},
        {"changed since it was examined",
         Plant::CHANGED,
         {{"Ad.txt", "", RecoveryOutcome::PUT_BACK}},
         {"Ad.txt", "other.txt"}},
        {"changed, and its name taken meanwhile",
         Plant::CHANGED_NAME_TAKEN,
         {{"Ad.txt", "", RecoveryOutcome::NOT_PUT_BACK}},
         {"*", "Ad.txt", "other.txt"}},
        {"renamed as a link whose unlink was cut",
         Plant::LINKED_NOT_UNLINKED,
         {{"Ad.txt", "", RecoveryOutcome::PUT_BACK}},
         {"Ad.txt", "other.txt"}},
        {"held by its live remover", Plant::HELD, {}, {"*", "other.txt"}},
        {"in a directory of its own, unchanged",
         Plant::IN_DIRECTORY,
         {{"Ad.txt", "/Ad.txt", RecoveryOutcome::COMPLETED}},
         {"other.txt"}},
        {"in a directory of its own, changed",
         Plant::IN_DIRECTORY_CHANGED,
         {{"Ad.txt", "/Ad.txt", RecoveryOutcome::PUT_BACK}},
         {"Ad.txt", "other.txt"}},
        // Killed before its rename: the file is where it was.
        {"an empty directory of its own", Plant::EMPTY_DIRECTORY, {}, {"Ad.txt", "other.txt"}},
        {"a directory held by its live remover", Plant::DIRECTORY_HELD, {}, {"*", "other.txt"}},
        {"a former version's name, which says nothing",
         Plant::FORMER_VERSION,
         {},
         {"*", "other.txt"}},
        {"a symbolic link", Plant::SYMBOLIC_LINK, {}, {"*", "other.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("Ad.txt", "the ad");
        dir.write("other.txt", "an innocent file");
        const std::string ad = dir.file("Ad.txt");
        // In these cases the private name belongs to a directory made for the removal, and the
        // file keeps its own name inside it.
        bool in_directory = c.plant == Plant::IN_DIRECTORY ||
                            c.plant == Plant::IN_DIRECTORY_CHANGED ||
                            c.plant == Plant::EMPTY_DIRECTORY || c.plant == Plant::DIRECTORY_HELD;
        // Has to be made while the file is still as examined, for the recovery has only this name
        // to tell an unchanged file from a changed one. The cases that rewrite the file do so
        // below, so that name and file disagree.
        std::string hidden = hidden_removal_name(ad, "Ad.txt", !in_directory);
        std::string hidden_path = dir.file(hidden);
        int holder = -1;
        if (c.plant == Plant::CHANGED || c.plant == Plant::CHANGED_NAME_TAKEN ||
            c.plant == Plant::IN_DIRECTORY_CHANGED)
            dir.write("Ad.txt", "the ad, rewritten");
        // Only the path is replaced: nothing is reported for this case, so the name in hidden is
        // never compared.
        if (c.plant == Plant::FORMER_VERSION) hidden_path = dir.file(".nixbill-removing-4242-77");
        if (in_directory) {
            ASSERT_EQ(mkdir(hidden_path.c_str(), 0700), 0);
            // Without this rename the run counts as killed after making its directory and before
            // moving the file.
            if (c.plant != Plant::EMPTY_DIRECTORY && c.plant != Plant::DIRECTORY_HELD) {
                ASSERT_EQ(rename(ad.c_str(), (hidden_path + "/Ad.txt").c_str()), 0);
            }
            if (c.plant == Plant::DIRECTORY_HELD) {
                // The lock is on the directory itself. An empty private directory is otherwise
                // cleared away, as EMPTY_DIRECTORY expects, so here the lock alone keeps it.
                holder = open(hidden_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ASSERT_EQ(flock(holder, LOCK_EX), 0);
                ASSERT_EQ(unlink(ad.c_str()), 0);
            }
        } else if (c.plant == Plant::LINKED_NOT_UNLINKED) {
            // Both names now lead to one file, so putting it back means only that the private name
            // goes; "Ad.txt" has to stay.
            ASSERT_EQ(link(ad.c_str(), hidden_path.c_str()), 0);
        } else if (c.plant == Plant::SYMBOLIC_LINK) {
            ASSERT_EQ(symlink("other.txt", hidden_path.c_str()), 0);
            ASSERT_EQ(unlink(ad.c_str()), 0);
        } else {
            ASSERT_EQ(rename(ad.c_str(), hidden_path.c_str()), 0);
        }
        if (c.plant == Plant::HELD) {
            // A shared lock is enough to mark the file as being in a live run's use, and the
            // recovery then reports nothing about it.
            holder = open(hidden_path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(holder, LOCK_SH), 0);
        }
        // The earlier rename freed the name, and another upload takes it. The old file has to stay
        // under its private name, for putting it back would destroy the new one.
        if (c.plant == Plant::CHANGED_NAME_TAKEN) dir.write("Ad.txt", "a new upload");

        DirectoryListing listing;
        ASSERT_EQ(os().open_directory(dir.path() + "/", listing), 0);
        FileHandle directory(listing.handle);
        // Works on the listing already made and brings it up to date as well: a file put back has
        // to appear in it, as the comparison at the end checks.
        std::vector<InterruptedRemoval> said = os().finish_interrupted_removals(listing);
        // Held until the recovery is over; closed earlier, the file would pass for one whose
        // remover is dead.
        if (holder >= 0) close(holder);

        ASSERT_EQ(said.size(), c.said.size());
        for (std::size_t i = 0; i < said.size(); ++i) {
            EXPECT_EQ(said[i].name, c.said[i].name);
            // The expected part is added to the planted name: "" for a file that bears the private
            // name itself, "/Ad.txt" for one inside a private directory.
            EXPECT_EQ(said[i].hidden_name, hidden + c.said[i].hidden_name);
            EXPECT_EQ(said[i].outcome, c.said[i].outcome);
        }
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            std::string entry = e.path().filename().string();
            // The private name differs from run to run, so a star stands for it in the expected
            // lists.
            left.push_back(entry.starts_with(".nixbill-removing-") ? "*" : entry);
        }
        // The iterator promises no order. Sorted by bytes, "*" comes before "Ad.txt" and that
        // before "other.txt", the order used in the table.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        // The listing holds the files as a search of the directory now would.
        std::vector<std::string> listed;
        for (const DirectoryEntry& e : listing.entries)
            listed.push_back(e.host_name);
        // Private names begin with a dot and are hidden from a search, so they are taken out
        // before the comparison with the listing.
        left.erase(std::remove(left.begin(), left.end(), "*"), left.end());
        EXPECT_EQ(listed, left);
        if (c.plant == Plant::CHANGED || c.plant == Plant::IN_DIRECTORY_CHANGED) {
            EXPECT_EQ(dir.read("Ad.txt"), "the ad, rewritten") << "the file put back";
        }
        if (c.plant == Plant::CHANGED_NAME_TAKEN) {
            EXPECT_EQ(dir.read("Ad.txt"), "a new upload") << "never replaced";
        }
    }
}

// A removal whose file cannot be removed (its directory may not be changed) is said to
// be unfinished, and nothing is lost.
TEST(Files, ARemovalThatCannotBeCompletedIsSaidToBeSo) {
    if (!can_run_unprivileged()) GTEST_SKIP() << "no unprivileged user";
    TempDir dir;
    dir.write("ad.txt", "the ad");
    // Plants the state of a run killed just after its rename: the name is made from the unchanged
    // file, so the recovery will want to complete the removal.
    std::string hidden = hidden_removal_name(dir.file("ad.txt"), "ad.txt", true);
    ASSERT_EQ(rename(dir.file("ad.txt").c_str(), dir.file(hidden).c_str()), 0);
    // Deleting a file needs write permission on its directory, not on the file. Mode 0555 still
    // lets the directory be listed, so the recovery finds the file and fails only at removing it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    std::string path = dir.path() + "/";
    // Runs as another user because root is not bound by the directory's mode. Exit code 2 means
    // that the directory could not be listed, 1 that the outcome was not the expected one.
    RunResult r = run_in_child([&] {
        run_unprivileged();
        DirectoryListing listing;
        if (host_platform().open_directory(path, listing) != 0) _exit(2);
        std::vector<InterruptedRemoval> said = host_platform().finish_interrupted_removals(listing);
        _exit(said.size() == 1 && said[0].outcome == RecoveryOutcome::NOT_COMPLETED ? 0 : 1);
    });
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(dir.read(hidden), "the ad");
}

// Names that differ only in case: a path whose last part only twins match, one of them
// a directory, names a directory but not which one; twins that are all files are files.
TEST(CaseInsensitiveLookup, TwinsOfADirectoryNameADirectoryButNotWhichOne) {
    // Each directory sets up one situation: twins that are both directories, a directory with a
    // file, two files, and twins of which one is spelled just like the path asked for.
    TempDir dir;
    dir.make_dir("dirs");
    dir.make_dir("dirs/CASE");
    dir.make_dir("dirs/Case");
    dir.make_dir("mixed");
    dir.make_dir("mixed/CASE");
    dir.write("mixed/Case", "");
    dir.make_dir("files");
    dir.write("files/CASE", "");
    dir.write("files/Case", "");
    dir.make_dir("exact");
    dir.make_dir("exact/CASE");
    dir.make_dir("exact/case");
    struct Case {
        const char* path;
        PathKind kind;
    } const cases[] = {
        {"dirs/case", PathKind::TWIN_DIRECTORIES}, {"mixed/case", PathKind::TWIN_DIRECTORIES},
        {"files/case", PathKind::NOT_A_DIRECTORY}, {"exact/case", PathKind::DIRECTORY},
        {"DIRS\\CASE", PathKind::DIRECTORY},       {"dirs/nosuch", PathKind::NOTHING},
        {"nosuch/case", PathKind::NOTHING},
    };
    // "dirs/case" matches CASE and Case but neither exactly, so it names twins; "exact/case" has
    // an exact match and is a plain DIRECTORY. In "DIRS\CASE" the first part is found without
    // regard to case and the last one exactly.
    for (const Case& c : cases)
        EXPECT_EQ(os().path_kind(dir.path() + "/" + c.path), c.kind) << c.path;
}
