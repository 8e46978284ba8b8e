#include "detect/keyword_prefilter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using namespace keyword_automaton;
using Files = KeywordSample::Files;

// Anchors beyond the first are taken only for a set whose rarest keyword is common in
// the sample; three of them leave nearly every such set dead in nearly every file.
constexpr std::size_t MAX_SET_ANCHORS = 3;

// What the prefilter may pass on and still pay. Its walk over the anchors costs about
// half of what the matcher's costs in a scan, where the matcher's table comes back from
// beyond the second-level cache for each file and the prefilter's few hot lines do not;
// a file that passes is walked by both. So the prefilter pays while it passes on less
// than half of the bytes, and this leaves a margin.
constexpr std::uint64_t MAX_PASSED_PERCENT = 40;

// Where more sets than this pass the prefilter in one file, the matcher's one walk costs
// less than looking up their keywords one by one.
constexpr std::size_t MAX_LOOKED_UP_SETS = 4;

// After a sample that said the prefilter would not pay, the matcher alone tests this
// many files before the next sample is taken.
constexpr std::size_t MATCHING_BEFORE_SAMPLE = 4096;

bool within_share(std::uint64_t passed, std::uint64_t total) {
    return passed * 100 <= total * MAX_PASSED_PERCENT;
}

std::size_t count_files(const Files& files) {
    std::size_t n = 0;
    for (std::uint64_t word : files)
        n += static_cast<std::size_t>(std::popcount(word));
    return n;
}

Files first_files(std::size_t n) {
    Files files{};
    for (std::size_t i = 0; i < n; ++i)
        files[i / 64] |= std::uint64_t{1} << (i % 64);
    return files;
}

Files both(const Files& a, const Files& b) {
    Files f;
    for (std::size_t w = 0; w < f.size(); ++w)
        f[w] = a[w] & b[w];
    return f;
}

void begin_sample(KeywordTest& t) {
    t.phase = TestPhase::SAMPLING;
    t.sample.files = 0;
    t.sample.holding.assign(t.matcher->keywords.size(), Files{});
}

void record_sample(KeywordSample& s, const FoundFlags& found, bool any, std::size_t bytes) {
    std::size_t file = s.files++;
    s.bytes[file] = static_cast<std::uint32_t>(bytes);
    if (!any) return;
    std::uint64_t bit = std::uint64_t{1} << (file % 64);
    for (std::size_t k = 0; k < s.holding.size(); ++k) {
        if (found.keyword[k]) s.holding[k][file / 64] |= bit;
    }
}

using SetAnchors = std::vector<std::vector<std::uint16_t>>;

// How common a byte is in the text of uploads, by its kind: digits and signs least,
// then capitals, small letters, and blanks most.
int commonness(char c) {
    if (c == ' ') return 3;
    if (c >= 'a' && c <= 'z') return 2;
    if (c >= 'A' && c <= 'Z') return 1;
    return 0;
}

// The place in the keyword of its least common byte, which a search looks for first.
std::size_t pivot_of(const std::string& keyword) {
    std::size_t pivot = 0;
    for (std::size_t i = 1; i < keyword.size(); ++i) {
        if (commonness(keyword[i]) < commonness(keyword[pivot])) pivot = i;
    }
    return pivot;
}

