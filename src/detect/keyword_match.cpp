#include "detect/keyword_match.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/configuration.h"
#include "detect/keyword_pattern.h"

namespace {

using namespace keyword_automaton;

constexpr std::uint16_t NO_KEYWORD = 0xFFFF;

// Independent walks over parts of the bytes, interleaved: each step of one walk waits
// for its table lookup, so several walks keep the processor busy meanwhile.
constexpr std::size_t LANES = 4;

struct Trie {
    std::vector<std::map<std::uint8_t, State>> children{1};
    std::vector<std::uint16_t> output{NO_KEYWORD};
};

void insert_keyword(Trie& trie, const std::string& keyword, std::uint16_t id) {
    State state = 0;
    for (char ch : keyword) {
        std::uint8_t c = static_cast<std::uint8_t>(ch);
        auto it = trie.children[state].find(c);
        if (it == trie.children[state].end()) {
            trie.children.emplace_back();
            trie.output.push_back(NO_KEYWORD);
            State child = static_cast<State>(trie.children.size() - 1);
            trie.children[state][c] = child;
            state = child;
        } else {
            state = it->second;
        }
    }
    trie.output[state] = id;
}

// Byte classes in the trie's own numbering, before the final layout.
struct Classes {
    std::array<std::uint8_t, 256> of{};
    int count = 1;
};

Classes assign_byte_classes(const std::vector<std::string>& keywords) {
    Classes classes;
    for (const std::string& k : keywords) {
        for (char ch : k) {
            std::uint8_t c = static_cast<std::uint8_t>(ch);
            if (classes.of[c] == 0) classes.of[c] = static_cast<std::uint8_t>(classes.count++);
        }
    }
    return classes;
}

// The complete automaton in the trie's numbering, row by row.
struct Dfa {
    std::vector<State> delta;  // state * classes + class
    std::vector<State> next_output;
    std::vector<State> breadth_first;  // the states in the order they were completed
};

// Breadth-first over the trie: each state's missing transitions are those of its
// failure state, which is complete already because it is shallower.
Dfa build_dfa(const Trie& trie, const Classes& classes) {
    std::size_t states = trie.children.size();
    std::size_t width = static_cast<std::size_t>(classes.count);
    Dfa d;
    d.delta.assign(states * width, 0);
    d.next_output.assign(states, 0);
    d.breadth_first.push_back(0);
    std::vector<State> failure(states, 0);
    std::deque<State> queue;
    for (auto [c, child] : trie.children[0]) {
        d.delta[classes.of[c]] = child;
        queue.push_back(child);
    }
    while (!queue.empty()) {
        State state = queue.front();
        queue.pop_front();
        d.breadth_first.push_back(state);
        State fail = failure[state];
        std::copy_n(d.delta.begin() + fail * width, width, d.delta.begin() + state * width);
        d.next_output[state] = trie.output[fail] != NO_KEYWORD ? fail : d.next_output[fail];
        for (auto [c, child] : trie.children[state]) {
            failure[child] = d.delta[fail * width + classes.of[c]];
            d.delta[state * width + classes.of[c]] = child;
            queue.push_back(child);
        }
    }
    return d;
}

// Renumbers the states (breadth-first, those that end a keyword last) and lays the
// table out class by class.
void lay_out(Automaton& a, const Trie& trie, const Classes& classes, const Dfa& d,
             const ByteMap& read_as) {
    std::size_t states = trie.children.size();
    std::size_t width = static_cast<std::size_t>(classes.count);
    auto marking = [&](State s) { return trie.output[s] != NO_KEYWORD || d.next_output[s] != 0; };
    std::vector<State> order;
    for (State s : d.breadth_first) {
        if (!marking(s)) order.push_back(s);
    }
    a.first_marking = static_cast<State>(order.size());
    for (State s : d.breadth_first) {
        if (marking(s)) order.push_back(s);
    }
    std::vector<State> number(states, 0);
    for (std::size_t i = 0; i < states; ++i)
        number[order[i]] = static_cast<State>(i);

    a.state_count = states;
    for (int byte = 0; byte < 256; ++byte) {
        a.column[byte] = static_cast<std::uint32_t>(classes.of[read_as[byte]] * states);
    }
    a.transitions.assign(states * width, 0);
    for (std::size_t old = 0; old < states; ++old) {
        State s = number[old];
        for (std::size_t k = 0; k < width; ++k) {
            a.transitions[k * states + s] = number[d.delta[old * width + k]];
        }
    }
    // The keyword ending at a marking state, if any, then those of the chain of shorter
    // keywords that end there too.
    for (std::size_t s = a.first_marking; s < states; ++s) {
        std::vector<std::uint16_t> ending;
        State old = order[s];
        for (State t = trie.output[old] != NO_KEYWORD ? old : d.next_output[old]; t != 0;
             t = d.next_output[t])
            ending.push_back(trie.output[t]);
        Endings e{ending[0], ending.size() > 1 ? ending[1] : NO_SECOND, 0, 0};
        e.more_start = static_cast<std::uint16_t>(a.more_endings.size());
        if (ending.size() > 2)
            a.more_endings.insert(a.more_endings.end(), ending.begin() + 2, ending.end());
        e.more_end = static_cast<std::uint16_t>(a.more_endings.size());
        a.endings.push_back(e);
    }
}

// The states that end a keyword, as the walk reaches them, in the order it does. The
// walk only appends to this list: a store whose address depended on the state just
// loaded would hold up the following loads of the table until that address is known,
// which costs far more than the marking itself.
constexpr std::size_t NOTED_MAX = 512;
struct NotedStates {
    std::array<State, NOTED_MAX> state;
    std::size_t count = 0;
    bool marked = false;  // some were marked already, when the list was full
};

// Marks every keyword that ends at a noted state.
void mark_noted(const Automaton& a, NotedStates& noted, FoundFlags& found) {
    for (std::size_t i = 0; i < noted.count; ++i) {
        const Endings& e = a.endings[noted.state[i] - a.first_marking];
        found.keyword[e.first] = true;
        found.keyword[e.second] = true;
        for (std::size_t k = e.more_start; k < e.more_end; ++k)
            found.keyword[a.more_endings[k]] = true;
    }
    noted.marked = noted.marked || noted.count != 0;
    noted.count = 0;
}

// What a step needs, held where the compiler can keep it in registers.
struct Walker {
    const Automaton& a;
    const State* table;
    const std::uint32_t* column;
    State first_marking;
    NotedStates& noted;
    FoundFlags& found;

