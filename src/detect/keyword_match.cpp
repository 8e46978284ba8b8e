#include "detect/keyword_match.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "config/configuration.h"

namespace {

constexpr int MAX_KEYWORDS = MAX_KEYWORD_SETS * MAX_SET_KEYWORDS;
constexpr std::uint16_t NO_KEYWORD = 0xFFFF;

// At most 100 sets of 128 characters: the states fit 15 bits, which leaves the top bit
// of a transition to say that a keyword ends at its target, so that a step over a byte
// that ends no keyword touches nothing but the table.
using State = std::uint16_t;
constexpr State OUTPUT_FLAG = 0x8000;
constexpr State STATE_MASK = 0x7FFF;
static_assert(MAX_KEYWORD_SETS * MAX_SET_LINE + 1 <= STATE_MASK, "states must fit 15 bits");

// Independent walks over parts of the bytes, interleaved: each step of one walk waits
// for its table lookup, so several walks keep the processor busy meanwhile.
constexpr std::size_t LANES = 4;

// An Aho-Corasick automaton over all distinct keywords, as a full transition table
// over byte classes (bytes that occur in no keyword share one class), so that a step is
// one table lookup. Rows are a power of two long, and states are numbered breadth-first,
// so that the shallow states that most bytes lead to share a few cache lines. Each
// state knows the longest keyword ending there and, through `next_output`, the next
// shorter keyword that also ends there.
struct KeywordAutomaton {
    bool ready = false;
    std::array<std::uint8_t, 256> byte_class{};
    int class_count = 1;
    int row_shift = 0;                  // a row holds 1 << row_shift entries
    std::vector<State> transitions;     // (state << row_shift) + class, maybe OUTPUT_FLAG
    std::vector<std::uint16_t> output;  // keyword ending at the state, or NO_KEYWORD
    std::vector<State> next_output;     // state of the next shorter keyword, or 0
    std::vector<std::uint16_t> set_start;     // set s: set_keywords[set_start[s] .. [s+1])
    std::vector<std::uint16_t> set_keywords;  // keyword ids, set after set
    std::size_t keyword_count = 0;
    std::size_t longest_keyword = 0;
};

KeywordAutomaton automaton;

struct Trie {
    std::vector<std::map<std::uint8_t, State>> children{1};
    std::vector<std::uint16_t> output{NO_KEYWORD};
};

std::uint16_t insert_keyword(Trie& trie, const char* keyword, std::uint16_t new_id) {
    State state = 0;
    for (const char* p = keyword; *p != '\0'; ++p) {
        std::uint8_t c = static_cast<std::uint8_t>(*p);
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
    if (trie.output[state] == NO_KEYWORD) trie.output[state] = new_id;
    return trie.output[state];
}

// Renumbers the trie's states in breadth-first order.
Trie breadth_first(const Trie& trie) {
    std::vector<State> order{0};
    std::vector<State> renumbered(trie.children.size(), 0);
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (auto [c, child] : trie.children[order[i]]) {
            renumbered[child] = static_cast<State>(order.size());
            order.push_back(child);
        }
    }
    Trie out;
    out.children.assign(order.size(), {});
    out.output.assign(order.size(), NO_KEYWORD);
    for (std::size_t i = 0; i < order.size(); ++i) {
        out.output[i] = trie.output[order[i]];
        for (auto [c, child] : trie.children[order[i]]) out.children[i][c] = renumbered[child];
    }
    return out;
}

void assign_byte_classes(KeywordAutomaton& a) {
    a.byte_class.fill(0);
    a.class_count = 1;
    for (int s = 0; s < keyword_set_count; ++s) {
        for (const char* const* k = keyword_sets[s].keywords; *k; ++k) {
            for (const char* p = *k; *p != '\0'; ++p) {
                std::uint8_t c = static_cast<std::uint8_t>(*p);
                if (a.byte_class[c] == 0) a.byte_class[c] = static_cast<std::uint8_t>(a.class_count++);
            }
        }
    }
    a.row_shift = 0;
    while ((1 << a.row_shift) < a.class_count) ++a.row_shift;
}

// Breadth-first over the trie: each state's missing transitions are those of its
// failure state, which is complete already because it is shallower.
void build_transitions(KeywordAutomaton& a, const Trie& trie) {
    std::size_t states = trie.children.size();
    int shift = a.row_shift;
    a.transitions.assign(states << shift, 0);
    a.output = trie.output;
    a.next_output.assign(states, 0);
    std::vector<State> failure(states, 0);
    std::deque<State> queue;
    for (auto [c, child] : trie.children[0]) {
        a.transitions[a.byte_class[c]] = child;
        queue.push_back(child);
    }
    while (!queue.empty()) {
        State state = queue.front();
        queue.pop_front();
        State fail = failure[state];
        for (int k = 0; k < a.class_count; ++k) {
            a.transitions[(state << shift) + k] = a.transitions[(fail << shift) + k];
        }
        a.next_output[state] = a.output[fail] != NO_KEYWORD ? fail : a.next_output[fail];
        for (auto [c, child] : trie.children[state]) {
            failure[child] = a.transitions[(fail << shift) + a.byte_class[c]];
            a.transitions[(state << shift) + a.byte_class[c]] = child;
            queue.push_back(child);
        }
    }
    for (State& t : a.transitions) {
        if (a.output[t] != NO_KEYWORD || a.next_output[t] != 0) t |= OUTPUT_FLAG;
    }
}

using FoundFlags = std::array<std::uint8_t, MAX_KEYWORDS>;

// Every keyword ending at the state is marked; once a keyword is marked, so are all
// the shorter ones that end with it, so the walk stops at the first marked one.
void mark_keywords(const KeywordAutomaton& a, State state, FoundFlags& found) {
    for (State s = a.output[state] != NO_KEYWORD ? state : a.next_output[state];
         s != 0 && !found[a.output[s]]; s = a.next_output[s]) {
        found[a.output[s]] = 1;
    }
}

// One step of a walk; the next state without its flag.
inline State step(const KeywordAutomaton& a, State state, std::uint8_t byte, FoundFlags& found) {
    State t = a.transitions[(static_cast<std::size_t>(state) << a.row_shift) + a.byte_class[byte]];
    State next = t & STATE_MASK;
    if (t & OUTPUT_FLAG) mark_keywords(a, next, found);
    return next;
}

// A walk from the start state at `from` finds every keyword that begins there or later,
// so bytes [from, to) are searched completely. Each further walk starts the length of
// the longest keyword less one before its part, so that a keyword ending in its part is
// found whole; keywords it finds before its part are real occurrences too.
void walk(const KeywordAutomaton& a, const std::uint8_t* bytes, std::size_t n, FoundFlags& found) {
    std::size_t overlap = a.longest_keyword - 1;
    std::size_t part = n / LANES;
    if (part <= overlap) {
        State state = 0;
        for (std::size_t i = 0; i < n; ++i) state = step(a, state, bytes[i], found);
        return;
    }
    std::size_t from[LANES], to[LANES];
    State state[LANES] = {};
    for (std::size_t lane = 0; lane < LANES; ++lane) {
        from[lane] = lane == 0 ? 0 : lane * part - overlap;
        to[lane] = lane + 1 == LANES ? n : (lane + 1) * part;
    }
    // Every walk is at least `part` long: they go side by side that far.
    for (std::size_t i = 0; i < part; ++i) {
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            state[lane] = step(a, state[lane], bytes[from[lane] + i], found);
        }
    }
    for (std::size_t lane = 0; lane < LANES; ++lane) {
        for (std::size_t i = from[lane] + part; i < to[lane]; ++i) {
            state[lane] = step(a, state[lane], bytes[i], found);
        }
    }
}

}  // namespace