// Whether the keyword holds small letters, which most of the text of uploads is made of.
bool has_small_letters(const std::string& keyword) {
    return std::any_of(keyword.begin(), keyword.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Each set's anchors, chosen one by one: the keyword found in the fewest of the sample
// files that hold the anchors chosen so far, until no sample file holds them all; of
// two such, the longer one, or with `no_small_letters` first one without small letters.
// Gives the sample files that the prefilter would pass on.
Files choose_anchors(const KeywordMatcher& m, const KeywordSample& s, bool no_small_letters,
                     SetAnchors& chosen) {
    Files passed{};
    Files sampled = first_files(s.files);
    for (std::size_t set = 0; set < m.plain_sets; ++set) {
        std::vector<std::uint16_t> anchors;
        Files holding_all = sampled;
        std::size_t holding_count = s.files;
        while (anchors.size() < MAX_SET_ANCHORS && holding_count != 0) {
            std::size_t best = m.set_start[set + 1];
            Files best_files{};
            std::size_t best_count = holding_count + 1;
            bool best_small = true;
            // The set's keywords come longest first, so a tie keeps the longer one.
            for (std::size_t k = m.set_start[set]; k < m.set_start[set + 1]; ++k) {
                std::uint16_t id = m.set_keywords[k];
                if (std::find(anchors.begin(), anchors.end(), id) != anchors.end()) continue;
                Files files = both(holding_all, s.holding[id]);
                std::size_t c = count_files(files);
                bool small = has_small_letters(m.keywords[id]);
                if (c < best_count ||
                    (c == best_count && no_small_letters && best_small && !small)) {
                    best = k;
                    best_files = files;
                    best_count = c;
                    best_small = small;
                }
            }
            if (best == m.set_start[set + 1]) break;
            anchors.push_back(m.set_keywords[best]);
            holding_all = best_files;
            holding_count = best_count;
        }
        // A set without keywords is never complete: it has no anchor, and passes nothing.
        if (!anchors.empty()) {
            for (std::size_t w = 0; w < passed.size(); ++w)
                passed[w] |= holding_all[w];
        }
        chosen.push_back(std::move(anchors));
    }
    return passed;
}

// Each set's longest keyword, for a prefilter that is on without a sample.
SetAnchors longest_keywords(const KeywordMatcher& m) {
    SetAnchors chosen;
    for (std::size_t set = 0; set < m.plain_sets; ++set) {
        std::vector<std::uint16_t> anchors;
        if (m.set_start[set] < m.set_start[set + 1])
            anchors.push_back(m.set_keywords[m.set_start[set]]);
        chosen.push_back(std::move(anchors));
    }
    return chosen;
}

// The nibble tables of the bytes that the walk reads as bytes of anchors (through the
// reading's byte map: with either case, the capitals of their small letters too): the
// high nibbles whose bytes have the same low nibbles share a bit (as a text form's
// drawing characters do, 0xB0 to 0xDF, all read as the blank), each other one gets a
// bit of its own while there are bits, and the low nibbles of its bytes that bit. Where
// high nibbles have to share the last bit, the tables take in a few bytes more, which
// only widens the places walked.
void describe_anchor_bytes(AnchorFilter& f, const std::vector<std::string>& anchors,
                           const ByteMap& read_as) {
    std::array<bool, 256> in_anchor{};
    for (const std::string& anchor : anchors) {
        for (char c : anchor)
            in_anchor[static_cast<unsigned char>(c)] = true;
        f.shortest = f.shortest == 0 ? anchor.size() : std::min(f.shortest, anchor.size());
    }
    std::array<std::uint16_t, 16> lows{};  // by high nibble, its bytes' low nibbles
    for (std::size_t byte = 0; byte < 256; ++byte) {
        if (in_anchor[read_as[byte]])
            lows[byte >> 4] |= static_cast<std::uint16_t>(1u << (byte & 15));
    }
    constexpr std::size_t BITS = 8;
    std::array<std::uint16_t, BITS> bit_lows{};
    std::size_t bits = 0;
    for (std::size_t high = 0; high < 16; ++high) {
        if (lows[high] == 0) continue;
        std::size_t bit = 0;
        while (bit < bits && bit_lows[bit] != lows[high])
            ++bit;
        if (bit == bits) bit = bits < BITS ? bits++ : BITS - 1;
        bit_lows[bit] |= lows[high];
        f.high_nibbles[high] |= static_cast<std::uint8_t>(1u << bit);
        for (std::size_t low = 0; low < 16; ++low) {
            if (lows[high] >> low & 1) f.low_nibbles[low] |= static_cast<std::uint8_t>(1u << bit);
        }
    }
}

// Each set's keywords that are no anchors, the ones found in fewest sample files first
// (without a sample, in the matcher's order, the longest first).
void order_the_rest(AnchorFilter& f, const KeywordMatcher& m, const SetAnchors& chosen,
                    const KeywordSample* sample) {
    for (std::size_t set = 0; set < chosen.size(); ++set) {
        f.rest_start.push_back(static_cast<std::uint16_t>(f.set_rest.size()));
        std::vector<std::uint16_t> rest;
        for (std::size_t k = m.set_start[set]; k < m.set_start[set + 1]; ++k) {
            std::uint16_t id = m.set_keywords[k];
            bool anchor =
                std::find(chosen[set].begin(), chosen[set].end(), id) != chosen[set].end();
            if (!anchor && std::find(rest.begin(), rest.end(), id) == rest.end())
                rest.push_back(id);
        }
        if (sample) {
            std::stable_sort(rest.begin(), rest.end(), [&](std::uint16_t x, std::uint16_t y) {
                return count_files(sample->holding[x]) < count_files(sample->holding[y]);
            });
        }
        f.set_rest.insert(f.set_rest.end(), rest.begin(), rest.end());
        for (std::uint16_t id : rest)
            f.rest_pivot.push_back(static_cast<std::uint16_t>(pivot_of(m.keywords[id])));
    }
    f.rest_start.push_back(static_cast<std::uint16_t>(f.set_rest.size()));
}

// The sets by their first anchor, so that a file's sets whose anchors all occur are
// found from the anchors that occur in it.
void index_first_anchors(AnchorFilter& f, std::size_t anchors) {
    std::vector<std::vector<std::uint16_t>> sets(anchors);
    for (std::size_t set = 0; set + 1 < f.set_start.size(); ++set) {
        if (f.set_start[set] < f.set_start[set + 1])
            sets[f.set_anchors[f.set_start[set]]].push_back(static_cast<std::uint16_t>(set));
    }
    for (const std::vector<std::uint16_t>& of_anchor : sets) {
        f.first_start.push_back(static_cast<std::uint16_t>(f.first_sets.size()));
        f.first_sets.insert(f.first_sets.end(), of_anchor.begin(), of_anchor.end());
    }
    f.first_start.push_back(static_cast<std::uint16_t>(f.first_sets.size()));
}

AnchorFilter build_filter(const KeywordMatcher& m, const SetAnchors& chosen,
                          const KeywordSample* sample) {
    AnchorFilter f;
    std::vector<std::string> anchors;
    std::vector<int> number(m.keywords.size(), -1);  // keyword number -> anchor number
    for (const std::vector<std::uint16_t>& set : chosen) {
        f.set_start.push_back(static_cast<std::uint16_t>(f.set_anchors.size()));
        for (std::uint16_t id : set) {
            if (number[id] < 0) {
                number[id] = static_cast<int>(anchors.size());
                anchors.push_back(m.keywords[id]);
            }
            f.set_anchors.push_back(static_cast<std::uint16_t>(number[id]));
        }
    }
    f.set_start.push_back(static_cast<std::uint16_t>(f.set_anchors.size()));
    for (std::size_t set = m.plain_sets; set + 1 < m.set_start.size(); ++set) {
        f.least_start.push_back(static_cast<std::uint16_t>(f.least_anchors.size()));
        for (std::size_t k = m.set_start[set]; k < m.set_start[set + 1]; ++k) {
            std::uint16_t id = m.set_keywords[k];
            if (number[id] < 0) {
                number[id] = static_cast<int>(anchors.size());
                anchors.push_back(m.keywords[id]);
            }
            f.least_anchors.push_back(static_cast<std::uint16_t>(number[id]));
        }
    }
    f.least_start.push_back(static_cast<std::uint16_t>(f.least_anchors.size()));
    index_first_anchors(f, anchors.size());
    const ByteMap& read_as = byte_map_of(m.reading);
    f.automaton = build_automaton(anchors, read_as);
    f.automaton.rarely_found = true;
    describe_anchor_bytes(f, anchors, read_as);
    order_the_rest(f, m, chosen, sample);
    return f;
}

#if defined(__x86_64__)

#define AVX2_TARGET __attribute__((target("avx2")))

const bool have_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// Which of the 64 bytes from `at` occur in anchors: bit i for byte i, found 32 at a
// time through the nibble tables.
AVX2_TARGET std::uint64_t anchor_byte_bits(const AnchorFilter& f, const std::uint8_t* at) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.low_nibbles.data())));
    const __m256i high = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.high_nibbles.data())));
    std::uint64_t bits = 0;
    for (int half = 0; half < 2; ++half) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 * half));
        __m256i l = _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble));
        __m256i h = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
        __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(l, h), _mm256_setzero_si256());
        bits |= static_cast<std::uint64_t>(~static_cast<std::uint32_t>(_mm256_movemask_epi8(none)))
                << (32 * half);
    }
    return bits;
}