    // One step; a state from first_marking on ends at least one keyword.
    State step(State state, std::uint8_t byte) const {
        State next = table[column[byte] + state];
        if (next >= first_marking) [[unlikely]] {
            noted.state[noted.count] = next;
            if (++noted.count == NOTED_MAX) mark_noted(a, noted, found);
        }
        return next;
    }
};

// A walk from the start state at `from` finds every keyword that begins there or later,
// so bytes [from, to) are searched completely. Each further walk starts the length of
// the longest keyword less one before its part, so that a keyword ending in its part is
// found whole; keywords it finds before its part are real occurrences too.
void walk(const Automaton& a, const std::uint8_t* bytes, std::size_t n, NotedStates& noted,
          FoundFlags& found) {
    const Walker w{a, a.transitions.data(), a.column.data(), a.first_marking, noted, found};
    std::size_t overlap = a.longest_keyword - 1;
    std::size_t part = n / LANES;
    if (part <= overlap) {
        State state = 0;
        for (std::size_t i = 0; i < n; ++i)
            state = w.step(state, bytes[i]);
        return;
    }
    // The walks go side by side, each state in a register of its own: all four over
    // `part` bytes, then the last three over the overlap into the next part, then the
    // last one over the bytes that did not divide evenly.
    static_assert(LANES == 4);
    const std::uint8_t* b0 = bytes;
    const std::uint8_t* b1 = bytes + part - overlap;
    const std::uint8_t* b2 = bytes + 2 * part - overlap;
    const std::uint8_t* b3 = bytes + 3 * part - overlap;
    State s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t i = 0; i < part; ++i) {
        s0 = w.step(s0, b0[i]);
        s1 = w.step(s1, b1[i]);
        s2 = w.step(s2, b2[i]);
        s3 = w.step(s3, b3[i]);
    }
    for (std::size_t i = part; i < part + overlap; ++i) {
        s1 = w.step(s1, b1[i]);
        s2 = w.step(s2, b2[i]);
        s3 = w.step(s3, b3[i]);
    }
    for (std::size_t i = 4 * part; i < n; ++i)
        s3 = w.step(s3, bytes[i]);
}

// Eight walks side by side instead of four, for an automaton whose keywords are short
// and rarely found: the table's lines come from the second-level cache for many steps
// of a file, and eight walks keep more of those loads under way at once. Where
// keywords are found all over the bytes, as the matcher's are in text, the step's
// branch to note a find is mispredicted at each of them, and each time the work of
// eight walks under way is lost instead of four's: there four walks are faster. The
// walks go in blocks of eight parts of WIDE_PART bytes, so that one pointer with fixed
// displacements reaches all eight bytes and the eight states keep registers of their
// own. Each walk of a block starts the overlap before its part (the overlap is before
// the first block, so the first walk starts at the first byte); the bytes after the
// last whole block are walked as above, from the overlap before them.
constexpr std::size_t WIDE_LANES = 8;
constexpr std::size_t WIDE_PART = 64;
constexpr std::size_t WIDE_BLOCK = WIDE_LANES * WIDE_PART;

