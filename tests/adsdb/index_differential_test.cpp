// The fingerprint index against a linear search of the table it was built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "adsdb/ads_table.h"

namespace {

using Random = std::mt19937_64;

// Both ends can be drawn, and low must not exceed high; a caller passing count - 1 therefore needs
// a count above zero.
std::size_t pick(Random& random, std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// Looks at the records one by one and stops at the first match, which makes it the plain reference
// for the index's answers.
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

// Draws one CRC or size from the range that `spread` selects; the test passes 0 to 3, and 3 falls
// to the default, the full 32 bits.
std::uint32_t random_field(Random& random, int spread) {
    switch (spread) {
        case 0:  // few values: many duplicates and near misses
            return static_cast<std::uint32_t>(pick(random, 0, 40));
        case 1:  // the extremes, the empty-slot marker among them
            // Gives 0xFFFFFFFC to 0xFFFFFFFF or 0 to 3, with even chances.
            return pick(random, 0, 1) ? 0xFFFFFFFFu - static_cast<std::uint32_t>(pick(random, 0, 3))
                                      : static_cast<std::uint32_t>(pick(random, 0, 3));
        case 2:  // sizes on both sides of the bitmap's limit
            // Six of these sizes, 65530 to 65535, lie below 65536 and the other ten at or above
            // it.
            return static_cast<std::uint32_t>(pick(random, 65530, 65545));
        default:
            return static_cast<std::uint32_t>(random());
    }
}

TEST(FingerprintIndex, AgreesWithALinearSearchOnRandomTables) {
    Random random(1234);
    // 65535 is the largest count that the table's 16-bit field takes, and 0 gives the empty table.
    std::vector<std::size_t> counts = {0, 1, 2, 3, 7, 64, 65535};
    for (int i = 0; i < 40; ++i)
        counts.push_back(pick(random, 0, 3000));
    for (std::size_t count : counts) {
        // The two spreads are drawn apart, so that few CRCs can meet widely scattered sizes and
        // the reverse.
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
        // With no records the loop does not run, which keeps count - 1 from wrapping round to a
        // huge bound.
        for (std::size_t i = 0; i < std::min<std::size_t>(count, 300); ++i) {
            AdRecord r = table.records[pick(random, 0, count - 1)];
            probes.push_back(r);
            // One field is moved by one, wrapping at the ends: 0xFFFFFFFF + 1 is 0. The neighbour
            // may be recorded too, so the linear search decides what is right.
            probes.push_back({r.crc + 1, r.size});
            probes.push_back({r.crc, r.size - 1});
        }
        for (int i = 0; i < 500; ++i)
            probes.push_back({random_field(random, crc_spread), random_field(random, size_spread)});
        // The two extreme pairs are probed on each table, whichever spreads it was filled from.
        probes.push_back({0xFFFFFFFFu, 0xFFFFFFFFu});
        probes.push_back({0, 0});
        for (const AdRecord& p : probes) {
            ASSERT_EQ(index_holds(index, p.crc, p.size), linear_holds(table, p.crc, p.size))
                << count << " records, probe " << p.crc << "/" << p.size;
            // The scan asks for sizes it examines only, all below the bitmap's limit.
            if (p.size < 65536) {
                ASSERT_EQ(index_holds_size(index, p.size), linear_holds_size(table, p.size))
                    << count << " records, size " << p.size;
            }
        }
    }
}

}  // namespace
