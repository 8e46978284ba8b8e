// The keyword automaton against the plain test, on any keyword sets and any bytes: the
// two must always name the same first matching set, the automaton alone and behind the
// prefilter, with anchors chosen without a sample and from a sample of the bytes
// themselves. The input holds the sets up to its first NUL (one set a line, its keywords
// separated by commas, as in the configuration) and the bytes to search after it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "detect/keyword_match.h"
#include "detect/keyword_match_reference.h"
#include "detect/keyword_prefilter.h"
#include "fuzz_support.h"

namespace {

// The scan searches at most one read of a file of at most 3,072 bytes.
constexpr std::size_t MAX_SEARCHED = 4096;

// Storage the keyword pointers point into, kept apart for each input.
std::vector<std::string> keyword_store;

void enter_sets(std::string_view text) {
    keyword_set_count = 0;
    for (KeywordSet& set : keyword_sets)
        set = KeywordSet{};
    keyword_store.clear();
    keyword_store.reserve(MAX_KEYWORD_SETS * MAX_SET_KEYWORDS);
    std::size_t start = 0;
    while (start <= text.size() && keyword_set_count < MAX_KEYWORD_SETS) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line =
            text.substr(start, std::min<std::size_t>(end - start, MAX_SET_LINE));
        start = end + 1;
        int count = 0;
        KeywordSet& set = keyword_sets[keyword_set_count];
        std::size_t from = 0;
        while (from <= line.size() && count < MAX_SET_KEYWORDS) {
            std::size_t comma = line.find(',', from);
            if (comma == std::string_view::npos) comma = line.size();
            if (comma > from) {
                keyword_store.emplace_back(line.substr(from, comma - from));
                set.keywords[count++] = keyword_store.back().c_str();
            }
            from = comma + 1;
        }
        set.keywords[count] = nullptr;
        if (count > 0) ++keyword_set_count;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t nul = input.find('\0');
    std::string_view sets = input.substr(0, nul);
    std::string_view searched =
        nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    if (searched.size() > MAX_SEARCHED) searched = searched.substr(0, MAX_SEARCHED);
    enter_sets(sets);
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(searched.data()),
                                     searched.size());
    KeywordMatcher matcher = build_keyword_matcher(configured_keyword_sets());
    int plain = match_keyword_sets_plain(configured_keyword_sets(), bytes);
    KeywordTest filtered = start_keyword_test(matcher, Prefilter::ALWAYS);
    // A sample of one file, the bytes themselves, which the second test then filters
    // when it showed that the prefilter pays.
    KeywordTest adaptive = start_keyword_test(matcher, Prefilter::ADAPTIVE, 1);
    const struct {
        const char* what;
        int result;
    } results[] = {
        {"automaton", match_keyword_sets(matcher, bytes)},
        {"prefiltered test", test_keyword_sets(filtered, bytes)},
        {"adaptive test, sampling", test_keyword_sets(adaptive, bytes)},
        {"adaptive test, after its sample", test_keyword_sets(adaptive, bytes)},
    };
    for (const auto& r : results) {
        if (r.result != plain) {
            std::fprintf(stderr, "%s says %d, plain test %d\n", r.what, r.result, plain);
            std::abort();
        }
    }
    return 0;
}