#else

const bool have_avx2 = false;

std::uint64_t anchor_byte_bits(const AnchorFilter&, const std::uint8_t*) {
    return ~0ull;
}

#endif

// Anchors shorter than this are looked for in all of the bytes.
constexpr std::size_t MIN_SKIPPING_LENGTH = 3;
constexpr std::size_t CHUNK = 64;  // bytes whose anchor bytes one word of bits tells

// Bit i: the bits from i on, into `next`, are ones for at least `run` (up to 64) in a
// row. Runs of 2, 4, 8 ... come from two runs of half the length each, then the rest.
std::uint64_t run_beginnings(std::uint64_t bits, std::uint64_t next, std::size_t run) {
    // The 128 bits of both words, shifted down by k < 64 and ANDed in.
    auto keep_runs = [&bits, &next](std::size_t k) {
        bits &= bits >> k | next << (CHUNK - k);
        next &= next >> k;
    };
    std::size_t length = 1;
    for (; 2 * length <= run; length *= 2)
        keep_runs(length);
    if (length < run) keep_runs(run - length);
    return bits;
}

// Marks the anchors that occur in the bytes. An anchor's bytes all occur in anchors, so
// an occurrence begins a run of such bytes at least as long as the shortest anchor: the
// automaton walks only the places from such a beginning to as far as the longest anchor
// reaches, which in most binary files are few and in text are the whole of it.
bool find_anchors(const AnchorFilter& f, std::span<const std::byte> bytes, FoundFlags& found) {
    std::size_t run = std::min(f.shortest, CHUNK);
    if (!have_avx2 || run < MIN_SKIPPING_LENGTH) return find_keywords(f.automaton, bytes, found);
    std::fill_n(found.keyword.begin(), f.automaton.keyword_count, false);
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t reach = f.automaton.longest_keyword;
    // The bits of a chunk; past the end from a copy padded with NULs, which no keyword holds.
    auto bits_at = [&](std::size_t at) -> std::uint64_t {
        if (at >= n) return 0;
        if (at + CHUNK <= n) return anchor_byte_bits(f, b + at);
        std::uint8_t tail[CHUNK] = {};
        std::memcpy(tail, b + at, n - at);
        return anchor_byte_bits(f, tail);
    };
    bool any = false;
    std::size_t start = 0, end = 0;  // the place to walk, [start, end), empty at first
    auto walk_place = [&] {
        if (end > start)
            any = find_more_keywords(f.automaton, bytes.subspan(start, end - start), found) || any;
    };
    std::uint64_t bits = bits_at(0);
    for (std::size_t at = 0; at < n; at += CHUNK) {
        std::uint64_t next = bits_at(at + CHUNK);
        std::uint64_t begins = run_beginnings(bits, next, run);
        if (begins != 0) {
            std::size_t first = at + static_cast<std::size_t>(std::countr_zero(begins));
            std::size_t last = at + CHUNK - 1 - static_cast<std::size_t>(std::countl_zero(begins));
            if (first > end) {
                walk_place();
                start = first;
            }
            end = std::min(n, last + reach);
        }
        bits = next;
    }
    walk_place();
    return any;
}

