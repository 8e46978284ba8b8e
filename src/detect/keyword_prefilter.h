// The keyword test as the scan makes it on file after file: the matcher, and in front of
// it a prefilter that spares it most files. Each set gets one to three anchors, keywords
// of its own that are rarely found; a set whose anchors do not all occur cannot be
// complete, so a file that holds all the anchors of no set matches no set, exactly, and
// only the other files are given to the matcher. The anchors are chosen from what the
// matcher found in a sample of the first files, and a guard turns the prefilter off
// when too many files pass it for it to pay, until a new sample says it pays again. The
// answer is the matcher's either way: the first matching set in configuration order.
//
// A KeywordTest is the state of one examiner (its sample, its prefilter, its guard and
// the buffer of the text it reads), built over a matcher that many may share. It is
// given a file's raw bytes and reads them as the matcher says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "detect/keyword_match.h"

enum class Prefilter {
    ADAPTIVE,  // chosen from samples and guarded, as the scan uses it
    ALWAYS,    // on from the first file, with each set's longest keyword as its anchor
    NEVER,     // the matcher alone
};

inline constexpr std::size_t SAMPLE_FILES = 256;
// The guard looks at the prefilter's work in windows of this many files.
inline constexpr std::size_t GUARD_WINDOW = 256;

// The anchors: an automaton over them alone, each set's anchors by their numbers, and
// what the search for them skips by: the bytes that occur in some anchor, as tables of
// their low and high nibbles (a byte is one when the bits of its two nibbles meet), and
// the length of the shortest anchor. A set whose anchors all occur has its other
// keywords looked for one by one, the rarest first.
struct AnchorFilter {
    keyword_automaton::Automaton automaton;
    std::vector<std::uint16_t> set_start;  // set s: set_anchors[set_start[s] .. [s+1])
    std::vector<std::uint16_t> set_anchors;
    std::vector<std::uint16_t> first_start;  // anchor a: first_sets[first_start[a] .. [a+1])
    std::vector<std::uint16_t> first_sets;   // the sets whose first anchor it is, in order
    std::vector<std::uint16_t> rest_start;   // set s: set_rest[rest_start[s] .. [s+1])
    std::vector<std::uint16_t> set_rest;     // the matcher's keyword numbers
    std::vector<std::uint16_t> rest_pivot;   // of each, the place of its least common byte
    // The KEYWORDS_AT_LEAST sets have all their keywords as anchors, so that what the
    // anchors' walk found tells how many of them occur: set a's keyword entries are
    // the anchors least_anchors[least_start[a] .. [a+1]).
    std::vector<std::uint16_t> least_start;
    std::vector<std::uint16_t> least_anchors;
    std::array<std::uint8_t, 16> low_nibbles{};
    std::array<std::uint8_t, 16> high_nibbles{};
    std::size_t shortest = 0;
};

// Which keywords the matcher found in each file of a sample, one bit a file.
struct KeywordSample {
    static constexpr std::size_t WORDS = SAMPLE_FILES / 64;
    using Files = std::array<std::uint64_t, WORDS>;
    std::vector<Files> holding;  // by keyword number
    std::array<std::uint32_t, SAMPLE_FILES> bytes{};
    std::size_t files = 0;
};

enum class TestPhase { SAMPLING, FILTERING, MATCHING };

struct KeywordTest {
    const KeywordMatcher* matcher = nullptr;
    Prefilter mode = Prefilter::ADAPTIVE;
    std::size_t sample_files = SAMPLE_FILES;
    TestPhase phase = TestPhase::MATCHING;
    KeywordSample sample;
    AnchorFilter filter;
    std::size_t matching_left = 0;  // files of MATCHING before the next sample
    // The guard's window while filtering: files and bytes tested, and bytes passed on.
    std::size_t window_files = 0;
    std::uint64_t window_bytes = 0;
    std::uint64_t window_passed_bytes = 0;
    // The file as the matcher reads it, where that differs: the bytes walked, and the text.
    std::vector<std::byte> walked;
    std::vector<std::byte> text;
};

// `sample_files` (1 to SAMPLE_FILES) is the size of each sample; tests make it small.
KeywordTest start_keyword_test(const KeywordMatcher& matcher, Prefilter mode = Prefilter::ADAPTIVE,
                               std::size_t sample_files = SAMPLE_FILES);

// The reported index of the first set that the bytes complete, read as the matcher
// reads them, or NO_MATCHING_SET: always what match_keyword_sets gives.
int test_keyword_sets(KeywordTest& test, std::span<const std::byte> bytes);
