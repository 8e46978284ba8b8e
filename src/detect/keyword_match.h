// The keyword-set test: a file is an ad when every keyword of one configured set occurs
// in the bytes read from it, compared byte for byte. The first such set in configuration
// order is the one reported. The sets are compiled once into a matcher, a value that
// the scan builds and owns, so that the bytes are read in a single pass whatever the
// number of sets.
//
// A matcher built from the whole configuration also holds the KEYWORDS_AT_LEAST sets,
// after the KEYWORDS sets and tested after them (the first complete set still wins), and
// reads every file as the configuration says (detect/keyword_text.h): a caller gives it
// a file's raw bytes and gets the text form and the case rule without knowing of them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "detect/keyword_text.h"

inline constexpr int NO_MATCHING_SET = -1;

namespace keyword_automaton {

inline constexpr int MAX_KEYWORDS =
    MAX_KEYWORD_SETS * MAX_SET_KEYWORDS + MAX_AT_LEAST_SETS * MAX_AT_LEAST_KEYWORDS;

// At most 100 sets of 128 characters and 100 of 200: the states fit 16 bits, which
// halves the table.
using State = std::uint16_t;
static_assert(MAX_KEYWORD_SETS * MAX_SET_LINE + MAX_AT_LEAST_SETS * MAX_AT_LEAST_LINE + 1 <= 0xFFFF,
              "states must fit 16 bits");

// The keywords that end at a marking state. Nearly always one or two, so those two
// are marked without a loop; a missing second one is the spare flag NO_SECOND.
inline constexpr std::uint16_t NO_SECOND = MAX_KEYWORDS;
struct Endings {
    std::uint16_t first;
    std::uint16_t second;
    std::uint16_t more_start;  // the others: more_endings[more_start .. more_end)
    std::uint16_t more_end;
};

// An Aho-Corasick automaton over a list of distinct keywords, numbered by their place
// in the list, as a full transition table over byte classes (bytes that occur in no
// keyword share one class), so that a step is one table lookup. The table is stored
// class by class, and each byte's class comes already multiplied by the number of
// states, so a step is byte -> column, plus the state, -> next state. States are
// numbered breadth-first, so that the shallow states that most bytes lead to share a
// few cache lines; the states at which some keyword ends come last, so that one
// comparison tells whether a step found anything, and each of them has the list of the
// keywords that end there.
struct Automaton {
    std::array<std::uint32_t, 256> column{};  // the byte's class times state_count
    std::size_t state_count = 1;
    State first_marking = 1;         // states from here on end at least one keyword
    std::vector<State> transitions;  // column + state -> next state
    std::vector<Endings> endings;    // of state first_marking + m
    std::vector<std::uint16_t> more_endings;
    std::size_t keyword_count = 0;
    std::size_t longest_keyword = 0;
    bool rarely_found = false;  // its keywords, as the prefilter's anchors: walked wider
};

// The keywords are distinct and not empty; at most MAX_KEYWORDS of them. With a byte
// map, the automaton reads each byte as the map says: a byte's class is that of the
// byte it maps to, so the bytes of a case pair (or a drawing character and the blank)
// share one, and a keyword byte that no byte maps to is never found.
Automaton build_automaton(const std::vector<std::string>& keywords);
Automaton build_automaton(const std::vector<std::string>& keywords, const ByteMap& read_as);

// Which keywords were found, by number; the spare flag NO_SECOND is set freely.
struct FoundFlags {
    std::array<bool, MAX_KEYWORDS + 1> keyword;
};

// Marks in `found` each keyword of the automaton that occurs in the bytes, and clears
// the others; false when none occurs.
bool find_keywords(const Automaton& a, std::span<const std::byte> bytes, FoundFlags& found);
// The same, keeping what `found` holds already; false when no keyword occurs in these bytes.
bool find_more_keywords(const Automaton& a, std::span<const std::byte> bytes, FoundFlags& found);

}  // namespace keyword_automaton

