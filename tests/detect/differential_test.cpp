// The keyword automaton against the position-by-position test it replaces, on many
// random sets and buffers: alone, behind the prefilter, and as the scan uses it, where
// the prefilter goes on and off with what its samples show.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "detect/examination_limits.h"
#include "detect/keyword_match.h"
#include "detect/keyword_match_reference.h"
#include "detect/keyword_prefilter.h"
#include "detect/keyword_text.h"
#include "support/temp_dir.h"

namespace {

using Random = std::mt19937_64;

constexpr std::size_t KEYWORD_FILE_MAX = static_cast<std::size_t>(MAX_KEYWORD_SCAN_SIZE);

std::size_t pick(Random& random, std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// A small alphabet makes keywords share prefixes, overlap, stand inside one another and
// recur across sets; a blank, a tab and high bytes are keyword characters like any other.
const std::string KEYWORD_ALPHABET = std::string("abcAB \t") + "\x80\xE1\xFF";

std::string random_keyword(Random& random, std::size_t max_length,
                           const std::string& alphabet = KEYWORD_ALPHABET) {
    std::string k;
    std::size_t length = pick(random, 1, max_length);
    for (std::size_t i = 0; i < length; ++i)
        k += alphabet[pick(random, 0, alphabet.size() - 1)];
    return k;
}

// One KEYWORDS value of 5 to 10 keywords within the 128 characters of a set line. Now
// and then a keyword is taken from an earlier set, or is a piece of another keyword.
std::vector<std::string> random_set(Random& random,
                                    const std::vector<std::vector<std::string>>& earlier,
                                    const std::string& alphabet = KEYWORD_ALPHABET) {
    std::vector<std::string> set;
    std::size_t count = pick(random, MIN_SET_KEYWORDS, MAX_SET_KEYWORDS);
    std::size_t max_length = pick(random, 0, 3) == 0 ? pick(random, 1, 3) : pick(random, 4, 14);
    std::size_t line = 0;
    while (set.size() < count) {
        std::string k;
        std::size_t kind = pick(random, 0, 9);
        if (kind == 0 && !earlier.empty()) {
            const auto& other = earlier[pick(random, 0, earlier.size() - 1)];
            k = other[pick(random, 0, other.size() - 1)];
        } else if (kind == 1 && !set.empty()) {
            const std::string& whole = set[pick(random, 0, set.size() - 1)];
            std::size_t from = pick(random, 0, whole.size() - 1);
            k = whole.substr(from, pick(random, 1, whole.size() - from));
        } else if (kind == 2 && !set.empty()) {
            k = set.back();  // the same keyword twice in one set
        } else {
            k = random_keyword(random, max_length, alphabet);
        }
        // The reader skips blanks and tabs before the first keyword.
        if (set.empty()) k.erase(0, k.find_first_not_of(" \t"));
        if (k.empty() || line + k.size() + (set.empty() ? 0 : 1) > MAX_SET_LINE) continue;
        line += k.size() + (set.empty() ? 0 : 1);
        set.push_back(k);
    }
    return set;
}

void configure(const TempDir& dir, const std::vector<std::vector<std::string>>& sets) {
    std::string text;
    for (const auto& set : sets) {
        text += "KEYWORDS ";
        for (std::size_t i = 0; i < set.size(); ++i)
            text += (i ? "," : "") + set[i];
        text += "\r\n";
    }
    dir.write("sets.cfg", text);
    ASSERT_EQ(read_configuration(dir.file("sets.cfg")), 0);
    ASSERT_EQ(keyword_set_count, static_cast<int>(sets.size()));
}

// The first n bytes of the buffer, as the test sees them.
std::span<const std::byte> first(const std::string& buffer, std::size_t n) {
    return {reinterpret_cast<const std::byte*>(buffer.data()), n};
}

int plain_match(const std::string& buffer, std::size_t n) {
    return match_keyword_sets_plain(configured_keyword_sets(), first(buffer, n));
}

// The ways the scan's keyword test may run, over one matcher: each keeps its state from
// buffer to buffer, as over the files of a scan. The adaptive one takes samples of a few
// files, so that its prefilter goes on (and off again) within a test's buffers.
constexpr std::size_t SMALL_SAMPLE = 3;
struct KeywordTests {
    explicit KeywordTests(const KeywordMatcher& matcher)
        : tests{start_keyword_test(matcher, Prefilter::NEVER),
                start_keyword_test(matcher, Prefilter::ALWAYS),
                start_keyword_test(matcher, Prefilter::ADAPTIVE, SMALL_SAMPLE)} {}
    KeywordTest tests[3];
};
const char* const TEST_NAMES[] = {"the matcher alone", "behind the prefilter",
                                  "with the adaptive prefilter"};

// Bytes from the keyword alphabet, NULs and anything else, with whole sets (or all but
// one keyword of a set) planted unless `plant` is false, some of it straddling the end
// of the n bytes tested.
std::string random_buffer(Random& random, std::size_t n,
                          const std::vector<std::vector<std::string>>& sets, bool plant = true) {
    std::string b(n + pick(random, 0, 16), '\0');
    bool any_byte = pick(random, 0, 3) == 0;
    for (char& c : b) {
        std::size_t r = pick(random, 0, 15);
        c = any_byte ? static_cast<char>(pick(random, 0, 255))
            : r == 0 ? '\0'
                     : KEYWORD_ALPHABET[pick(random, 0, KEYWORD_ALPHABET.size() - 1)];
    }
    std::size_t plants = plant ? pick(random, 0, 2) : 0;
    for (std::size_t p = 0; p < plants && !b.empty(); ++p) {
        const auto& set = sets[pick(random, 0, sets.size() - 1)];
        std::size_t skip = pick(random, 0, 2) ? pick(random, 0, set.size() - 1) : set.size();
        for (std::size_t k = 0; k < set.size(); ++k) {
            if (k == skip || set[k].size() > b.size()) continue;
            b.replace(pick(random, 0, b.size() - set[k].size()), set[k].size(), set[k]);
        }
    }
    return b;
}

TEST(KeywordAutomaton, AgreesWithThePlainTestOnRandomSetsAndBuffers) {
    TempDir dir;
    Random random(20261222);
    // The plain test costs bytes times keywords; the budget keeps the test to seconds.
    constexpr double BUDGET = 6e8;
    double spent = 0;
    int cases = 0, matched = 0, adaptive_filtered = 0;
    for (int trial = 0; spent < BUDGET; ++trial) {
        std::size_t set_count =
            trial % 10 == 0 ? MAX_KEYWORD_SETS : pick(random, 1, trial % 3 ? 8 : 40);
        std::vector<std::vector<std::string>> sets;
        std::size_t keywords = 0;
        while (sets.size() < set_count) {
            sets.push_back(random_set(random, sets));
            keywords += sets.back().size();
        }
        configure(dir, sets);
        if (HasFatalFailure()) return;
        KeywordMatcher matcher = build_keyword_matcher(configured_keyword_sets());
        KeywordTests tests(matcher);
        for (int b = 0; b < 12; ++b) {
            std::size_t n = pick(random, 0, 5) == 0   ? pick(random, 0, 16)
                            : pick(random, 0, 3) == 0 ? KEYWORD_FILE_MAX
                                                      : pick(random, 0, KEYWORD_FILE_MAX);
            // A first sample without planted sets, now and then, lets the adaptive
            // prefilter go on with the anchors it learned from it.
            bool plant = trial % 2 == 0 || b >= static_cast<int>(SMALL_SAMPLE);
            std::string buffer = random_buffer(random, n, sets, plant);
            int plain = plain_match(buffer, n);
            ASSERT_EQ(match_keyword_sets(matcher, first(buffer, n)), plain)
                << "trial " << trial << ", " << sets.size() << " sets, n = " << n;
            adaptive_filtered += tests.tests[2].phase == TestPhase::FILTERING;
            for (std::size_t t = 0; t < std::size(tests.tests); ++t) {
                ASSERT_EQ(test_keyword_sets(tests.tests[t], first(buffer, n)), plain)
                    << TEST_NAMES[t] << ", trial " << trial << ", buffer " << b << ", n = " << n;
            }
            ++cases;
            matched += plain != NO_MATCHING_SET;
            spent += static_cast<double>(n + 1) * static_cast<double>(keywords);
        }
    }
    // Both outcomes must have been exercised, or the agreement shows little.
    std::printf("%d cases, %d matched, %d behind the adaptive prefilter\n", cases, matched,
                adaptive_filtered);
    EXPECT_GT(matched, cases / 10) << cases << " cases";
    EXPECT_LT(matched, cases - cases / 10) << cases << " cases";
    EXPECT_GT(adaptive_filtered, cases / 10) << cases << " cases";
    EXPECT_LT(adaptive_filtered, cases - cases / 10) << cases << " cases";
}

// The bytes are searched in four parts side by side, each walk starting the longest
// keyword's length before its part; a long keyword (up to the whole set line) makes
// that overlap largest. It is placed once in each buffer, ending just before, at and
// just after the first byte of a part, and anywhere else.
TEST(KeywordAutomaton, AgreesWithLongKeywordsAcrossThePartsOfTheBuffer) {
    TempDir dir;
    Random random(7);
    for (int trial = 0; trial < 20; ++trial) {
        std::string longest = "c" + std::string(pick(random, 20, 116), 'a') + "b";
        std::vector<std::vector<std::string>> sets = {{longest, "a", "b", "ab", "ba"},
                                                      {"aa", "ab", "a\tb", " ", "b"}};
        configure(dir, sets);
        if (HasFatalFailure()) return;
        KeywordMatcher matcher = build_keyword_matcher(configured_keyword_sets());
        KeywordTests tests(matcher);
        std::size_t l = longest.size();
        for (std::size_t n : {l - 1, l, 4 * l, 4 * l + 3, KEYWORD_FILE_MAX}) {
            std::vector<std::size_t> ends;  // the position of the keyword's last byte
            for (std::size_t part = 1; part < 4 && n >= 4 * l; ++part) {
                for (std::size_t end : {part * (n / 4) - 1, part * (n / 4), part * (n / 4) + 1}) {
                    ends.push_back(end);
                }
            }
            if (n >= l) ends.push_back(pick(random, l - 1, n - 1));
            for (std::size_t end : ends) {
                std::string buffer = random_buffer(random, n, sets);
                buffer.replace(end + 1 - l, l, longest);
                int plain = plain_match(buffer, n);
                EXPECT_EQ(match_keyword_sets(matcher, first(buffer, n)), plain)
                    << "trial " << trial << ", n = " << n << ", keyword ending at " << end;
                for (std::size_t t = 0; t < std::size(tests.tests); ++t) {
                    EXPECT_EQ(test_keyword_sets(tests.tests[t], first(buffer, n)), plain)
                        << TEST_NAMES[t] << ", trial " << trial << ", n = " << n
                        << ", keyword ending at " << end;
                }
            }
        }
    }
}

// The prefilter's short anchors are walked in blocks of parts side by side: one found
// wherever it ends, at the edges of the parts, of the blocks and of the bytes after the
// last block, in bytes that are all of the anchor's kind, so that they are walked whole.
TEST(KeywordAutomaton, FindsShortKeywordsEndingAtEveryPlace) {
    TempDir dir;
    const std::string others = "q1 q2 q3 q4 ";
    for (std::size_t length : {2, 5, 11, 17, 18}) {
        std::string keyword = "K" + std::string(length - 2, 'k') + "!";
        std::vector<std::vector<std::string>> sets = {{keyword, "q1", "q2", "q3", "q4"}};
        configure(dir, sets);
        if (HasFatalFailure()) return;
        KeywordMatcher matcher = build_keyword_matcher(configured_keyword_sets());
        for (std::size_t n : {600, 1100, 1600}) {
            for (std::size_t end = others.size() + length - 1; end < n; ++end) {
                std::string buffer = others + std::string(n - others.size(), 'k');
                buffer.replace(end + 1 - length, length, keyword);
                KeywordTests tests(matcher);
                std::string where = "keyword of " + std::to_string(length) + " ending at " +
                                    std::to_string(end) + " of " + std::to_string(n);
                ASSERT_EQ(match_keyword_sets(matcher, first(buffer, n)), 0) << where;
                for (std::size_t t = 0; t < std::size(tests.tests); ++t) {
                    ASSERT_EQ(test_keyword_sets(tests.tests[t], first(buffer, n)), 0)
                        << TEST_NAMES[t] << ", " << where;
                }
                ASSERT_EQ(match_keyword_sets(matcher, first(buffer, end)), NO_MATCHING_SET)
                    << where << ", the bytes cut before its last one";
            }
        }
    }
}

// The whole configuration against the plain reference: the KEYWORDS sets with
// KEYWORDS_AT_LEAST sets (patterns among their keywords), either form and either case
// rule, over text that is made into ANSI art: colour codes between letters, cursor
// moves, control strings, sequences broken or cut by the end, drawing characters,
// letters of either case, and SAUCE records with and without comments.
const std::string AT_LEAST_ALPHABET = std::string("abAB1:/. ") + "\x80\x87\x9A\x81";
// The KEYWORDS sets get code page 437's letters of both cases too, and bytes of more
// kinds (by their high nibble) than the prefilter's tables have bits for, once the
// drawing characters read as blanks count as well.
const std::string ANSI_KEYWORD_ALPHABET = std::string("abcAB \t") + "\x80\x87\x9A\x81\xA5\xE1\xFF";
// Bytes that the text form never gives: now and then one in a keyword, which the text
// form must then never find (and the bytes as they are may).
const std::string NEVER_IN_TEXT = "\xB3\xC4\xDB\x1b";
const char* const PATTERNS[] = {"{telnet~*.*}",
                                "{~b}",
                                "{a~#}",
                                "{#:#/#}",
                                "{*.*:#}",
                                "{a#}",
                                "{*b}",
                                " {#/#} ",
                                "{A*:}",
                                "{\x80#}",
                                "{ab~#}",
                                "{~bb.}",
                                "{*:/#}",
                                "{\x9A"
                                "b*}"};
const char* const ESCAPES[] = {"\x1b[0;1;31m",
                               "\x1b[m",
                               "\x1b[5C",
                               "\x1b[2;3H",
                               "\x1b[A",
                               "\x1b[?7h",
                               "\x1b[1 q",
                               "\x1b]0;t\x07",
                               "\x1b]x\x1b\\",
                               "\x1bPq\x1b\\",
                               "\x1b"
                               "8",
                               "\x1b"
                               "7",
                               "\x1b(B",
                               "\x1b",
                               "\x1b[",
                               "\x1b[12",
                               "\x1b(",
                               "\x1b]open",
                               "\x1b\x01",
                               "\x1b[u",
                               "\x1bM"};

struct Configuration {
    std::vector<std::vector<std::string>> sets;
    std::vector<std::string> at_least_lines;
    std::vector<std::vector<std::string>> at_least_keywords;
    std::vector<std::string> unless;  // KEYWORDS_UNLESS, one keyword a line
    bool text_form = false;
    bool fold_case = false;
};

std::vector<std::string> random_at_least_set(Random& random, std::string& line) {
    std::vector<std::string> keywords;
    std::size_t count = pick(random, MIN_AT_LEAST_KEYWORDS, 8);
    std::size_t needed = pick(random, MIN_AT_LEAST_KEYWORDS, count);
    line = std::to_string(needed) + " ";
    while (keywords.size() < count) {
        std::string k;
        if (pick(random, 0, 3) == 0) {
            k = PATTERNS[pick(random, 0, std::size(PATTERNS) - 1)];
        } else {
            std::size_t length = pick(random, 1, 5);
            for (std::size_t i = 0; i < length; ++i)
                k += AT_LEAST_ALPHABET[pick(random, 0, AT_LEAST_ALPHABET.size() - 1)];
        }
        if (keywords.empty()) k.erase(0, k.find_first_not_of(" \t"));
        if (k.empty()) continue;
        line += (keywords.empty() ? "" : ",") + k;
        keywords.push_back(k);
    }
    return keywords;
}

void write_configuration(const TempDir& dir, const Configuration& c) {
    std::string text;
    for (const auto& set : c.sets) {
        text += "KEYWORDS ";
        for (std::size_t i = 0; i < set.size(); ++i)
            text += (i ? "," : "") + set[i];
        text += "\r\n";
    }
    for (const std::string& line : c.at_least_lines)
        text += "KEYWORDS_AT_LEAST " + line + "\r\n";
    for (const std::string& k : c.unless)
        text += "KEYWORDS_UNLESS " + k + "\r\n";
    if (c.text_form) text += "KEYWORD_FORM text\r\n";
    if (c.fold_case) text += "KEYWORD_CASE ignore\r\n";
    dir.write("sets.cfg", text);
    ASSERT_EQ(read_configuration(dir.file("sets.cfg")), 0) << text;
    ASSERT_EQ(at_least_sets.size(), c.at_least_lines.size());
}

// A letter now and then in the other case, a code or a drawing character between
// letters.
std::string ansi_fied(Random& random, const std::string& text) {
    // The capital of each small letter that has one.
    std::array<char, 256> capital{};
    for (int b = 0; b < 256; ++b) {
        auto letter = fold_letter(static_cast<std::uint8_t>(b));
        if (letter != b) capital[letter] = static_cast<char>(b);
    }
    std::string out;
    std::size_t density = pick(random, 1, 6);
    for (char ch : text) {
        char other = capital[static_cast<unsigned char>(ch)];
        if (other != 0 && pick(random, 0, 4) == 0) ch = other;
        out += ch;
        if (pick(random, 0, density) == 0) out += ESCAPES[pick(random, 0, std::size(ESCAPES) - 1)];
        if (pick(random, 0, 20) == 0) out += static_cast<char>(pick(random, 0xB0, 0xDF));
    }
    return out;
}

std::string sauce_record(Random& random, const std::vector<std::string>& words) {
    auto field = [&](std::size_t size) {
        std::string f;
        while (f.size() < size && pick(random, 0, 3) != 0)
            f += words.empty() ? "x" : words[pick(random, 0, words.size() - 1)] + " ";
        f.resize(size, pick(random, 0, 1) ? ' ' : '\0');
        return f;
    };
    std::size_t lines = pick(random, 0, 2) == 0 ? pick(random, 1, 3) : 0;
    std::string comments;
    if (lines > 0 && pick(random, 0, 3) != 0) {
        comments = "COMNT";
        for (std::size_t k = 0; k < lines; ++k)
            comments += field(64);
    }
    std::string r =
        "SAUCE00" + field(35) + field(20) + field(20) + "20261224" + std::string(8, '\0');
    r.resize(104, '\0');
    r += static_cast<char>(lines);
    r.resize(128, '\0');
    return (pick(random, 0, 1) ? "\x1a" : "") + comments + r;
}

TEST(KeywordAutomaton, AgreesWithThePlainTestOnAnsiArtWithEveryKey) {
    TempDir dir;
    Random random(20261224);
    constexpr double BUDGET = 1e9;
    double spent = 0;
    int cases = 0, matched = 0, by_at_least = 0, kept_by_unless = 0;
    for (int trial = 0; spent < BUDGET; ++trial) {
        Configuration c;
        std::size_t plain_sets = pick(random, 0, trial % 4 ? 4 : 30);
        while (c.sets.size() < plain_sets)
            c.sets.push_back(random_set(random, c.sets, ANSI_KEYWORD_ALPHABET));
        for (auto& set : c.sets) {
            for (std::string& k : set) {
                if (pick(random, 0, 40) == 0)
                    k[pick(random, 0, k.size() - 1)] =
                        NEVER_IN_TEXT[pick(random, 0, NEVER_IN_TEXT.size() - 1)];
            }
        }
        std::size_t at_least = pick(random, plain_sets == 0 ? 1 : 0, 5);
        for (std::size_t i = 0; i < at_least; ++i) {
            std::string line;
            c.at_least_keywords.push_back(random_at_least_set(random, line));
            c.at_least_lines.push_back(line);
        }
        // Now and then a keyword that keeps a file from the at-least sets, of the letters
        // the buffers are made of, so that it is found as often as not.
        for (std::size_t i = pick(random, 0, 3) == 0 ? pick(random, 1, 2) : 0; i > 0; --i) {
            std::string k;
            for (std::size_t n = pick(random, 1, 3); n > 0; --n)
                k += AT_LEAST_ALPHABET[pick(random, 0, AT_LEAST_ALPHABET.size() - 1)];
            if (k.find_first_not_of(" ") != std::string::npos) c.unless.push_back(k);
        }
        c.text_form = pick(random, 0, 3) != 0;
        c.fold_case = pick(random, 0, 1) == 0;
        write_configuration(dir, c);
        if (HasFatalFailure()) return;
        KeywordConfiguration config = configured_keywords();
        KeywordMatcher matcher = build_keyword_matcher(config);
        KeywordTests tests(matcher);
        std::vector<std::vector<std::string>> plantable = c.sets;
        std::vector<std::string> words;
        for (const auto& keywords : c.at_least_keywords) {
            std::vector<std::string> literal;
            for (const std::string& k : keywords) {
                bool pattern = k.find('{') != std::string::npos;
                literal.push_back(pattern ? (pick(random, 0, 1) ? "21:4/105" : "bbs.ab1.a:2323")
                                          : k);
            }
            plantable.push_back(literal);
            words.insert(words.end(), literal.begin(), literal.end());
        }
        std::size_t keywords = 0;
        for (const auto& set : plantable)
            keywords += set.size();
        for (int b = 0; b < 10; ++b) {
            std::size_t n = pick(random, 0, 5) == 0 ? pick(random, 0, 40) : pick(random, 0, 2500);
            std::string raw = ansi_fied(random, random_buffer(random, n, plantable));
            if (pick(random, 0, 2) == 0) raw += sauce_record(random, words);
            if (pick(random, 0, 4) == 0) raw.resize(pick(random, 0, raw.size()));
            std::span<const std::byte> bytes = first(raw, raw.size());
            int plain = match_configured_plain(config, bytes);
            KeywordConfiguration without_unless = config;
            without_unless.unless = {};
            kept_by_unless += plain != match_configured_plain(without_unless, bytes);
            std::vector<std::byte> into;
            std::span<const std::byte> fast_text = read_as_text(matcher.reading, bytes, into);
            std::vector<std::byte> plain_text = read_as_text_plain(config, bytes);
            ASSERT_TRUE(std::equal(fast_text.begin(), fast_text.end(), plain_text.begin(),
                                   plain_text.end()))
                << "the text forms differ, trial " << trial << ", buffer " << b;
            // The keyword test's reading: the walked bytes, and their text made from them.
            std::vector<std::byte> walk_buffer, text_buffer;
            FileText file = read_for_walk(matcher.reading, bytes, walk_buffer, text_buffer);
            std::span<const std::byte> walked_text = text_of(file);
            ASSERT_TRUE(std::equal(walked_text.begin(), walked_text.end(), plain_text.begin(),
                                   plain_text.end()))
                << "the walked bytes' text differs, trial " << trial << ", buffer " << b;
            ASSERT_EQ(match_keyword_sets(matcher, bytes), plain)
                << "trial " << trial << ", buffer " << b << ", " << raw.size() << " bytes";
            for (std::size_t t = 0; t < std::size(tests.tests); ++t) {
                ASSERT_EQ(test_keyword_sets(tests.tests[t], bytes), plain)
                    << TEST_NAMES[t] << ", trial " << trial << ", buffer " << b;
            }
            ++cases;
            matched += plain != NO_MATCHING_SET;
            by_at_least += plain >= AT_LEAST_SET_BASE;
            spent += static_cast<double>(raw.size() + 1) * static_cast<double>(keywords + 1);
        }
    }
    std::printf(
        "%d cases, %d matched, %d by an at-least set, %d kept from one by KEYWORDS_UNLESS\n", cases,
        matched, by_at_least, kept_by_unless);
    EXPECT_GT(kept_by_unless, cases / 100) << cases << " cases";
    EXPECT_GT(matched, cases / 10) << cases << " cases";
    EXPECT_LT(matched, cases - cases / 10) << cases << " cases";
    EXPECT_GT(by_at_least, cases / 20) << cases << " cases";
}

}  // namespace
