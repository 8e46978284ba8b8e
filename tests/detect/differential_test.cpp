// The fast paths of the scan against the straightforward versions they replace, on many
// random cases: the keyword automaton against the position-by-position test, the CRC-32
// against the table-per-byte reference and zlib, the fingerprint index against a linear
// search of the table, and a fingerprint read that stops at the listed size against one
// that reads to the end.
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "adsdb/ads_table.h"
#include "config/configuration.h"
#include "detect/crc32.h"
#include "detect/keyword_match.h"
#include "detect/scan.h"
#include "platform/platform.h"
#include "run/disk_buffer.h"
#include "support/temp_dir.h"

namespace {

using Random = std::mt19937_64;

constexpr std::size_t KEYWORD_FILE_MAX = static_cast<std::size_t>(MAX_KEYWORD_SCAN_SIZE);

std::size_t pick(Random& random, std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

const std::byte* bytes_of(const std::string& s) {
    return reinterpret_cast<const std::byte*>(s.data());
}

// --- Keyword sets ------------------------------------------------------------------------

// A small alphabet makes keywords share prefixes, overlap, stand inside one another and
// recur across sets; a blank, a tab and high bytes are keyword characters like any other.
const std::string KEYWORD_ALPHABET = std::string("abcAB \t") + "\x80\xE1\xFF";

std::string random_keyword(Random& random, std::size_t max_length) {
    std::string k;
    std::size_t length = pick(random, 1, max_length);
    for (std::size_t i = 0; i < length; ++i)
        k += KEYWORD_ALPHABET[pick(random, 0, KEYWORD_ALPHABET.size() - 1)];
    return k;
}

// One KEYWORDS value of 5 to 10 keywords within the 128 characters of a set line. Now
// and then a keyword is taken from an earlier set, or is a piece of another keyword.
std::vector<std::string> random_set(Random& random,
                                    const std::vector<std::vector<std::string>>& earlier) {
    std::vector<std::string> set;
    std::size_t count = pick(random, MIN_SET_KEYWORDS, MAX_SET_KEYWORDS);
    std::size_t max_length = pick(random, 0, 3) == 0 ? pick(random, 1, 3) : pick(random, 4, 14);
    std::size_t line = 0;
    while (set.size() < count) {
        std::string k;
        std::size_t kind = pick(random, 0, 9);
        if (kind == 0 && !earlier.empty()) {
            const auto& other = earlier[pick(random, 0, earlier.size() - 1)];
            k = other[pick(random, 0, other.size() - 1)];
        } else if (kind == 1 && !set.empty()) {
            const std::string& whole = set[pick(random, 0, set.size() - 1)];
            std::size_t from = pick(random, 0, whole.size() - 1);
            k = whole.substr(from, pick(random, 1, whole.size() - from));
        } else if (kind == 2 && !set.empty()) {
            k = set.back();  // the same keyword twice in one set
        } else {
            k = random_keyword(random, max_length);
        }
        // The reader skips blanks and tabs before the first keyword.
        if (set.empty()) k.erase(0, k.find_first_not_of(" \t"));
        if (k.empty() || line + k.size() + (set.empty() ? 0 : 1) > MAX_SET_LINE) continue;
        line += k.size() + (set.empty() ? 0 : 1);
        set.push_back(k);
    }
    return set;
}

void configure(const TempDir& dir, const std::vector<std::vector<std::string>>& sets) {
    std::string text;
    for (const auto& set : sets) {
        text += "KEYWORDS ";
        for (std::size_t i = 0; i < set.size(); ++i)
            text += (i ? "," : "") + set[i];
        text += "\r\n";
    }
    dir.write("sets.cfg", text);
    ASSERT_EQ(read_configuration(dir.file("sets.cfg")), 0);
    ASSERT_EQ(keyword_set_count, static_cast<int>(sets.size()));
    prepare_keyword_matcher();
}

// Bytes from the keyword alphabet, NULs and anything else, with whole sets (or all but
// one keyword of a set) planted, some of it straddling the end of the n bytes tested.
std::string random_buffer(Random& random, std::size_t n,
                          const std::vector<std::vector<std::string>>& sets) {
    std::string b(n + pick(random, 0, 16), '\0');
    bool any_byte = pick(random, 0, 3) == 0;
    for (char& c : b) {
        std::size_t r = pick(random, 0, 15);
        c = any_byte ? static_cast<char>(pick(random, 0, 255))
            : r == 0 ? '\0'
                     : KEYWORD_ALPHABET[pick(random, 0, KEYWORD_ALPHABET.size() - 1)];
    }
    std::size_t plants = pick(random, 0, 2);
    for (std::size_t p = 0; p < plants && !b.empty(); ++p) {
        const auto& set = sets[pick(random, 0, sets.size() - 1)];
        std::size_t skip = pick(random, 0, 2) ? pick(random, 0, set.size() - 1) : set.size();
        for (std::size_t k = 0; k < set.size(); ++k) {
            if (k == skip || set[k].size() > b.size()) continue;
            b.replace(pick(random, 0, b.size() - set[k].size()), set[k].size(), set[k]);
        }
    }
    return b;
}

TEST(KeywordAutomaton, AgreesWithThePlainTestOnRandomSetsAndBuffers) {
    TempDir dir;
    Random random(20261222);
    // The plain test costs bytes times keywords; the budget keeps the test to seconds.
    constexpr double BUDGET = 6e8;
    double spent = 0;
    int cases = 0, matched = 0;
    for (int trial = 0; spent < BUDGET; ++trial) {
        std::size_t set_count =
            trial % 10 == 0 ? MAX_KEYWORD_SETS : pick(random, 1, trial % 3 ? 8 : 40);
        std::vector<std::vector<std::string>> sets;
        std::size_t keywords = 0;
        while (sets.size() < set_count) {
            sets.push_back(random_set(random, sets));
            keywords += sets.back().size();
        }
        configure(dir, sets);
        if (HasFatalFailure()) return;
        for (int b = 0; b < 8; ++b) {
            std::size_t n = pick(random, 0, 5) == 0   ? pick(random, 0, 16)
                            : pick(random, 0, 3) == 0 ? KEYWORD_FILE_MAX
                                                      : pick(random, 0, KEYWORD_FILE_MAX);
            std::string buffer = random_buffer(random, n, sets);
            int plain = match_keyword_sets_plain(bytes_of(buffer), n);
            ASSERT_EQ(match_keyword_sets(bytes_of(buffer), n), plain)
                << "trial " << trial << ", " << sets.size() << " sets, n = " << n;
            ++cases;
            matched += plain != NO_MATCHING_SET;
            spent += static_cast<double>(n + 1) * static_cast<double>(keywords);
        }
    }
    // Both outcomes must have been exercised, or the agreement shows little.
    std::printf("%d cases, %d matched\n", cases, matched);
    EXPECT_GT(matched, cases / 10) << cases << " cases";
    EXPECT_LT(matched, cases - cases / 10) << cases << " cases";
}

// The bytes are searched in four parts side by side, each walk starting the longest
// keyword's length before its part; a long keyword (up to the whole set line) makes
// that overlap largest. It is placed once in each buffer, ending just before, at and
// just after the first byte of a part, and anywhere else.
TEST(KeywordAutomaton, AgreesWithLongKeywordsAcrossThePartsOfTheBuffer) {
    TempDir dir;
    Random random(7);
    for (int trial = 0; trial < 20; ++trial) {
        std::string longest = "c" + std::string(pick(random, 20, 116), 'a') + "b";
        std::vector<std::vector<std::string>> sets = {{longest, "a", "b", "ab", "ba"},
                                                      {"aa", "ab", "a\tb", " ", "b"}};
        configure(dir, sets);
        if (HasFatalFailure()) return;
        std::size_t l = longest.size();
        for (std::size_t n : {l - 1, l, 4 * l, 4 * l + 3, KEYWORD_FILE_MAX}) {
            std::vector<std::size_t> ends;  // the position of the keyword's last byte
            for (std::size_t part = 1; part < 4 && n >= 4 * l; ++part) {
                for (std::size_t end : {part * (n / 4) - 1, part * (n / 4), part * (n / 4) + 1}) {
                    ends.push_back(end);
                }
            }
            if (n >= l) ends.push_back(pick(random, l - 1, n - 1));
            for (std::size_t end : ends) {
                std::string buffer = random_buffer(random, n, sets);
                buffer.replace(end + 1 - l, l, longest);
                EXPECT_EQ(match_keyword_sets(bytes_of(buffer), n),
                          match_keyword_sets_plain(bytes_of(buffer), n))
                    << "trial " << trial << ", n = " << n << ", keyword ending at " << end;
            }
        }
    }
}

// --- CRC-32 --------------------------------------------------------------------------------

std::uint32_t zlib_update(std::uint32_t reg, const std::byte* p, std::size_t n) {
    // zlib takes and gives the complemented register.
    return ~static_cast<std::uint32_t>(
        crc32(~reg & 0xFFFFFFFFul, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

TEST(Crc32Update, TheFastVersionsAgreeWithTheReferenceAndZlib) {
    Random random(99);
    std::vector<std::byte> block(40000);
    for (std::byte& b : block)
        b = static_cast<std::byte>(random());
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 300; ++n)
        sizes.push_back(n);
    for (std::size_t n : {511, 512, 513, 1023, 3072, 4095, 8191, 8192, 8193, 32767, 32768, 32769})
        sizes.push_back(n);
    for (int i = 0; i < 200; ++i)
        sizes.push_back(pick(random, 0, 39000));
    for (std::size_t n : sizes) {
        for (std::size_t offset : {0, 1, 3, 7, 8, 13, 15}) {
            std::span<const std::byte> bytes(block.data() + offset, n);
            std::uint32_t reg =
                pick(random, 0, 1) ? CRC32_PRESET : static_cast<std::uint32_t>(random());
            std::uint32_t expected = crc32_update_bytewise(reg, bytes);
            ASSERT_EQ(crc32_update_sliced(reg, bytes), expected) << n << " bytes at " << offset;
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
            std::size_t n = std::min(data.size() - at, pick(random, 0, 5000));
            reg = crc32_update(reg, std::span<const std::byte>(data.data() + at, n));
            at += n;
        }
        ASSERT_EQ(reg, whole) << "trial " << trial;
    }
}

// --- Fingerprint index ----------------------------------------------------------------------

bool linear_holds(const AdsTable& t, std::uint32_t crc, std::uint32_t size) {
    for (std::size_t i = 0; i < t.count; ++i) {
        if (t.records[i].crc == crc && t.records[i].size == size) return true;
    }
    return false;
}

bool linear_holds_size(const AdsTable& t, std::uint32_t size) {
    for (std::size_t i = 0; i < t.count; ++i) {
        if (t.records[i].size == size) return true;
    }
    return false;
}

std::uint32_t random_field(Random& random, int spread) {
    switch (spread) {
        case 0:  // few values: many duplicates and near misses
            return static_cast<std::uint32_t>(pick(random, 0, 40));
        case 1:  // the extremes, the empty-slot marker among them
            return pick(random, 0, 1) ? 0xFFFFFFFFu - static_cast<std::uint32_t>(pick(random, 0, 3))
                                      : static_cast<std::uint32_t>(pick(random, 0, 3));
        case 2:  // sizes on both sides of the bitmap's limit
            return static_cast<std::uint32_t>(pick(random, 65530, 65545));
        default:
            return static_cast<std::uint32_t>(random());
    }
}

TEST(FingerprintIndex, AgreesWithALinearSearchOnRandomTables) {
    Random random(1234);
    std::vector<std::size_t> counts = {0, 1, 2, 3, 7, 64, 65535};
    for (int i = 0; i < 40; ++i)
        counts.push_back(pick(random, 0, 3000));
    for (std::size_t count : counts) {
        int crc_spread = static_cast<int>(pick(random, 0, 3));
        int size_spread = static_cast<int>(pick(random, 0, 3));
        AdsTable table;
        table.count = static_cast<std::uint16_t>(count);
        table.records.reset(new AdRecord[count]);
        for (std::size_t i = 0; i < count; ++i) {
            table.records[i] = {random_field(random, crc_spread),
                                random_field(random, size_spread)};
        }
        FingerprintIndex index;
        build_fingerprint_index(table, index);
        std::vector<AdRecord> probes;
        for (std::size_t i = 0; i < std::min<std::size_t>(count, 300); ++i) {
            AdRecord r = table.records[pick(random, 0, count - 1)];
            probes.push_back(r);
            probes.push_back({r.crc + 1, r.size});
            probes.push_back({r.crc, r.size - 1});
        }
        for (int i = 0; i < 500; ++i)
            probes.push_back({random_field(random, crc_spread), random_field(random, size_spread)});
        probes.push_back({0xFFFFFFFFu, 0xFFFFFFFFu});
        probes.push_back({0, 0});
        for (const AdRecord& p : probes) {
            ASSERT_EQ(index_holds(index, p.crc, p.size), linear_holds(table, p.crc, p.size))
                << count << " records, probe " << p.crc << "/" << p.size;
            ASSERT_EQ(index_holds_size(index, p.size), linear_holds_size(table, p.size))
                << count << " records, size " << p.size;
        }
    }
}

// --- Fingerprint read -------------------------------------------------------------------------

// Reading for the fingerprint may stop where the bytes read add up to the listed size;
// what it gives must be what reading to the end gives, whatever size is listed.
TEST(ReadFingerprint, StoppingAtTheListedSizeChangesNothing) {
    ASSERT_TRUE(allocate_disk_buffer(DISK_BUFFER_SIZE));
    TempDir dir;
    Random random(77);
    for (std::size_t size : {0, 1, 100, 3072, 8191, 8192, 8193, 16384, 20000, 32768}) {
        std::string content(size, '\0');
        for (char& c : content)
            c = static_cast<char>(random());
        dir.write("file", content);
        FileFingerprint to_end = file_fingerprint(dir.file("file"));
        ASSERT_TRUE(to_end.complete);
        ASSERT_EQ(to_end.crc, zlib_update(CRC32_PRESET, bytes_of(content), size) ^ 0xFFFFFFFFu);
        for (std::int64_t listed :
             {static_cast<std::int64_t>(size), static_cast<std::int64_t>(size) - 1,
              static_cast<std::int64_t>(size) + 1, std::int64_t{0}, std::int64_t{-1}}) {
            Handle h =
                platform().open_file(dir.file("file"), OpenMode::READ, Sharing::DENY_READ_WRITE);
            ASSERT_NE(h, NO_HANDLE);
            FileFingerprint print = read_fingerprint(h, listed);
            platform().close(h);
            EXPECT_TRUE(print.complete);
            EXPECT_EQ(print.crc, to_end.crc) << size << " bytes listed as " << listed;
            EXPECT_EQ(print.whole_in_buffer, to_end.whole_in_buffer)
                << size << " bytes listed as " << listed;
            if (print.whole_in_buffer >= 0) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk_buffer.data()),
                                      static_cast<std::size_t>(print.whole_in_buffer)),
                          content);
            }
        }
    }
}

}  // namespace
