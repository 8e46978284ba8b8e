#include "detect/keyword_match.h"

#include <algorithm>
#include <array>
#include <bit>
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

// At most 100 sets of 128 characters: the states fit 16 bits, which halves the table.
using State = std::uint16_t;
static_assert(MAX_KEYWORD_SETS * MAX_SET_LINE + 1 <= 0xFFFF, "states must fit 16 bits");

// Independent walks over parts of the bytes, interleaved: each step of one walk waits
// for its table lookup, so several walks keep the processor busy meanwhile.
constexpr std::size_t LANES = 4;

// An Aho-Corasick automaton over all distinct keywords, as a full transition table
// over byte classes (bytes that occur in no keyword share one class), so that a step is
// one table lookup. The table is stored class by class, and each byte's class comes
// already multiplied by the number of states, so a step is byte -> column, plus the
// state, -> next state. States are numbered breadth-first, so that the shallow states
// that most bytes lead to share a few cache lines; the states at which some keyword
// ends come last, so that one comparison tells whether a step found anything. Each
// state knows the longest keyword ending there and, through `next_output`, the next
// shorter keyword that also ends there.
struct KeywordAutomaton {
    bool ready = false;
    std::array<std::uint32_t, 256> column{};  // the byte's class times state_count
    std::size_t state_count = 1;
    State first_marking = 1;                    // states from here on end at least one keyword
    std::vector<State> transitions;             // column + state -> next state
    std::vector<std::uint16_t> output;          // keyword ending at the state, or NO_KEYWORD
    std::vector<State> next_output;             // state of the next shorter keyword, or 0
    std::vector<std::uint16_t> longest_ending;  // per marking state, from first_marking on
    std::vector<std::uint16_t> set_start;       // set s: set_keywords[set_start[s] .. [s+1])
    std::vector<std::uint16_t> set_keywords;    // keyword ids, set after set, longest first
    // The sets whose first keyword (in set_keywords) is keyword k:
    // led_sets[lead_start[k] .. lead_start[k + 1]).
    std::vector<std::uint16_t> lead_start;
    std::vector<std::uint8_t> led_sets;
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

// Byte classes in the trie's own numbering, before the final layout.
struct Classes {
    std::array<std::uint8_t, 256> of{};
    int count = 1;
};

Classes assign_byte_classes() {
    Classes classes;
    for (int s = 0; s < keyword_set_count; ++s) {
        for (const char* const* k = keyword_sets[s].keywords; *k; ++k) {
            for (const char* p = *k; *p != '\0'; ++p) {
                std::uint8_t c = static_cast<std::uint8_t>(*p);
                if (classes.of[c] == 0) classes.of[c] = static_cast<std::uint8_t>(classes.count++);
            }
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
void lay_out(KeywordAutomaton& a, const Trie& trie, const Classes& classes, const Dfa& d) {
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
        a.column[byte] = static_cast<std::uint32_t>(classes.of[byte] * states);
    }
    a.transitions.assign(states * width, 0);
    a.output.assign(states, NO_KEYWORD);
    a.next_output.assign(states, 0);
    for (std::size_t old = 0; old < states; ++old) {
        State s = number[old];
        a.output[s] = trie.output[old];
        a.next_output[s] = number[d.next_output[old]];
        for (std::size_t k = 0; k < width; ++k) {
            a.transitions[k * states + s] = number[d.delta[old * width + k]];
        }
    }
    for (std::size_t s = a.first_marking; s < states; ++s) {
        a.longest_ending.push_back(a.output[s] != NO_KEYWORD ? a.output[s]
                                                             : a.output[a.next_output[s]]);
    }
}

// The keywords found so far, and the sets whose first keyword is among them: only
// those can be complete. Not of a character type, so that marking a keyword cannot
// alias the table.
struct FoundFlags {
    std::array<bool, MAX_KEYWORDS> keyword;
    std::array<std::uint64_t, (MAX_KEYWORD_SETS + 63) / 64> candidate_sets;
};

// Every keyword ending at the state is marked; once a keyword is marked, so are all
// the shorter ones that end with it, so the walk stops at the first marked one.
void mark_keywords(const KeywordAutomaton& a, State state, FoundFlags& found) {
    for (State s = a.output[state] != NO_KEYWORD ? state : a.next_output[state];
         s != 0 && !found.keyword[a.output[s]]; s = a.next_output[s]) {
        std::uint16_t k = a.output[s];
        found.keyword[k] = true;
        for (std::size_t i = a.lead_start[k]; i < a.lead_start[k + 1u]; ++i) {
            found.candidate_sets[a.led_sets[i] / 64] |= std::uint64_t{1} << (a.led_sets[i] % 64);
        }
    }
}

// Whether every keyword of the set was found.
bool set_complete(const KeywordAutomaton& a, std::size_t set, const FoundFlags& found) {
    for (std::size_t k = a.set_start[set]; k < a.set_start[set + 1]; ++k) {
        if (!found.keyword[a.set_keywords[k]]) return false;
    }
    return true;
}

// What a step needs, held where the compiler can keep it in registers.
struct Walker {
    const KeywordAutomaton& a;
    const State* table;
    const std::uint32_t* column;
    State first_marking;
    FoundFlags& found;

    // One step; a state from first_marking on ends at least one keyword. When the
    // longest of them was found before, so were the others.
    State step(State state, std::uint8_t byte) const {
        State next = table[column[byte] + state];
        if (next >= first_marking) [[unlikely]] {
            if (!found.keyword[a.longest_ending[next - first_marking]])
                mark_keywords(a, next, found);
        }
        return next;
    }
};

// A walk from the start state at `from` finds every keyword that begins there or later,
// so bytes [from, to) are searched completely. Each further walk starts the length of
// the longest keyword less one before its part, so that a keyword ending in its part is
// found whole; keywords it finds before its part are real occurrences too.
void walk(const KeywordAutomaton& a, const std::uint8_t* bytes, std::size_t n, FoundFlags& found) {
    const Walker w{a, a.transitions.data(), a.column.data(), a.first_marking, found};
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

// A test that rules out most files before the automaton runs. A set can be complete
// only if its long keywords, its sentinels, all occur; and a sentinel at least
// SENTINEL_LENGTH bytes long covers one of every `step` consecutive positions with a
// gram of its first `step` grams (a gram is 4 bytes). So only every step-th position of
// the bytes is looked at, through a bitmap of the hashed grams that fits the first-level
// cache, and only a position whose gram is a sentinel's is compared with the sentinels
// there. The set's own test stays with the automaton: the filter only tells when no set
// can be complete, which it tells quickly for most files that are not text.
constexpr std::size_t GRAM = 4;
constexpr std::size_t SENTINEL_LENGTH = 8;
constexpr std::size_t SET_SENTINELS = 3;
// The filter gives up when more than one position in DENSE_GRAMS has a sentinel's
// gram, after the first DENSE_GRAMS_ALLOWED of them.
constexpr std::size_t DENSE_GRAMS = 32;
constexpr std::size_t DENSE_GRAMS_ALLOWED = 1;
constexpr int GRAM_BITS = 16;    // the bitmap: 8 KiB
constexpr int BUCKET_BITS = 12;  // the sentinels' grams, sorted into buckets by hash

struct SentinelGram {
    std::uint32_t bytes;  // the gram as loaded from memory
    std::uint32_t head;   // the keyword's first and last GRAM bytes, compared before
    std::uint32_t tail;   // the rest
    std::uint16_t keyword;
    std::uint8_t offset;  // where the gram stands in the keyword
    std::uint8_t length;  // the keyword's
};

struct SentinelFilter {
    // Off when some set has no keyword of GRAM bytes: then any file may hold that set.
    bool usable = false;
    std::size_t step = 1;
    std::array<std::uint64_t, (std::size_t{1} << GRAM_BITS) / 64> gram_bits{};
    std::vector<std::uint16_t> bucket_start;  // grams of bucket b: [bucket_start[b], [b + 1])
    std::vector<SentinelGram> grams;
    std::vector<const char*> keyword_text;  // per keyword id
    // The sets a sentinel belongs to: sentinel_sets[sets_start[k] .. sets_start[k + 1]),
    // and how many distinct sentinels each set has.
    std::vector<std::uint16_t> sets_start;
    std::vector<std::uint8_t> sentinel_sets;
    std::vector<std::uint8_t> sentinels_per_set;
};

SentinelFilter sentinel_filter;

std::uint32_t load_gram(const std::uint8_t* p) {
    std::uint32_t gram;
    std::memcpy(&gram, p, GRAM);
    return gram;
}

// One multiplication spreads a gram over the high bits; the bitmap and the buckets
// take those.
std::uint32_t gram_hash(std::uint32_t gram) {
    return gram * 0x9E3779B1u;
}

struct SentinelsFound {
    std::array<bool, MAX_KEYWORDS> keyword;
    std::array<std::uint8_t, MAX_KEYWORD_SETS> per_set;
};

// Compares the sentinels whose gram stands at position p; true once every sentinel of
// some set was found.
bool note_sentinels(const SentinelFilter& f, const std::uint8_t* bytes, std::size_t n,
                    std::size_t p, std::uint32_t gram, SentinelsFound& found) {
    std::size_t bucket = gram_hash(gram) >> (32 - BUCKET_BITS);
    for (std::size_t g = f.bucket_start[bucket]; g < f.bucket_start[bucket + 1]; ++g) {
        const SentinelGram& s = f.grams[g];
        if (s.bytes != gram || found.keyword[s.keyword] || s.offset > p) continue;
        std::size_t start = p - s.offset;
        if (s.length > n - start || load_gram(bytes + start) != s.head ||
            load_gram(bytes + start + s.length - GRAM) != s.tail)
            continue;
        // The head and the tail hold all of a keyword of up to two grams.
        if (s.length > 2 * GRAM &&
            std::memcmp(bytes + start + GRAM, f.keyword_text[s.keyword] + GRAM,
                        s.length - 2 * GRAM) != 0)
            continue;
        found.keyword[s.keyword] = true;
        for (std::size_t i = f.sets_start[s.keyword]; i < f.sets_start[s.keyword + 1u]; ++i) {
            std::uint8_t set = f.sentinel_sets[i];
            if (++found.per_set[set] == f.sentinels_per_set[set]) return true;
        }
    }
    return false;
}

// False when some sentinel of every set is missing from the n bytes. In text full of
// ad words, grams of sentinels turn up every few positions, and comparing at each of
// them costs more than the automaton's walk; once they are that frequent the filter
// gives up and says true, and the automaton decides.
bool some_set_possible(const SentinelFilter& f, const std::uint8_t* bytes, std::size_t n) {
    SentinelsFound found;
    std::fill_n(found.keyword.begin(), f.keyword_text.size(), false);
    std::fill_n(found.per_set.begin(), f.sentinels_per_set.size(), 0);
    std::size_t looked_at = 0, grams_found = 0;
    for (std::size_t p = 0; p + GRAM <= n; p += f.step) {
        ++looked_at;
        std::uint32_t gram = load_gram(bytes + p);
        std::uint32_t bit = gram_hash(gram) >> (32 - GRAM_BITS);
        if (f.gram_bits[bit / 64] >> (bit % 64) & 1) [[unlikely]] {
            if (++grams_found * DENSE_GRAMS > looked_at + DENSE_GRAMS * DENSE_GRAMS_ALLOWED)
                return true;
            if (note_sentinels(f, bytes, n, p, gram, found)) return true;
        }
    }
    return false;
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
        while (keywords[count])
            ++count;
        for (std::size_t i = 0; i < n; ++i) {
            for (int j = 0; j < count; ++j) {
                if (!found[j] && keyword_occurs(keywords[j], bytes, n, i)) found[j] = true;
            }
        }
        bool all = count > 0;
        for (int j = 0; j < count; ++j)
            all = all && found[j];
        if (all) return set;
    }
    return NO_MATCHING_SET;
}

namespace {

// Which sets each keyword leads.
void list_led_sets(KeywordAutomaton& a) {
    std::vector<std::vector<std::uint8_t>> led(a.keyword_count);
    for (std::size_t set = 0; set + 1 < a.set_start.size(); ++set) {
        if (a.set_start[set] < a.set_start[set + 1]) {
            led[a.set_keywords[a.set_start[set]]].push_back(static_cast<std::uint8_t>(set));
        }
    }
    for (const auto& sets : led) {
        a.lead_start.push_back(static_cast<std::uint16_t>(a.led_sets.size()));
        a.led_sets.insert(a.led_sets.end(), sets.begin(), sets.end());
    }
    a.lead_start.push_back(static_cast<std::uint16_t>(a.led_sets.size()));
}

// How long a set's keywords must be for it to have SET_SENTINELS of them (or all it
// has): one common word rarely decides anything, three together mostly do.
std::size_t sentinel_length(const KeywordAutomaton& a, const std::vector<const char*>& text,
                            std::size_t set) {
    std::vector<std::size_t> lengths;
    for (std::size_t k = a.set_start[set]; k < a.set_start[set + 1]; ++k) {
        std::uint16_t id = a.set_keywords[k];
        if (std::find(a.set_keywords.begin() + a.set_start[set], a.set_keywords.begin() + k, id) ==
            a.set_keywords.begin() + k)
            lengths.push_back(std::strlen(text[id]));
    }
    if (lengths.empty()) return SENTINEL_LENGTH;  // an empty set is never complete
    std::sort(lengths.rbegin(), lengths.rend());
    return lengths[std::min(lengths.size(), SET_SENTINELS) - 1];
}

// The sentinels of each set are its keywords of at least `length` bytes: the longest
// length, up to SENTINEL_LENGTH, that gives every set enough of them.
SentinelFilter build_sentinel_filter(const KeywordAutomaton& a,
                                     const std::vector<const char*>& text) {
    SentinelFilter f;
    std::size_t set_count = a.set_start.size() - 1;
    std::size_t length = SENTINEL_LENGTH;
    for (std::size_t set = 0; set < set_count; ++set)
        length = std::min(length, sentinel_length(a, text, set));
    if (length < GRAM) return f;
    f.step = length - GRAM + 1;
    f.keyword_text = text;
    std::vector<std::uint8_t> lengths;
    for (const char* t : text)
        lengths.push_back(static_cast<std::uint8_t>(std::strlen(t)));

    std::vector<std::vector<std::uint8_t>> sets_of(text.size());
    f.sentinels_per_set.assign(set_count, 0);
    for (std::size_t set = 0; set < set_count; ++set) {
        for (std::size_t k = a.set_start[set]; k < a.set_start[set + 1]; ++k) {
            std::uint16_t id = a.set_keywords[k];
            if (lengths[id] < length) continue;
            if (!sets_of[id].empty() && sets_of[id].back() == set) continue;  // twice in a set
            sets_of[id].push_back(static_cast<std::uint8_t>(set));
            ++f.sentinels_per_set[set];
        }
    }
    for (std::size_t id = 0; id < text.size(); ++id) {
        f.sets_start.push_back(static_cast<std::uint16_t>(f.sentinel_sets.size()));
        f.sentinel_sets.insert(f.sentinel_sets.end(), sets_of[id].begin(), sets_of[id].end());
        if (sets_of[id].empty()) continue;
        // Grams at offsets 0 .. step - 1: whichever position an occurrence starts at,
        // one of them stands at a position the filter looks at.
        auto keyword = reinterpret_cast<const std::uint8_t*>(text[id]);
        for (std::size_t offset = 0; offset < f.step; ++offset) {
            f.grams.push_back({load_gram(keyword + offset), load_gram(keyword),
                               load_gram(keyword + lengths[id] - GRAM),
                               static_cast<std::uint16_t>(id), static_cast<std::uint8_t>(offset),
                               lengths[id]});
        }
    }
    f.sets_start.push_back(static_cast<std::uint16_t>(f.sentinel_sets.size()));

    auto bucket_of = [](const SentinelGram& g) { return gram_hash(g.bytes) >> (32 - BUCKET_BITS); };
    std::stable_sort(f.grams.begin(), f.grams.end(),
                     [&](const auto& x, const auto& y) { return bucket_of(x) < bucket_of(y); });
    f.bucket_start.assign((std::size_t{1} << BUCKET_BITS) + 1, 0);
    for (const SentinelGram& g : f.grams) {
        ++f.bucket_start[bucket_of(g) + 1];
        std::uint32_t bit = gram_hash(g.bytes) >> (32 - GRAM_BITS);
        f.gram_bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    for (std::size_t b = 1; b < f.bucket_start.size(); ++b)
        f.bucket_start[b] = static_cast<std::uint16_t>(f.bucket_start[b] + f.bucket_start[b - 1]);
    f.usable = true;
    return f;
}

}  // namespace

void prepare_keyword_matcher() {
    KeywordAutomaton a;
    Trie trie;
    std::vector<const char*> text;  // per keyword id
    for (int s = 0; s < keyword_set_count; ++s) {
        a.set_start.push_back(static_cast<std::uint16_t>(a.set_keywords.size()));
        std::vector<std::pair<std::size_t, std::uint16_t>> by_length;
        for (const char* const* k = keyword_sets[s].keywords; *k; ++k) {
            std::uint16_t id =
                insert_keyword(trie, *k, static_cast<std::uint16_t>(a.keyword_count));
            if (id == a.keyword_count) {
                ++a.keyword_count;
                text.push_back(*k);
            }
            by_length.emplace_back(std::strlen(*k), id);
            a.longest_keyword = std::max(a.longest_keyword, std::strlen(*k));
        }
        // A set is looked at until its first missing keyword, and a long keyword is
        // the one most likely missing; the order does not change the result.
        std::stable_sort(by_length.begin(), by_length.end(),
                         [](const auto& x, const auto& y) { return x.first > y.first; });
        for (const auto& [length, id] : by_length)
            a.set_keywords.push_back(id);
    }
    a.set_start.push_back(static_cast<std::uint16_t>(a.set_keywords.size()));
    list_led_sets(a);
    Classes classes = assign_byte_classes();
    lay_out(a, trie, classes, build_dfa(trie, classes));
    sentinel_filter = build_sentinel_filter(a, text);
    a.ready = true;
    automaton = std::move(a);
}

int match_keyword_sets(const std::byte* bytes, std::size_t n) {
    if (!automaton.ready) prepare_keyword_matcher();
    const KeywordAutomaton& a = automaton;
    if (a.keyword_count == 0 || n == 0) return NO_MATCHING_SET;
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes);
    if (sentinel_filter.usable && !some_set_possible(sentinel_filter, b, n)) return NO_MATCHING_SET;
    FoundFlags found;
    std::fill_n(found.keyword.begin(), a.keyword_count, false);
    found.candidate_sets.fill(0);
    walk(a, b, n, found);
    for (std::size_t word = 0; word < found.candidate_sets.size(); ++word) {
        for (std::uint64_t bits = found.candidate_sets[word]; bits != 0; bits &= bits - 1) {
            std::size_t set = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            if (set_complete(a, set, found)) return static_cast<int>(set);
        }
    }
    return NO_MATCHING_SET;
}
