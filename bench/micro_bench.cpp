// Micro-benchmarks of the scan's hot paths at full limits, each beside the
// straightforward version that it replaces: the CRC-32 of a file's blocks, the
// fingerprint lookup among 65,535 (and 1,000) records, the keyword test of a 3 KiB file
// against 100 sets of 10 keywords, by the matcher alone and behind its prefilter; and the add of
// one record to a master of 65,535 records, with the sort it makes beside the exchange sort it
// replaced.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "adsdb/ads_table.h"
#include "adsdb/database_update.h"
#include "config/configuration.h"
#include "detect/examination_limits.h"
#include "detect/keyword_match.h"
#include "detect/keyword_match_reference.h"
#include "detect/keyword_prefilter.h"
#include "fingerprint/crc32.h"
#include "fingerprint/crc32_reference.h"
#include "session/console.h"
#include "session/disk_buffer.h"
#include "workload.h"

namespace {

constexpr std::uint64_t SEED = 19931222;
constexpr std::size_t FULL_TABLE = 65535;
constexpr std::size_t KEYWORD_FILE = 3072;

std::span<const std::byte> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string random_block(std::size_t size) {
    workload::Random rnd{SEED};
    return workload::make_binary(rnd, size);
}

// --- CRC-32 -------------------------------------------------------------------------

void BM_Crc32(benchmark::State& state) {
    std::string block = random_block(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_update(CRC32_PRESET, as_bytes(block)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(3072)->Arg(32768);

void BM_Crc32Bytewise(benchmark::State& state) {
    std::string block = random_block(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_update_bytewise(CRC32_PRESET, as_bytes(block)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Bytewise)->Arg(3072)->Arg(32768);

// --- Fingerprint lookup ---------------------------------------------------------------

struct Lookups {
    AdsTable table;
    FingerprintIndex index;
    std::vector<AdRecord> probes;  // half of them recorded, half not
};

// A table of `count` random records, as a database that grew for years holds them.
Lookups make_lookups(std::size_t count) {
    Lookups l;
    workload::Random rnd{SEED};
    l.table.count = static_cast<std::uint16_t>(count);
    l.table.records.reset(new AdRecord[count]);
    for (std::size_t i = 0; i < count; ++i) {
        l.table.records[i] = {static_cast<std::uint32_t>(rnd.next()),
                              static_cast<std::uint32_t>(rnd.between(100, 32768))};
    }
    build_fingerprint_index(l.table, l.index);
    for (int i = 0; i < 4096; ++i) {
        AdRecord r = l.table.records[rnd.next() % count];
        if (i % 2) r.crc = static_cast<std::uint32_t>(rnd.next());
        l.probes.push_back(r);
    }
    return l;
}

const Lookups& lookups(std::size_t count) {
    static const Lookups small = make_lookups(1000);
    static const Lookups full = make_lookups(FULL_TABLE);
    return count == FULL_TABLE ? full : small;
}

void BM_FingerprintLookup(benchmark::State& state) {
    const Lookups& l = lookups(static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        const AdRecord& p = l.probes[i++ % l.probes.size()];
        benchmark::DoNotOptimize(index_holds_size(l.index, p.size) &&
                                 index_holds(l.index, p.crc, p.size));
    }
}
BENCHMARK(BM_FingerprintLookup)->Arg(1000)->Arg(FULL_TABLE);

// The search of the table from its first record, which the index replaced.
void BM_FingerprintLookupLinear(benchmark::State& state) {
    const Lookups& l = lookups(static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        const AdRecord& p = l.probes[i++ % l.probes.size()];
        const AdRecord* first = l.table.records.get();
        const AdRecord* end = first + l.table.count;
        benchmark::DoNotOptimize(std::find(first, end, p) != end);
    }
}
BENCHMARK(BM_FingerprintLookupLinear)->Arg(1000)->Arg(FULL_TABLE);

// --- Keyword sets -----------------------------------------------------------------------

std::string temporary_directory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nixbill-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

void write_text(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// 100 sets of 10 keywords, read from a configuration file as a run reads them, and
// 3 KiB files: upload text, a binary archive, and an ad of the last set.
struct KeywordWorkload {
    std::string text, binary, ad;
    KeywordMatcher matcher;
};

const KeywordWorkload& keyword_workload() {
    static const KeywordWorkload w = [] {
        workload::Random rnd{SEED};
        auto sets = workload::make_sets(rnd, MAX_KEYWORD_SETS);
        std::string dir = temporary_directory();
        write_text(dir + "/sets.cfg", workload::keyword_lines(sets));
        if (read_configuration(dir + "/sets.cfg") != 0 || keyword_set_count != MAX_KEYWORD_SETS) {
            std::fprintf(stderr, "the keyword sets were not read\n");
            std::exit(1);
        }
        std::filesystem::remove_all(dir);
        KeywordWorkload made;
        made.matcher = build_keyword_matcher(configured_keyword_sets());
        made.text = workload::make_text(rnd, KEYWORD_FILE);
        made.binary = workload::make_binary(rnd, KEYWORD_FILE);
        made.ad = workload::make_text(rnd, KEYWORD_FILE);
        const auto& last = sets.back();
        for (std::size_t k = 0; k < last.size(); ++k) {
            made.ad.replace(250 * (k + 1), last[k].size(), last[k]);
        }
        return made;
    }();
    return w;
}

const std::string& keyword_buffer(int which) {
    const KeywordWorkload& w = keyword_workload();
    return which == 0 ? w.text : which == 1 ? w.binary : w.ad;
}

void label_buffer(benchmark::State& state) {
    static const char* const names[] = {"text", "binary", "ad of the last set"};
    state.SetLabel(names[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * KEYWORD_FILE);
}

void BM_MatchKeywordSets(benchmark::State& state) {
    const std::string& b = keyword_buffer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(match_keyword_sets(keyword_workload().matcher, as_bytes(b)));
    }
    label_buffer(state);
}
BENCHMARK(BM_MatchKeywordSets)->DenseRange(0, 2);

// Many different files, as a scan meets them, so that the branch predictor cannot learn
// one buffer by heart.
void BM_MatchKeywordSetsVaried(benchmark::State& state) {
    const KeywordMatcher& matcher = keyword_workload().matcher;
    workload::Random rnd{SEED + 1};
    std::vector<std::string> files;
    for (int i = 0; i < 512; ++i)
        files.push_back(workload::make_text(rnd, KEYWORD_FILE));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& b = files[i++ % files.size()];
        benchmark::DoNotOptimize(match_keyword_sets(matcher, as_bytes(b)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * KEYWORD_FILE);
}
BENCHMARK(BM_MatchKeywordSetsVaried);

// The same files through the keyword test as the scan makes it: text files, and
// binary ones (range 1), after a sample of them has put the prefilter in front of the
// matcher.
void BM_KeywordTestVaried(benchmark::State& state) {
    KeywordTest test = start_keyword_test(keyword_workload().matcher);
    workload::Random rnd{SEED + 1};
    std::vector<std::string> files;
    for (int i = 0; i < 512; ++i) {
        files.push_back(state.range(0) ? workload::make_binary(rnd, KEYWORD_FILE)
                                       : workload::make_text(rnd, KEYWORD_FILE));
    }
    for (std::size_t i = 0; i < SAMPLE_FILES; ++i)
        (void)test_keyword_sets(test, as_bytes(files[i % files.size()]));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& b = files[i++ % files.size()];
        benchmark::DoNotOptimize(test_keyword_sets(test, as_bytes(b)));
    }
    state.SetLabel(test.phase == TestPhase::FILTERING ? "prefiltered" : "matcher alone");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * KEYWORD_FILE);
}
BENCHMARK(BM_KeywordTestVaried)->DenseRange(0, 1);

void BM_MatchKeywordSetsPlain(benchmark::State& state) {
    const std::string& b = keyword_buffer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(match_keyword_sets_plain(configured_keyword_sets(), as_bytes(b)));
    }
    label_buffer(state);
}
BENCHMARK(BM_MatchKeywordSetsPlain)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// --- Add to a full master ---------------------------------------------------------------

// A master of 65,534 distinct records, sorted as a rewrite leaves it, and a new ad file
// whose record makes it 65,535. The add runs in-process, as `nixbill -F` would; its
// console lines go to /dev/null.
void BM_AddToFullMaster(benchmark::State& state) {
    std::string dir = temporary_directory();
    std::string master = dir + "/ads.db";
    std::string ad = dir + "/newad.txt";
    workload::Random rnd{SEED};
    write_text(ad, workload::make_text(rnd, 1500));
    std::vector<AdRecord> records(FULL_TABLE - 1);
    for (auto& r : records) {
        r = {static_cast<std::uint32_t>(rnd.next()),
             static_cast<std::uint32_t>(rnd.between(100, 32768))};
    }
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
    std::vector<std::byte> image = encode_database(records);
    std::string image_text(reinterpret_cast<const char*>(image.data()), image.size());
    DiskBuffer buffer;
    if (!buffer.allocate(EXAMINATION_BUFFER_SIZE)) state.SkipWithError("no memory for the buffer");

    std::fflush(stdout);
    int saved_stdout = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    for (auto _ : state) {
        state.PauseTiming();
        write_text(master, image_text);
        state.ResumeTiming();
        if (update_database(master, ad, true, buffer.bytes()) != 0)
            state.SkipWithError("the add failed");
    }
    console_flush();
    dup2(saved_stdout, STDOUT_FILENO);
    close(null);
    close(saved_stdout);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddToFullMaster)->Unit(benchmark::kMillisecond);

// The sort alone: of the table as the add sorts it (the master's records, in order,
// with the new one after them) and of a table in random order.
std::vector<AdRecord> table_to_sort(bool random_order) {
    workload::Random rnd{SEED};
    std::vector<AdRecord> records(FULL_TABLE);
    for (auto& r : records) {
        r = {static_cast<std::uint32_t>(rnd.next()),
             static_cast<std::uint32_t>(rnd.between(100, 32768))};
    }
    if (!random_order) std::sort(records.begin(), records.end() - 1);
    return records;
}

void label_order(benchmark::State& state) {
    state.SetLabel(state.range(0) ? "random order" : "as the add sorts it");
}

void BM_SortFullTable(benchmark::State& state) {
    const std::vector<AdRecord> records = table_to_sort(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<AdRecord> table = records;
        state.ResumeTiming();
        std::sort(table.begin(), table.end());
        benchmark::DoNotOptimize(table.data());
    }
    label_order(state);
}
BENCHMARK(BM_SortFullTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The exchange sort that std::sort replaced: n(n - 1)/2 comparisons.
void BM_ExchangeSortFullTable(benchmark::State& state) {
    const std::vector<AdRecord> records = table_to_sort(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<AdRecord> table = records;
        state.ResumeTiming();
        for (std::size_t i = 0; i + 1 < table.size(); ++i) {
            for (std::size_t j = i + 1; j < table.size(); ++j) {
                if (table[j] < table[i]) std::swap(table[i], table[j]);
            }
        }
        benchmark::DoNotOptimize(table.data());
    }
    label_order(state);
}
BENCHMARK(BM_ExchangeSortFullTable)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
