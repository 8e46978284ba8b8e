#include "detect/keyword_match.h"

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

// At most 100 sets of 128 characters: the states and keyword ids fit 16 bits, which
// halves the table.
using State = std::uint16_t;

// An Aho-Corasick automaton over all distinct keywords, as a full transition table
// over byte classes (bytes that occur in no keyword share one class), so that a step is
// one table lookup. Each state knows the longest keyword ending there and, through
// `next_output`, the next shorter keyword that also ends there.
struct KeywordAutomaton {
    bool ready = false;
    std::array<std::uint8_t, 256> byte_class{};
    int class_count = 1;
    std::vector<State> transitions;    // state * class_count + class
    std::vector<std::uint16_t> output;  // keyword ending at the state, or NO_KEYWORD
    std::vector<State> next_output;    // state of the next shorter keyword, or 0
    std::vector<std::vector<std::uint16_t>> set_keywords;  // per set, its keyword ids
    std::size_t keyword_count = 0;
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
}

// Breadth-first over the trie: each state's missing transitions are those of its
// failure state, which is complete already because it is shallower.
void build_transitions(KeywordAutomaton& a, const Trie& trie) {
    std::size_t states = trie.children.size();
    int classes = a.class_count;
    a.transitions.assign(states * classes, 0);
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
        for (int k = 0; k < classes; ++k) {
            a.transitions[state * classes + k] = a.transitions[fail * classes + k];
        }
        a.next_output[state] = a.output[fail] != NO_KEYWORD ? fail : a.next_output[fail];
        for (auto [c, child] : trie.children[state]) {
            failure[child] = a.transitions[fail * classes + a.byte_class[c]];
            a.transitions[state * classes + a.byte_class[c]] = child;
            queue.push_back(child);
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
    a.set_keywords.resize(static_cast<std::size_t>(keyword_set_count));
    for (int s = 0; s < keyword_set_count; ++s) {
        for (const char* const* k = keyword_sets[s].keywords; *k; ++k) {
            std::uint16_t id =
                insert_keyword(trie, *k, static_cast<std::uint16_t>(a.keyword_count));
            if (id == a.keyword_count) ++a.keyword_count;
            a.set_keywords[s].push_back(id);
        }
    }
    assign_byte_classes(a);
    build_transitions(a, trie);
    a.ready = true;
    automaton = std::move(a);
}

int match_keyword_sets(const std::byte* bytes, std::size_t n) {
    if (!automaton.ready) prepare_keyword_matcher();
    const KeywordAutomaton& a = automaton;
    if (a.set_keywords.empty() || n == 0) return NO_MATCHING_SET;
    std::array<bool, MAX_KEYWORDS> found{};
    State state = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = static_cast<std::uint8_t>(bytes[i]);
        state = a.transitions[state * a.class_count + a.byte_class[c]];
        // Every keyword ending here is marked; once a keyword is marked, so are all the
        // shorter ones that end with it, so the walk stops at the first marked one.
        for (State s = a.output[state] != NO_KEYWORD ? state : a.next_output[state];
             s != 0 && !found[a.output[s]]; s = a.next_output[s]) {
            found[a.output[s]] = true;
        }
    }
    for (std::size_t set = 0; set < a.set_keywords.size(); ++set) {
        bool all = true;
        for (std::uint16_t id : a.set_keywords[set]) all = all && found[id];
        if (all) return static_cast<int>(set);
    }
    return NO_MATCHING_SET;
}
