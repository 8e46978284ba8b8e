#include "detect/keyword_test.h"

#include <algorithm>
#include <bit>
#include <string>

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

// Each set's anchors, chosen one by one: the keyword found in the fewest of the sample
// files that hold the anchors chosen so far (the longer one of two such), until no
// sample file holds them all. Gives the sample files that the prefilter would pass on.
Files choose_anchors(const KeywordMatcher& m, const KeywordSample& s, SetAnchors& chosen) {
    Files passed{};
    Files sampled = first_files(s.files);
    for (std::size_t set = 0; set + 1 < m.set_start.size(); ++set) {
        std::vector<std::uint16_t> anchors;
        Files holding_all = sampled;
        std::size_t holding_count = s.files;
        while (anchors.size() < MAX_SET_ANCHORS && holding_count != 0) {
            std::size_t best = m.set_start[set + 1];
            Files best_files{};
            std::size_t best_count = holding_count + 1;
            // The set's keywords come longest first, so a tie keeps the longer one.
            for (std::size_t k = m.set_start[set]; k < m.set_start[set + 1]; ++k) {
                std::uint16_t id = m.set_keywords[k];
                if (std::find(anchors.begin(), anchors.end(), id) != anchors.end()) continue;
                Files files = both(holding_all, s.holding[id]);
                std::size_t c = count_files(files);
                if (c < best_count) {
                    best = k;
                    best_files = files;
                    best_count = c;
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
    for (std::size_t set = 0; set + 1 < m.set_start.size(); ++set) {
        std::vector<std::uint16_t> anchors;
        if (m.set_start[set] < m.set_start[set + 1])
            anchors.push_back(m.set_keywords[m.set_start[set]]);
        chosen.push_back(std::move(anchors));
    }
    return chosen;
}

AnchorFilter build_filter(const KeywordMatcher& m, const SetAnchors& chosen) {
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
    f.automaton = build_automaton(anchors);
    return f;
}

void start_window(KeywordTest& t) {
    t.window_files = 0;
    t.window_bytes = 0;
    t.window_passed_bytes = 0;
}

void start_filtering(KeywordTest& t, const SetAnchors& chosen) {
    t.filter = build_filter(*t.matcher, chosen);
    t.phase = TestPhase::FILTERING;
    start_window(t);
}

// At the end of a sample: the prefilter is built when it would have passed on little
// enough of the sample's bytes.
void decide(KeywordTest& t) {
    SetAnchors chosen;
    Files passed = choose_anchors(*t.matcher, t.sample, chosen);
    std::uint64_t total = 0, passed_bytes = 0;
    for (std::size_t i = 0; i < t.sample.files; ++i) {
        total += t.sample.bytes[i];
        if (passed[i / 64] >> (i % 64) & 1) passed_bytes += t.sample.bytes[i];
    }
    if (within_share(passed_bytes, total)) {
        start_filtering(t, chosen);
    } else {
        t.phase = TestPhase::MATCHING;
        t.matching_left = MATCHING_BEFORE_SAMPLE;
    }
}

// Whether some set has all its anchors in the bytes.
bool passes(const AnchorFilter& f, const FoundFlags& found) {
    for (std::size_t set = 0; set + 1 < f.set_start.size(); ++set) {
        std::size_t k = f.set_start[set], end = f.set_start[set + 1];
        while (k < end && found.keyword[f.set_anchors[k]])
            ++k;
        if (k == end && f.set_start[set] < end) return true;
    }
    return false;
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
        start_filtering(t, longest_keywords(matcher));
    } else if (mode == Prefilter::ADAPTIVE) {
        begin_sample(t);
    }
    return t;
}

int test_keyword_sets(KeywordTest& t, std::span<const std::byte> bytes) {
    const KeywordMatcher& m = *t.matcher;
    if (bytes.empty() || m.keywords.empty()) return NO_MATCHING_SET;
    FoundFlags found;
    switch (t.phase) {
        case TestPhase::FILTERING: {
            bool passed =
                find_keywords(t.filter.automaton, bytes, found) && passes(t.filter, found);
            if (t.mode == Prefilter::ADAPTIVE) guard(t, bytes.size(), passed);
            return passed ? match_keyword_sets(m, bytes) : NO_MATCHING_SET;
        }
        case TestPhase::SAMPLING: {
            bool any = find_keywords(m.automaton, bytes, found);
            record_sample(t.sample, found, any, bytes.size());
            int set = any ? first_complete_set(m, found) : NO_MATCHING_SET;
            if (t.sample.files == t.sample_files) decide(t);
            return set;
        }
        case TestPhase::MATCHING:
            if (t.mode == Prefilter::ADAPTIVE && --t.matching_left == 0) begin_sample(t);
            return match_keyword_sets(m, bytes);
    }
    return NO_MATCHING_SET;
}