void start_window(KeywordTest& t) {
    t.window_files = 0;
    t.window_bytes = 0;
    t.window_passed_bytes = 0;
}

void start_filtering(KeywordTest& t, const SetAnchors& chosen, const KeywordSample* sample) {
    t.filter = build_filter(*t.matcher, chosen, sample);
    t.phase = TestPhase::FILTERING;
    start_window(t);
}

// At the end of a sample: the prefilter is built when it would have passed on little
// enough of the sample's bytes.
void decide(KeywordTest& t) {
    // Text is walked only where runs of the anchors' bytes are long enough: anchors
    // without small letters (phone numbers, say) spare it nearly all of that, but only
    // when every set has them; else the longer anchors spare the binary files more.
    SetAnchors chosen;
    Files passed = choose_anchors(*t.matcher, t.sample, true, chosen);
    bool small_letters = false;
    for (const std::vector<std::uint16_t>& anchors : chosen) {
        for (std::uint16_t id : anchors)
            small_letters = small_letters || has_small_letters(t.matcher->keywords[id]);
    }
    if (small_letters) {
        chosen.clear();
        passed = choose_anchors(*t.matcher, t.sample, false, chosen);
    }
    std::uint64_t total = 0, passed_bytes = 0;
    for (std::size_t i = 0; i < t.sample.files; ++i) {
        total += t.sample.bytes[i];
        if (passed[i / 64] >> (i % 64) & 1) passed_bytes += t.sample.bytes[i];
    }
    if (within_share(passed_bytes, total)) {
        start_filtering(t, chosen, &t.sample);
    } else {
        t.phase = TestPhase::MATCHING;
        t.matching_left = MATCHING_BEFORE_SAMPLE;
    }
}

