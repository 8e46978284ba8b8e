// The keyword automaton against the plain test, on any keyword sets and any bytes: the
// two must always name the same first matching set, the automaton alone and behind the
// prefilter, with anchors chosen without a sample and from a sample of the bytes
// themselves. The input holds the sets up to its first NUL (one set a line, its keywords
// separated by commas, as in the configuration) and the bytes to search after it.
//
// The keys that extend the test come from the same lines: a line "@K kw,kw,..." is a
// KEYWORDS_AT_LEAST set needing K (a digit) of its keywords, patterns in braces among
// them; a line "!T" reads the bytes in the text form, "!C" ignores case, "!Ukw" keeps a
// file in which kw occurs from the at-least sets (KEYWORDS_UNLESS). The text form
// of the fast path and of the reference must then be the same bytes too.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "detect/keyword_match.h"
#include "detect/keyword_match_reference.h"
#include "detect/keyword_pattern.h"
#include "detect/keyword_prefilter.h"
#include "detect/keyword_text.h"
#include "fuzz_support.h"

namespace {

// The scan searches at most one read of a file of at most 32,768 bytes; the fuzzer's
// inputs stay far shorter.
constexpr std::size_t MAX_SEARCHED = 8192;

// Storage the keyword pointers point into, kept apart for each input.
std::vector<std::string> keyword_store;
std::vector<std::string> unless_store;  // KEYWORDS_UNLESS

// An "@K" line as a KEYWORDS_AT_LEAST set, within that key's limits; false for a line
// that is none.
bool enter_at_least_set(std::string_view line) {
    if (line.size() < 2 || line[0] != '@' || line[1] < '2' || line[1] > '9') return false;
    AtLeastSet set;
    set.needed = line[1] - '0';
    std::string_view list = line.substr(std::min<std::size_t>(3, line.size()));
    list = list.substr(0, std::min<std::size_t>(list.size(), MAX_AT_LEAST_LINE));
    for (std::size_t from = 0; from < list.size();) {
        std::size_t comma = std::min(list.find(',', from), list.size());
        std::string k(list.substr(from, comma - from));
        from = comma + 1;
        // A brace begins a pattern only when it is a whole one, as the reader demands.
        std::size_t open = k.find_first_not_of(" \t");
        if (k.empty() || (open != std::string::npos && k[open] == '{' && !is_pattern(k)) ||
            (is_pattern(k) && pattern_of(k, false).find_first_of("{}") != std::string::npos))
            continue;
        if (set.keywords.size() < static_cast<std::size_t>(MAX_AT_LEAST_KEYWORDS))
            set.keywords.push_back(k);
    }
    if (set.keywords.size() < static_cast<std::size_t>(set.needed)) return true;
    if (at_least_sets.size() < static_cast<std::size_t>(MAX_AT_LEAST_SETS))
        at_least_sets.push_back(std::move(set));
    return true;
}

void enter_sets(std::string_view text, KeywordConfiguration& c) {
    keyword_set_count = 0;
    for (KeywordSet& set : keyword_sets)
        set = KeywordSet{};
    at_least_sets.clear();
    unless_store.clear();
    keyword_store.clear();
    keyword_store.reserve(MAX_KEYWORD_SETS * MAX_SET_KEYWORDS);
    std::size_t start = 0;
    while (start <= text.size() && keyword_set_count < MAX_KEYWORD_SETS) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line =
            text.substr(start, std::min<std::size_t>(end - start, MAX_SET_LINE));
        start = end + 1;
        if (line == "!T") c.form = KeywordForm::TEXT;
        if (line == "!C") c.letter_case = KeywordCase::IGNORE;
        if (line.starts_with("!U") && line.size() > 2 &&
            unless_store.size() < static_cast<std::size_t>(MAX_UNLESS_KEYWORDS)) {
            unless_store.emplace_back(line.substr(2));
            continue;
        }
        if (line == "!T" || line == "!C" || enter_at_least_set(line)) continue;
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
    KeywordConfiguration c;
    enter_sets(sets, c);
    c.sets = configured_keyword_sets();
    c.at_least_sets = at_least_sets;
    c.unless = unless_store;
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(searched.data()),
                                     searched.size());
    KeywordMatcher matcher = build_keyword_matcher(c);
    std::vector<std::byte> into;
    std::span<const std::byte> fast_text = read_as_text(matcher.reading, bytes, into);
    std::vector<std::byte> plain_text = read_as_text_plain(c, bytes);
    if (!std::equal(fast_text.begin(), fast_text.end(), plain_text.begin(), plain_text.end())) {
        std::fprintf(stderr, "the text forms differ\n");
        std::abort();
    }
    // The keyword test's own reading: the bytes the automata walk (through their byte
    // classes), and the text made from them for the keywords looked up one by one.
    std::vector<std::byte> walk_buffer, text_buffer;
    FileText file = read_for_walk(matcher.reading, bytes, walk_buffer, text_buffer);
    std::span<const std::byte> walked_text = text_of(file);
    if (!std::equal(walked_text.begin(), walked_text.end(), plain_text.begin(), plain_text.end())) {
        std::fprintf(stderr, "the text of the walked bytes differs\n");
        std::abort();
    }
    int plain = match_configured_plain(c, bytes);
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
    // Without the new keys the original plain test must agree as well.
    if (c.at_least_sets.empty() && reads_bytes_unchanged(matcher.reading) &&
        match_keyword_sets_plain(configured_keyword_sets(), bytes) != plain) {
        std::fprintf(stderr, "the two plain tests disagree\n");
        std::abort();
    }
    return 0;
}
