// The one examination, apart from any source: what it wants read of a candidate and
// what it finds, for every rule and their order (size limits, exclusion, allow list,
// fingerprint, keyword test) and for every way a read can end.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "detect/examination.h"
#include "fingerprint/crc32.h"
#include "support/scan_fixture.h"
#include "support/temp_dir.h"

namespace {

// A text of the size whose bytes hold no keyword.
std::string filler(std::size_t size, char seed) {
    // The remainder is taken before the seed is added, so the text starts with the seed itself and
    // repeats after 251 bytes. Neighbouring bytes lie 7 apart, except where the remainder or the
    // char wraps: seed 'r' (114) gives 114, 121, and so on.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

// Holds all five keywords of the set that SetUp configures, in 55 bytes. No record in the fixture
// has that size, so by itself this text can only be found by the keyword test.
const std::string KEYWORD_AD = "Call our BBS tonight!\r\nSysOp: Joe, Node 2, 2400 baud.\r\n";
// 5000 bytes is above the default keyword limit of 3072, so only a fingerprint can find it.
const std::string RECORDED = filler(5000, 'r');       // a record has it, above the limit
const std::string RECORDED_SMALL = "A known ad\r\n";  // a record has it, below the limit
// Recorded, allowed and full of keywords at once, so a clean verdict for it shows that the allow
// list overrides both ways of detection.
const std::string ALLOWED_AD = KEYWORD_AD + "(our own)";

// A view, not a copy: the string must outlive the span. That is why the texts given to whole() are
// named constants or locals rather than temporaries.
std::span<const std::byte> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// The update function yields the running value; the complement turns it into the finished CRC that
// records and candidates are compared by.
std::uint32_t crc_of(const std::string& text) {
    return ~crc32_update(CRC32_PRESET, bytes_of(text));
}

// Keeps only the CRC and size of each text, so temporaries may be passed in. The count is 16 bits
// wide, which bounds the list at 65535 files.
AdsTable table_of(const std::vector<std::string>& files) {
    AdsTable t;
    t.count = static_cast<std::uint16_t>(files.size());
    t.records = std::make_unique<AdRecord[]>(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        t.records[i] = {crc_of(files[i]), static_cast<std::uint32_t>(files[i].size())};
    return t;
}

// Runs the planning and judging steps without reading any candidate: a test states how the read
// ended and what it delivered. gtest builds a new fixture for each test, so rules changed in one
// do not reach the next.
class Examination_ : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("sets.cfg", "KEYWORDS BBS,SysOp,Node,baud,Call\r\n");
        // Has to come before configured_keyword_sets(), which takes no argument and relies on what
        // was read here. A failed assertion leaves SetUp, and gtest then skips the test body.
        ASSERT_EQ(read_configuration(dir_.file("sets.cfg")), 0);
        // The recorded sizes are 5000, 12, 56 and 64 bytes. The trailing space makes the third one
        // differ from KEYWORD_AD, which must stay unrecorded.
        build_fingerprint_index(table_of({RECORDED, RECORDED_SMALL, KEYWORD_AD + " ", ALLOWED_AD}),
                                rules_.records);
        build_fingerprint_index(table_of({ALLOWED_AD}), rules_.allowed.index);
        rules_.matcher = build_keyword_matcher(configured_keyword_sets());
        rules_.excluded = excluded_;
        // Needs the matcher, so it follows the line that builds it.
        keywords_ = start_keyword_test(rules_.matcher, Prefilter::NEVER);
        buffer_.resize(EXAMINATION_BUFFER_SIZE);
    }

    // Plans first, because the judgement takes the plan as input. The bytes are handed over even
    // if the plan did not want them, so each case has to supply what fits its candidate.
    Finding examine(const Candidate& c, const CandidateBytes& bytes) {
        Reading reading = plan_reading(rules_, c);
        return examine_candidate({&rules_, &keywords_, buffer_}, c, reading, bytes);
    }

    TempDir dir_;
    std::vector<std::string> excluded_ = {"FILE_ID.DIZ"};
    ExaminationRules rules_;
    KeywordTest keywords_;
    std::vector<std::byte> buffer_;
};

// Only the length of the text enters the candidate; its contents arrive separately, through
// whole().
Candidate file(const char* name, const std::string& bytes) {
    Candidate c;
    c.name = name;
    c.size = static_cast<std::int64_t>(bytes.size());
    return c;
}

CandidateBytes whole(const std::string& text) {
    CandidateBytes b;
    b.state = ReadState::WHOLE;
    b.bytes = bytes_of(text);
    b.crc = crc_of(text);
    return b;
}

// For reads that delivered nothing to judge: no bytes and no CRC are set, only how far the read
// came and whether the declared size can be relied on.
CandidateBytes read_state(ReadState state, std::uint64_t produced = 0, bool binds = false) {
    CandidateBytes b;
    b.state = state;
    b.produced = produced;
    b.size_binds = binds;
    return b;
}

// The defaults are checked too: a case that lists just a verdict also requires that no match kind
// is reported and that nothing came from the directory.
struct Expected {
    Verdict verdict;
    MatchKind kind = MATCH_NONE;
    bool from_directory = false;
};

TEST_F(Examination_, EveryRuleInItsOrder) {
    const std::string big = filler(40000, 'b');
    // 4000 bytes is above the keyword limit and equals no recorded size, so neither test applies.
    const std::string middling = filler(4000, 'm');
    const std::string plain = "Just a text file.\r\n";
    const std::string keyword_and_recorded = KEYWORD_AD + " ";
    Candidate undecoded_small = file("AD.NFO", KEYWORD_AD);
    undecoded_small.size_proven = false;
    Candidate undecoded_recorded = file("X.AD", RECORDED);
    undecoded_recorded.size_proven = false;
    // With the data undecodable, this listed CRC and the size of 5000 are all there is to match
    // against the records; the finding is then marked as coming from the directory.
    undecoded_recorded.listed_crc = crc_of(RECORDED);
    Candidate undecoded_middling = file("M.DOC", middling);
    undecoded_middling.size_proven = false;
    // The same undecodable file is skipped as too large if its size binds, but cannot be examined
    // if the size is a mere claim. The middling one likewise changes from clean to cannot be
    // examined.
    Candidate undecoded_big = file("B.BIN", big);
    undecoded_big.size_proven = false;
    Candidate declared_big = undecoded_big;
    Candidate other_name = file("FILEID~1.DIZ", KEYWORD_AD);
    // Lower case on purpose: the exclusion is listed as FILE_ID.DIZ, so this matches only if case
    // is ignored.
    other_name.other_name = "file_id.diz";

    // The order shows where two rules meet: exclusion stops the keyword test but not a
    // fingerprint, and a fingerprint wins over a keyword set. A partial read is unreadable when a
    // record has the size (5000), yet clean when only the keyword test was due (55).
    const struct {
        const char* name;
        Candidate candidate;
        CandidateBytes bytes;
        Expected expected;
    } cases[] = {
        {"larger than the check limit", file("BIG.BIN", big), {}, {Verdict::SKIPPED}},
        {"a declared size proven large by its data",
         declared_big,
         read_state(ReadState::PART, EXAMINATION_BUFFER_SIZE),
         {Verdict::SKIPPED}},
        {"no record of its size, above the keyword limit",
         file("M.DOC", middling),
         {},
         {Verdict::CLEAN}},
        {"the same, excluded", file("FILE_ID.DIZ", middling), {}, {Verdict::SKIPPED}},
        {"a recorded fingerprint",
         file("X.AD", RECORDED),
         whole(RECORDED),
         {Verdict::AD, MATCH_FINGERPRINT}},
        {"a recorded fingerprint below the keyword limit",
         file("Y.AD", RECORDED_SMALL),
         whole(RECORDED_SMALL),
         {Verdict::AD, MATCH_FINGERPRINT}},
        {"a recorded fingerprint, excluded by name",
         file("FILE_ID.DIZ", RECORDED),
         whole(RECORDED),
         {Verdict::AD, MATCH_FINGERPRINT}},
        {"a keyword set",
         file("AD.NFO", KEYWORD_AD),
         whole(KEYWORD_AD),
         {Verdict::AD, MATCH_KEYWORD_SET}},
        {"a keyword set and a record: the record counts",
         file("AD.NFO", keyword_and_recorded),
         whole(keyword_and_recorded),
         {Verdict::AD, MATCH_FINGERPRINT}},
        {"a keyword set, excluded by name",
         file("FILE_ID.DIZ", KEYWORD_AD),
         whole(KEYWORD_AD),
         {Verdict::SKIPPED}},
        {"a keyword set, excluded by its other name",
         other_name,
         whole(KEYWORD_AD),
         {Verdict::SKIPPED}},
        {"a keyword set and a record, allowed",
         file("OWN.NFO", ALLOWED_AD),
         whole(ALLOWED_AD),
         {Verdict::CLEAN}},
        {"no set, no record", file("README.TXT", plain), whole(plain), {Verdict::CLEAN}},
        {"due for the keyword test, cannot be opened",
         file("AD.NFO", KEYWORD_AD),
         read_state(ReadState::CANNOT_READ),
         {Verdict::KEYWORD_OPEN_FAILED}},
        {"a record has its size, cannot be read",
         file("X.AD", RECORDED),
         read_state(ReadState::CANNOT_READ),
         {Verdict::UNREADABLE}},
        {"a record has its size, did not come whole",
         file("X.AD", RECORDED),
         read_state(ReadState::PART, 100),
         {Verdict::UNREADABLE}},
        {"due for the keyword test, did not come whole",
         file("AD.NFO", KEYWORD_AD),
         read_state(ReadState::PART, 10),
         {Verdict::CLEAN}},
        {"undecodable, its directory's fingerprint recorded",
         undecoded_recorded,
         read_state(ReadState::CANNOT_DECODE),
         {Verdict::AD, MATCH_FINGERPRINT, true}},
        {"undecodable, due for the keyword test",
         undecoded_small,
         read_state(ReadState::CANNOT_DECODE, 0, true),
         {Verdict::CANNOT_EXAMINE}},
        {"undecodable, large, its size binding",
         undecoded_big,
         read_state(ReadState::CANNOT_DECODE, 0, true),
         {Verdict::SKIPPED}},
        {"undecodable, large, its size unproven",
         undecoded_big,
         read_state(ReadState::CANNOT_DECODE),
         {Verdict::CANNOT_EXAMINE}},
        {"undecodable, no record of its size, binding",
         undecoded_middling,
         read_state(ReadState::CANNOT_DECODE, 0, true),
         {Verdict::CLEAN}},
        {"undecodable, no record of its size, unproven",
         undecoded_middling,
         read_state(ReadState::CANNOT_DECODE),
         {Verdict::CANNOT_EXAMINE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one keyword test and one buffer, so state left behind by an earlier text
        // would show up in a later verdict.
        Finding f = examine(c.candidate, c.bytes);
        EXPECT_EQ(f.verdict, c.expected.verdict);
        EXPECT_EQ(f.kind, c.expected.kind);
        EXPECT_EQ(f.from_directory, c.expected.from_directory);
        // The set number means something only for a keyword match; it counts from 0, and one set
        // is configured.
        if (f.kind == MATCH_KEYWORD_SET) {
            EXPECT_EQ(f.set, 0);
        }
    }
}

// A read is wanted if a record has the size, if the keyword test is due, or if the size is still
// unproven. The limit is one byte more than the size, capped at the buffer: 3072 gives 3073, while
// 1 << 20 gives the buffer size.
TEST_F(Examination_, WhatIsReadAndHowFar) {
    const struct {
        const char* name;
        std::int64_t size;
        bool proven;
        const char* file_name;
        bool wanted;
        std::size_t limit;
    } cases[] = {
        {"due for the keyword test", 3072, true, "A.NFO", true, 3073},
        {"just above the keyword limit, no record of its size", 3073, true, "A.NFO", false, 3074},
        {"a record has its size", 5000, true, "X.AD", true, 5001},
        {"excluded, no record of its size", 100, true, "FILE_ID.DIZ", false, 101},
        {"a declared size is proven up to it", 4000, false, "M.DOC", true, 4001},
        {"a declared large size is proven up to the check limit", 1 << 20, false, "B.BIN", true,
         EXAMINATION_BUFFER_SIZE},
        {"the check limit itself", MAX_CHECKED_SIZE, true, "X.AD", false, EXAMINATION_BUFFER_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Candidate candidate;
        candidate.name = c.file_name;
        candidate.size = c.size;
        candidate.size_proven = c.proven;
        Reading r = plan_reading(rules_, candidate);
        // Holds for the last two cases as well: the check limit is inclusive, and an unproven size
        // above it does not yet rule the file out.
        EXPECT_FALSE(r.too_large);
        EXPECT_EQ(r.wanted, c.wanted);
        EXPECT_EQ(r.limit, c.limit);
    }
}

// A keyword limit of the configuration's choosing takes larger files into the test, up
// to the check limit.
TEST_F(Examination_, TheKeywordLimitDecidesWhatIsTested) {
    // 55 + 5000 = 5055 bytes, a size without a record: above the default limit of 3072 and below
    // the 8192 set next, so the limit alone changes the verdict.
    const std::string long_ad = KEYWORD_AD + filler(5000, ' ');
    EXPECT_EQ(examine(file("LONG.NFO", long_ad), whole(long_ad)).verdict, Verdict::CLEAN);
    // Takes effect at once, since examine() plans anew from the rules on each call; the matcher
    // need not be rebuilt.
    rules_.keyword_limit = 8192;
    Finding f = examine(file("LONG.NFO", long_ad), whole(long_ad));
    EXPECT_EQ(f.verdict, Verdict::AD);
    EXPECT_EQ(f.kind, MATCH_KEYWORD_SET);
}

}  // namespace
