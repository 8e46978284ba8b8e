// The CRC-32's fast paths against the table-per-byte reference and zlib, and a
// fingerprint read that stops at the listed size against one that reads to the end.
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "detect/examination_limits.h"
#include "fingerprint/crc32.h"
#include "fingerprint/crc32_reference.h"
#include "platform/platform.h"
#include "session/disk_buffer.h"
#include "support/temp_dir.h"

namespace {

using Random = std::mt19937_64;

// Both ends are inclusive, so pick(random, 0, 1) is a coin toss and pick(random, 0, 5000) may give
// 0.
std::size_t pick(Random& random, std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// Puts zlib behind the register convention of crc32_update, so results compare without conversion.
// A register of 0xFFFFFFFF goes in as 0, the value zlib starts from, and the result is
// complemented back.
std::uint32_t zlib_update(std::uint32_t reg, const std::byte* p, std::size_t n) {
    // zlib takes and gives the complemented register.
    return ~static_cast<std::uint32_t>(
        crc32(~reg & 0xFFFFFFFFul, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

TEST(Crc32Update, TheFastVersionsAgreeWithTheReferenceAndZlib) {
    // A fixed seed gives the same bytes, sizes and registers on each run, so a reported failure
    // can be repeated.
    Random random(99);
    // Must hold the largest size plus the largest offset: 39000 + 15 = 39015 bytes. The spans
    // below are built from a bare pointer and check no bounds.
    std::vector<std::byte> block(40000);
    for (std::byte& b : block)
        b = static_cast<std::byte>(random());
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 300; ++n)
        sizes.push_back(n);
    // Sizes at and one to either side of powers of two, where a loop over wide blocks hands its
    // rest to a narrower one.
    for (std::size_t n : {511, 512, 513, 1023, 3072, 4095, 8191, 8192, 8193, 32767, 32768, 32769})
        sizes.push_back(n);
    for (int i = 0; i < 200; ++i)
        sizes.push_back(pick(random, 0, 39000));
    for (std::size_t n : sizes) {
        // Moves the start of the bytes so that the same sizes are also read from odd and otherwise
        // unaligned addresses.
        for (std::size_t offset : {0, 1, 3, 7, 8, 13, 15}) {
            std::span<const std::byte> bytes(block.data() + offset, n);
            // About half the rounds begin with an arbitrary register, as a call that continues an
            // earlier block would; beginning with the preset alone would not test that.
            std::uint32_t reg =
                pick(random, 0, 1) ? CRC32_PRESET : static_cast<std::uint32_t>(random());
            std::uint32_t expected = crc32_update_bytewise(reg, bytes);
            ASSERT_EQ(crc32_update_portable(reg, bytes), expected) << n << " bytes at " << offset;
            ASSERT_EQ(crc32_update(reg, bytes), expected) << n << " bytes at " << offset;
            ASSERT_EQ(zlib_update(reg, bytes.data(), n), expected) << n << " bytes at " << offset;
        }
    }
}

TEST(Crc32Update, GoesOnAcrossBlocksOfAnySplit) {
    Random random(5);
    std::vector<std::byte> data(20000);
    for (std::byte& b : data)
        b = static_cast<std::byte>(random());
    std::uint32_t whole = crc32_update_bytewise(CRC32_PRESET, data);
    for (int trial = 0; trial < 100; ++trial) {
        std::uint32_t reg = CRC32_PRESET;
        for (std::size_t at = 0; at < data.size();) {
            // The rest caps the last block: with 1200 bytes left and 3000 picked, n is 1200. A
            // pick of 0 passes an empty span, which must leave the register as it was.
            std::size_t n = std::min(data.size() - at, pick(random, 0, 5000));
            reg = crc32_update(reg, std::span<const std::byte>(data.data() + at, n));
            at += n;
        }
        ASSERT_EQ(reg, whole) << "trial " << trial;
    }
}

// Reading for the fingerprint may stop where the bytes read add up to the listed size;
// what it gives must be what reading to the end gives, whatever size is listed.
TEST(ReadFingerprint, StoppingAtTheListedSizeChangesNothing) {
    DiskBuffer buffer;
    ASSERT_TRUE(buffer.allocate(EXAMINATION_BUFFER_SIZE));
    TempDir dir;
    Random random(77);
    for (std::size_t size : {0, 1, 100, 3072, 8191, 8192, 8193, 16384, 20000, 32768}) {
        std::string content(size, '\0');
        for (char& c : content)
            c = static_cast<char>(random());
        dir.write("file", content);
        FileHandle whole(
            platform().open_file(dir.file("file"), OpenMode::READ, Sharing::DENY_READ_WRITE));
        ASSERT_TRUE(whole);
        FileFingerprint to_end = read_fingerprint(whole.get(), buffer.bytes(), -1);
        whole.reset();  // or the next open would conflict with its hold
        ASSERT_TRUE(to_end.complete);
        // The fingerprint holds the finished CRC, while zlib_update gives the bare register, hence
        // the final exclusive-or.
        ASSERT_EQ(
            to_end.crc,
            zlib_update(CRC32_PRESET, reinterpret_cast<const std::byte*>(content.data()), size) ^
                0xFFFFFFFFu);
        // The true size, one short, one over, nothing and the -1 of the reference read. A listed
        // size that is wrong must not cut the read short.
        for (std::int64_t listed :
             {static_cast<std::int64_t>(size), static_cast<std::int64_t>(size) - 1,
              static_cast<std::int64_t>(size) + 1, std::int64_t{0}, std::int64_t{-1}}) {
            FileHandle h(
                platform().open_file(dir.file("file"), OpenMode::READ, Sharing::DENY_READ_WRITE));
            ASSERT_TRUE(h);
            FileFingerprint print = read_fingerprint(h.get(), buffer.bytes(), listed);
            EXPECT_TRUE(print.complete);
            EXPECT_EQ(print.crc, to_end.crc) << size << " bytes listed as " << listed;
            EXPECT_EQ(print.whole.has_value(), to_end.whole.has_value())
                << size << " bytes listed as " << listed;
            // The check above already requires both reads to agree on whether the whole content is
            // kept; its bytes are compared only where there are some.
            if (print.whole) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(print.whole->data()),
                                      print.whole->size()),
                          content);
            }
        }
    }
}

}  // namespace
