// DOS stream modes: text translation on both sides, line reads in pieces, seeking, and
// the registry that closes what is left open.
#include <gtest/gtest.h>

#include <string>

#include "platform/stream.h"
#include "support/temp_dir.h"

namespace {

// Each piece holds at most size - 1 characters, since the terminating zero also has to fit in buf.
// A failed open is recorded by the EXPECT and gives an empty list, so callers fail on the
// comparison and not on a null stream.
std::vector<std::string> read_lines(const std::string& path, int size) {
    Stream* s = open_stream(path, "rt", Sharing::DENY_WRITE);
    EXPECT_NE(s, nullptr);
    std::vector<std::string> lines;
    std::vector<char> buf(static_cast<std::size_t>(size));
    while (s && stream_read_line(s, buf.data(), size))
        lines.emplace_back(buf.data());
    if (s) close_stream(s);
    return lines;
}

}  // namespace

TEST(TextStream, ReadingDropsCarriageReturnsAndStopsAtCtrlZ) {
    TempDir dir;
    // The length is given as 20 bytes. The lone \r inside "tw\ro" goes as well as those before \n,
    // so that line reads "two\n", and nothing after \x1A is returned.
    dir.write("t.txt", std::string("one\r\ntw\ro\r\n\x1Ahidden\n", 20));
    EXPECT_EQ(read_lines(dir.file("t.txt"), 254), (std::vector<std::string>{"one\n", "two\n"}));
}

TEST(TextStream, LongLinesComeInPiecesAndALastLineNeedsNoNewline) {
    TempDir dir;
    dir.write("t.txt", "abcdefgh\nxy");
    // A size of 4 leaves room for three characters, so "abcdefgh\n" comes as 3 + 3 + 3, with the
    // newline counted in "gh\n".
    EXPECT_EQ(read_lines(dir.file("t.txt"), 4),
              (std::vector<std::string>{"abc", "def", "gh\n", "xy"}));
}

TEST(TextStream, WritingMakesEveryLineEndCrLfAndBinaryChangesNothing) {
    TempDir dir;
    Stream* t = open_stream(dir.file("t.txt"), "wt", Sharing::DENY_READ_WRITE);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(stream_write(t, "a\nb\n"));
    EXPECT_EQ(close_stream(t), 0);
    EXPECT_EQ(dir.read("t.txt"), "a\r\nb\r\n");
    Stream* a = open_stream(dir.file("t.txt"), "at", Sharing::DENY_WRITE);
    ASSERT_NE(a, nullptr);
    stream_write(a, "c\n");
    close_stream(a);
    EXPECT_EQ(dir.read("t.txt"), "a\r\nb\r\nc\r\n");
    Stream* b = open_stream(dir.file("b.bin"), "wb", Sharing::DENY_READ_WRITE);
    // The explicit length keeps the final zero byte, which a plain C string would lose.
    stream_write(b, std::string("\r\n\x1A\0", 4));
    close_stream(b);
    EXPECT_EQ(dir.read("b.bin"), std::string("\r\n\x1A\0", 4));
}

TEST(BinaryStream, BlockReadsAndSeekBack) {
    TempDir dir;
    std::string data(20000, 'x');
    data[19999] = 'z';
    dir.write("b.bin", data);
    Stream* s = open_stream(dir.file("b.bin"), "rb", Sharing::DENY_WRITE);
    ASSERT_NE(s, nullptr);
    std::vector<std::byte> buf(30000);
    EXPECT_EQ(stream_read(s, std::span<std::byte>(buf.data(), 4)), 4u);
    // Four of the 20000 bytes are gone, so the larger buffer gets a short count of 19996. The last
    // byte, 19999 in the file, then lies at buf[19995].
    EXPECT_EQ(stream_read(s, buf), 19996u);
    EXPECT_EQ(stream_read(s, buf), 0u);
    EXPECT_EQ(static_cast<char>(buf[19995]), 'z');
    // The stream has just reported its end, so this seek must also make it readable again.
    EXPECT_EQ(stream_seek(s, 0, Whence::START), 0);
    EXPECT_EQ(stream_read(s, std::span<std::byte>(buf.data(), 10)), 10u);
    close_stream(s);
}

TEST(StreamRegistry, CloseAllFilesClosesWhatIsLeftOpen) {
    TempDir dir;
    Stream* w = open_stream(dir.file("w.txt"), "wt", Sharing::DENY_READ_WRITE);
    ASSERT_NE(w, nullptr);
    stream_write(w, "pending\n");
    // The refusal shows that the sharing mode holds between two opens of the same process too.
    ASSERT_EQ(open_stream(dir.file("w.txt"), "rt", Sharing::DENY_WRITE), nullptr);
    EXPECT_EQ(close_all_files(), 0);
    EXPECT_EQ(dir.read("w.txt"), "pending\r\n") << "buffered lines reach the file at close";
    Stream* r = open_stream(dir.file("w.txt"), "rt", Sharing::DENY_WRITE);
    EXPECT_NE(r, nullptr) << "the lock went with the close";
    close_all_files();
}