// Whether the set has anchors and all of them are in the bytes.
bool alive(const AnchorFilter& f, std::size_t set, const FoundFlags& found) {
    std::size_t k = f.set_start[set], end = f.set_start[set + 1];
    while (k < end && found.keyword[f.set_anchors[k]])
        ++k;
    return k == end && f.set_start[set] < end;
}

// Whether the keyword occurs in the text: each place of its pivot byte is compared.
bool occurs(std::string_view text, const std::string& keyword, std::size_t pivot) {
    if (text.size() < keyword.size()) return false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (const char* at = begin + pivot; at < end;) {
        const auto* hit = static_cast<const char*>(
            std::memchr(at, keyword[pivot], static_cast<std::size_t>(end - at)));
        if (!hit) return false;
        const char* start = hit - pivot;
        if (static_cast<std::size_t>(end - start) >= keyword.size() &&
            std::memcmp(start, keyword.data(), keyword.size()) == 0)
            return true;
        at = hit + 1;
    }
    return false;
}

bool holds_the_rest(const KeywordTest& t, std::size_t set, std::string_view text) {
    const AnchorFilter& f = t.filter;
    for (std::size_t k = f.rest_start[set]; k < f.rest_start[set + 1]; ++k) {
        if (!occurs(text, t.matcher->keywords[f.set_rest[k]], f.rest_pivot[k])) return false;
    }
    return true;
}

// A file that passes the prefilter: the first of the sets whose anchors all occur that
// holds its other keywords too. Those sets are reached from the anchors that occur, by
// the sets each one comes first in, rather than by trying all sets in a file where few
// anchors occur, and are then taken in configuration order. Where many sets pass, the
// matcher looks at them all in one walk instead; no other set can be complete.
int first_complete_passing_set(const KeywordTest& t, TestedFile& file, const FoundFlags& found,
                               bool& passed) {
    const AnchorFilter& f = t.filter;
    std::array<std::uint16_t, MAX_KEYWORD_SETS> passing_sets;
    std::size_t passing_count = 0;
    for (std::size_t a = 0; a + 1 < f.first_start.size(); ++a) {
        if (!found.keyword[a]) continue;
        for (std::size_t k = f.first_start[a]; k < f.first_start[a + 1]; ++k) {
            if (alive(f, f.first_sets[k], found)) passing_sets[passing_count++] = f.first_sets[k];
        }
    }
    std::sort(passing_sets.begin(), passing_sets.begin() + passing_count);
    std::size_t passing = 0;
    for (std::size_t i = 0; i < passing_count; ++i) {
        std::size_t set = passing_sets[i];
        passed = true;
        if (++passing > MAX_LOOKED_UP_SETS) return match_keyword_text(*t.matcher, file);
        std::span<const std::byte> bytes = text_of(file.text);
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (holds_the_rest(t, set, text)) return static_cast<int>(set);
    }
    return NO_MATCHING_SET;
}