// With a longer overlap the walks of a block would spend too much of it again.
bool walks_wide(const Automaton& a, std::size_t n) {
    std::size_t overlap = a.longest_keyword - 1;
    return a.rarely_found && 4 * overlap <= WIDE_PART && n >= overlap + WIDE_BLOCK;
}

void walk_wide(const Automaton& a, const std::uint8_t* bytes, std::size_t n, NotedStates& noted,
               FoundFlags& found) {
    const Walker w{a, a.transitions.data(), a.column.data(), a.first_marking, noted, found};
    std::size_t overlap = a.longest_keyword - 1;
    std::size_t base = overlap;
    for (; base + WIDE_BLOCK <= n; base += WIDE_BLOCK) {
        State state[WIDE_LANES] = {};
        const std::uint8_t* at = bytes + base - overlap;
        for (std::size_t i = 0; i < overlap + WIDE_PART; ++i, ++at) {
#pragma GCC unroll 8
            for (std::size_t k = 0; k < WIDE_LANES; ++k)
                state[k] = w.step(state[k], at[k * WIDE_PART]);
        }
    }
    if (base < n) walk(a, bytes + base - overlap, n - base + overlap, noted, found);
}

// Whether every keyword of the set was found.
bool set_complete(const KeywordMatcher& m, std::size_t set, const FoundFlags& found) {
    for (std::size_t k = m.set_start[set]; k < m.set_start[set + 1]; ++k) {
        if (!found.keyword[m.set_keywords[k]]) return false;
    }
    return true;
}

}  // namespace

namespace keyword_automaton {

Automaton build_automaton(const std::vector<std::string>& keywords) {
    return build_automaton(keywords, byte_map_of(KeywordReading{}));
}

Automaton build_automaton(const std::vector<std::string>& keywords, const ByteMap& read_as) {
    Automaton a;
    Trie trie;
    for (std::size_t id = 0; id < keywords.size(); ++id) {
        insert_keyword(trie, keywords[id], static_cast<std::uint16_t>(id));
        a.longest_keyword = std::max(a.longest_keyword, keywords[id].size());
    }
    a.keyword_count = keywords.size();
    Classes classes = assign_byte_classes(keywords);
    lay_out(a, trie, classes, build_dfa(trie, classes), read_as);
    return a;
}

bool find_keywords(const Automaton& a, std::span<const std::byte> bytes, FoundFlags& found) {
    std::fill_n(found.keyword.begin(), a.keyword_count, false);
    return find_more_keywords(a, bytes, found);
}

bool find_more_keywords(const Automaton& a, std::span<const std::byte> bytes, FoundFlags& found) {
    if (a.keyword_count == 0 || bytes.empty()) return false;
    NotedStates noted;
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (walks_wide(a, bytes.size())) {
        walk_wide(a, b, bytes.size(), noted, found);
    } else {
        walk(a, b, bytes.size(), noted, found);
    }
    bool any = noted.count != 0 || noted.marked;
    mark_noted(a, noted, found);
    return any;
}

}  // namespace keyword_automaton

namespace {

// Numbers the keywords of one set (each distinct text once over all sets) and enters the
// set, longest keyword first: a set is looked at until its first missing keyword, and
// a long keyword is the one most likely missing; the order does not change the result.
struct MatcherBuilder {
    KeywordMatcher& m;
    std::unordered_map<std::string, std::uint16_t> numbers;
    std::unordered_map<std::string, std::uint16_t> pattern_numbers;

    void add_set(const std::vector<std::string>& set_keywords) {
        m.set_start.push_back(static_cast<std::uint16_t>(m.set_keywords.size()));
        std::vector<std::pair<std::size_t, std::uint16_t>> by_length;
        for (const std::string& k : set_keywords) {
            auto [at, added] =
                numbers.try_emplace(k, static_cast<std::uint16_t>(m.keywords.size()));
            if (added) m.keywords.push_back(k);
            by_length.emplace_back(k.size(), at->second);
        }
        std::stable_sort(by_length.begin(), by_length.end(),
                         [](const auto& x, const auto& y) { return x.first > y.first; });
        for (const auto& [length, id] : by_length)
            m.set_keywords.push_back(id);
    }

    std::string as_compared(std::string_view keyword) const {
        std::string k(keyword);
        if (m.reading.fold_case) {
            for (char& c : k)
                c = static_cast<char>(fold_letter(static_cast<std::uint8_t>(c)));
        }
        return k;
    }

    void add_plain_sets(std::span<const KeywordSet> sets) {
        for (const KeywordSet& set : sets) {
            std::vector<std::string> list;
            for (const char* const* k = set.keywords; *k; ++k)
                list.push_back(as_compared(*k));
            add_set(list);
        }
        m.plain_sets = sets.size();
    }