bool keyword_occurs(const char* keyword, const std::byte* bytes, std::size_t n, std::size_t i) {
    std::size_t length = std::strlen(keyword);
    return length <= n - i && std::memcmp(keyword, bytes + i, length) == 0;
}

int match_keyword_sets_plain(const std::byte* bytes, std::size_t n) {
    for (int set = 0; set < keyword_set_count; ++set) {
        const char* const* keywords = keyword_sets[set].keywords;
        bool found[MAX_SET_KEYWORDS] = {};
        int count = 0;
        while (keywords[count]) ++count;
        for (std::size_t i = 0; i < n; ++i) {
            for (int j = 0; j < count; ++j) {
                if (!found[j] && keyword_occurs(keywords[j], bytes, n, i)) found[j] = true;
            }
        }
        bool all = count > 0;
        for (int j = 0; j < count; ++j) all = all && found[j];
        if (all) return set;
    }
    return NO_MATCHING_SET;
}

void prepare_keyword_matcher() {
    KeywordAutomaton a;
    Trie trie;
    for (int s = 0; s < keyword_set_count; ++s) {
        a.set_start.push_back(static_cast<std::uint16_t>(a.set_keywords.size()));
        for (const char* const* k = keyword_sets[s].keywords; *k; ++k) {
            std::uint16_t id =
                insert_keyword(trie, *k, static_cast<std::uint16_t>(a.keyword_count));
            if (id == a.keyword_count) ++a.keyword_count;
            a.set_keywords.push_back(id);
            a.longest_keyword = std::max(a.longest_keyword, std::strlen(*k));
        }
    }
    a.set_start.push_back(static_cast<std::uint16_t>(a.set_keywords.size()));
    assign_byte_classes(a);
    build_transitions(a, breadth_first(trie));
    a.ready = true;
    automaton = std::move(a);
}

int match_keyword_sets(const std::byte* bytes, std::size_t n) {
    if (!automaton.ready) prepare_keyword_matcher();
    const KeywordAutomaton& a = automaton;
    if (a.keyword_count == 0 || n == 0) return NO_MATCHING_SET;
    FoundFlags found;
    std::memset(found.data(), 0, a.keyword_count);
    walk(a, reinterpret_cast<const std::uint8_t*>(bytes), n, found);
    for (std::size_t set = 0; set + 1 < a.set_start.size(); ++set) {
        std::size_t first = a.set_start[set], end = a.set_start[set + 1];
        std::size_t k = first;
        while (k < end && found[a.set_keywords[k]]) ++k;
        if (k == end && end > first) return static_cast<int>(set);
    }
    return NO_MATCHING_SET;
}