// The first KEYWORDS_AT_LEAST set that the anchors found (and the patterns that occur)
// complete: all their keywords are anchors, so the count is exact.
int first_complete_at_least_set(const KeywordTest& t, const FoundFlags& found, TestedFile& file) {
    const AnchorFilter& f = t.filter;
    for (std::size_t a = 0; a + 1 < f.least_start.size(); ++a) {
        std::size_t count = 0;
        for (std::size_t k = f.least_start[a]; k < f.least_start[a + 1]; ++k)
            count += found.keyword[f.least_anchors[k]];
        if (at_least_set_complete(*t.matcher, a, count, file))
            return AT_LEAST_SET_BASE + static_cast<int>(a);
    }
    return NO_MATCHING_SET;
}

// At the end of each window: a prefilter that passes on too much goes until a new
// sample says it pays again.
void guard(KeywordTest& t, std::size_t bytes, bool passed) {
    ++t.window_files;
    t.window_bytes += bytes;
    if (passed) t.window_passed_bytes += bytes;
    if (t.window_files < GUARD_WINDOW) return;
    bool pays = within_share(t.window_passed_bytes, t.window_bytes);
    start_window(t);
    if (!pays) begin_sample(t);
}

}  // namespace

KeywordTest start_keyword_test(const KeywordMatcher& matcher, Prefilter mode,
                               std::size_t sample_files) {
    KeywordTest t;
    t.matcher = &matcher;
    t.mode = mode;
    t.sample_files = std::clamp<std::size_t>(sample_files, 1, SAMPLE_FILES);
    if (mode == Prefilter::ALWAYS) {
        start_filtering(t, longest_keywords(matcher), nullptr);
    } else if (mode == Prefilter::ADAPTIVE) {
        begin_sample(t);
    }
    return t;
}

int test_keyword_sets(KeywordTest& t, std::span<const std::byte> raw) {
    const KeywordMatcher& m = *t.matcher;
    if (raw.empty()) return NO_MATCHING_SET;
    TestedFile file =
        start_tested_file(m.patterns.size(), read_for_walk(m.reading, raw, t.walked, t.text));
    std::span<const std::byte> bytes = file.text.walked;
    // Sets of patterns alone have no anchors: the matcher looks at them.
    if (m.keywords.empty()) return match_keyword_text(m, file);
    FoundFlags found;
    switch (t.phase) {
        case TestPhase::FILTERING: {
            bool passed = false;
            bool any = find_anchors(t.filter, bytes, found);
            int set = any ? first_complete_passing_set(t, file, found, passed) : NO_MATCHING_SET;
            if (set == NO_MATCHING_SET && (any || m.needs_no_keyword))
                set = first_complete_at_least_set(t, found, file);
            if (t.mode == Prefilter::ADAPTIVE) guard(t, bytes.size(), passed);
            return set;
        }
        case TestPhase::SAMPLING: {
            bool any = find_keywords(m.automaton, bytes, found);
            record_sample(t.sample, found, any, bytes.size());
            int set =
                any || m.needs_no_keyword ? first_complete_set(m, found, file) : NO_MATCHING_SET;
            if (t.sample.files == t.sample_files) decide(t);
            return set;
        }
        case TestPhase::MATCHING:
            if (t.mode == Prefilter::ADAPTIVE && --t.matching_left == 0) begin_sample(t);
            return match_keyword_text(m, file);
    }
    return NO_MATCHING_SET;
}