// The automaton over every distinct keyword of the sets, and the sets as lists of the
// keywords' numbers: the KEYWORDS sets first, then the KEYWORDS_AT_LEAST sets. Keywords
// are kept as they are compared (in small letters when case is ignored).
struct KeywordMatcher {
    keyword_automaton::Automaton automaton;
    std::vector<std::string> keywords;        // the text of each keyword, by number
    std::vector<std::uint16_t> set_start;     // set s: set_keywords[set_start[s] .. [s+1])
    std::vector<std::uint16_t> set_keywords;  // keyword numbers, set after set, longest first
    std::size_t plain_sets = 0;               // sets from here on are KEYWORDS_AT_LEAST sets
    // At-least set a (set plain_sets + a) is complete with set_needed[a] of its keywords
    // and patterns; its patterns are set_patterns[pattern_start[a] .. [a+1]), numbers of
    // the distinct patterns (as pattern_of gives them) over all sets.
    std::vector<std::uint16_t> set_needed;
    std::vector<std::uint16_t> pattern_start{0};
    std::vector<std::uint16_t> set_patterns;
    std::vector<std::string> patterns;
    bool needs_no_keyword = false;  // some at-least set can be complete by patterns alone
    // KEYWORDS_UNLESS, as compared: a text in which one occurs completes no at-least set.
    std::vector<std::string> unless;
    KeywordReading reading;
};

inline constexpr std::size_t MAX_PATTERNS =
    static_cast<std::size_t>(MAX_AT_LEAST_SETS) * MAX_AT_LEAST_KEYWORDS;

// One file under the keyword test: its reading, and which of the matcher's patterns have
// been looked for in its text and which were found, so that a pattern that several sets
// hold is looked for once in a file.
struct TestedFile {
    static constexpr std::size_t WORDS = MAX_PATTERNS / 64 + 1;
    FileText text;
    std::array<std::uint64_t, WORDS> looked_for;  // the words of the matcher's patterns only
    std::array<std::uint64_t, WORDS> found;
};
inline TestedFile start_tested_file(std::size_t patterns, const FileText& text) {
    TestedFile f;
    f.text = text;
    std::size_t words = (patterns + 63) / 64;
    std::fill_n(f.looked_for.begin(), words, 0);
    std::fill_n(f.found.begin(), words, 0);
    return f;
}

// Compiles the sets, in configuration order, to read the bytes as they are.
KeywordMatcher build_keyword_matcher(std::span<const KeywordSet> sets);
// Compiles everything the configuration says of the keyword test.
KeywordMatcher build_keyword_matcher(const KeywordConfiguration& configuration);

// The number a set's detection is reported by, less one: its own index for the KEYWORDS
// sets, AT_LEAST_SET_BASE and up for the KEYWORDS_AT_LEAST sets.
int reported_set(const KeywordMatcher& matcher, std::size_t set);

// Whether at-least set `a`, of which `found` keyword entries were found, is complete:
// enough of them, or enough with the patterns that occur in the file's text, and none of the
// KEYWORDS_UNLESS keywords in the text (looked for only once the rest is complete).
bool at_least_set_complete(const KeywordMatcher& matcher, std::size_t a, std::size_t found,
                           TestedFile& file);

// The reported index of the first set that the keywords found (and the patterns that
// occur in the file's text) complete, or NO_MATCHING_SET.
int first_complete_set(const KeywordMatcher& matcher, const keyword_automaton::FoundFlags& found,
                       TestedFile& file);

// The reported index of the first set that the bytes complete, read as the matcher
// reads them, or NO_MATCHING_SET.
int match_keyword_sets(const KeywordMatcher& matcher, std::span<const std::byte> bytes);
// The same for a file already read so (read_for_walk with the matcher's reading).
int match_keyword_text(const KeywordMatcher& matcher, TestedFile& file);