    void add_at_least_set(const AtLeastSet& set) {
        std::vector<std::string> list;
        for (const std::string& k : set.keywords) {
            if (is_pattern(k)) {
                std::string p = pattern_of(k, m.reading.fold_case);
                auto [at, added] =
                    pattern_numbers.try_emplace(p, static_cast<std::uint16_t>(m.patterns.size()));
                if (added) m.patterns.push_back(p);
                m.set_patterns.push_back(at->second);
            } else {
                list.push_back(as_compared(k));
            }
        }
        add_set(list);
        m.set_needed.push_back(static_cast<std::uint16_t>(set.needed));
        m.pattern_start.push_back(static_cast<std::uint16_t>(m.set_patterns.size()));
        std::size_t patterns = m.pattern_start.back() - m.pattern_start[m.pattern_start.size() - 2];
        m.needs_no_keyword = m.needs_no_keyword || patterns >= static_cast<std::size_t>(set.needed);
    }

    void finish() {
        m.set_start.push_back(static_cast<std::uint16_t>(m.set_keywords.size()));
        m.automaton = build_automaton(m.keywords, byte_map_of(m.reading));
    }
};

}  // namespace

KeywordMatcher build_keyword_matcher(std::span<const KeywordSet> sets) {
    KeywordMatcher m;
    MatcherBuilder b{m, {}, {}};
    b.add_plain_sets(sets);
    b.finish();
    return m;
}

KeywordMatcher build_keyword_matcher(const KeywordConfiguration& c) {
    KeywordMatcher m;
    m.reading = reading_of(c);
    MatcherBuilder b{m, {}, {}};
    b.add_plain_sets(c.sets);
    for (const AtLeastSet& set : c.at_least_sets)
        b.add_at_least_set(set);
    for (const std::string& k : c.unless)
        m.unless.push_back(b.as_compared(k));
    b.finish();
    return m;
}

int reported_set(const KeywordMatcher& m, std::size_t set) {
    if (set < m.plain_sets) return static_cast<int>(set);
    return AT_LEAST_SET_BASE + static_cast<int>(set - m.plain_sets);
}

namespace {

// Whether pattern p occurs in the file's text, looked for at the first asking only.
bool pattern_found(const KeywordMatcher& m, std::size_t p, TestedFile& file) {
    std::size_t word = p / 64;
    std::uint64_t bit = std::uint64_t{1} << (p % 64);
    if ((file.looked_for[word] & bit) == 0) {
        file.looked_for[word] |= bit;
        if (pattern_occurs(m.patterns[p], text_of(file.text))) file.found[word] |= bit;
    }
    return (file.found[word] & bit) != 0;
}

}  // namespace

bool at_least_set_complete(const KeywordMatcher& m, std::size_t a, std::size_t found,
                           TestedFile& file) {
    std::size_t needed = m.set_needed[a];
    std::size_t end = m.pattern_start[a + 1];
    // Each pattern is looked for only while the set may still be completed.
    for (std::size_t p = m.pattern_start[a]; found < needed; ++p) {
        if (found + (end - p) < needed) return false;
        found += pattern_found(m, m.set_patterns[p], file);
    }
    std::span<const std::byte> text = text_of(file.text);
    std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    for (const std::string& k : m.unless) {
        if (view.find(k) != std::string_view::npos) return false;
    }
    return true;
}

int first_complete_set(const KeywordMatcher& m, const FoundFlags& found, TestedFile& file) {
    // Each set is looked at from its longest keyword, which is the one most often missing.
    for (std::size_t set = 0; set < m.plain_sets; ++set) {
        bool has_keywords = m.set_start[set] < m.set_start[set + 1];
        if (has_keywords && set_complete(m, set, found)) return static_cast<int>(set);
    }
    for (std::size_t set = m.plain_sets; set + 1 < m.set_start.size(); ++set) {
        std::size_t count = 0;
        for (std::size_t k = m.set_start[set]; k < m.set_start[set + 1]; ++k)
            count += found.keyword[m.set_keywords[k]];
        if (at_least_set_complete(m, set - m.plain_sets, count, file)) return reported_set(m, set);
    }
    return NO_MATCHING_SET;
}

int match_keyword_text(const KeywordMatcher& m, TestedFile& file) {
    FoundFlags found;
    if (!find_keywords(m.automaton, file.text.walked, found) && !m.needs_no_keyword)
        return NO_MATCHING_SET;
    return first_complete_set(m, found, file);
}

int match_keyword_sets(const KeywordMatcher& m, std::span<const std::byte> bytes) {
    std::vector<std::byte> walked, text;
    TestedFile file =
        start_tested_file(m.patterns.size(), read_for_walk(m.reading, bytes, walked, text));
    return match_keyword_text(m, file);
}
