#include "detect/examination.h"

#include <algorithm>

namespace {

Finding verdict(Verdict v) {
    Finding f;
    f.verdict = v;
    return f;
}

Finding ad(MatchKind kind, int set = NO_MATCHING_SET) {
    Finding f = verdict(Verdict::AD);
    f.kind = kind;
    f.set = set;
    return f;
}

bool excluded_name(const ExaminationRules& rules, const Candidate& c) {
    if (rules.excluded.empty()) return false;
    return is_excluded(rules.excluded, c.name) ||
           (!c.other_name.empty() && is_excluded(rules.excluded, c.other_name));
}

// Nothing more can be learned of it: skipped when its name is excluded, else clean.
Finding not_an_ad(const Reading& reading) {
    return verdict(reading.excluded ? Verdict::SKIPPED : Verdict::CLEAN);
}

// The keyword test goes first, while the lookup's part of the index is fetched; its
// answer counts only for a candidate that no record knows.
Finding judge_whole(const Examiner& x, const Candidate& c, const Reading& reading,
                    const CandidateBytes& bytes) {
    const ExaminationRules& rules = *x.rules;
    auto size = static_cast<std::uint32_t>(c.size);
    if (reading.size_recorded) prefetch_pair(rules.records, bytes.crc, size);
    int set = NO_MATCHING_SET;
    if (reading.keyword_due) set = test_keyword_sets(*x.keywords, bytes.bytes);
    if (is_allowed(rules.allowed, bytes.crc, size)) return verdict(Verdict::CLEAN);
    if (reading.size_recorded && index_holds(rules.records, bytes.crc, size))
        return ad(MATCH_FINGERPRINT);
    if (set != NO_MATCHING_SET) return ad(MATCH_KEYWORD_SET, set);
    return not_an_ad(reading);
}

// A member whose data cannot be decoded is judged by what its archive's directory
// records; it passes only where no extractor can bring out more than its declared size,
// and no rule would have read it.
Finding judge_undecoded(const Examiner& x, const Candidate& c, const Reading& reading,
                        const CandidateBytes& bytes) {
    const ExaminationRules& rules = *x.rules;
    auto size = static_cast<std::uint32_t>(c.size);
    if (c.listed_crc && !is_allowed(rules.allowed, *c.listed_crc, size) && reading.size_recorded &&
        index_holds(rules.records, *c.listed_crc, size)) {
        Finding f = ad(MATCH_FINGERPRINT);
        f.from_directory = true;
        return f;
    }
    if (!bytes.size_binds || reading.keyword_due) return verdict(Verdict::CANNOT_EXAMINE);
    if (c.size > MAX_CHECKED_SIZE) return verdict(Verdict::SKIPPED);
    if (reading.size_recorded) return verdict(Verdict::CANNOT_EXAMINE);
    return not_an_ad(reading);
}

// The rules' answer, in the order of the head of examination.h.
Finding judge(const Examiner& x, const Candidate& c, const Reading& reading,
              const CandidateBytes& bytes) {
    if (reading.too_large) return verdict(Verdict::SKIPPED);
    switch (bytes.state) {
        case ReadState::NOT_READ:
            return not_an_ad(reading);
        case ReadState::WHOLE:
            return judge_whole(x, c, reading, bytes);
        case ReadState::PART:
            // Data that go on past the check limit are a large member's, whatever it
            // declared; a file that did not come whole has no fingerprint, and no bytes
            // for the keyword test.
            if (bytes.produced > static_cast<std::uint64_t>(MAX_CHECKED_SIZE))
                return verdict(Verdict::SKIPPED);
            if (reading.size_recorded) return verdict(Verdict::UNREADABLE);
            return not_an_ad(reading);
        case ReadState::CANNOT_READ:
            if (reading.keyword_due) return verdict(Verdict::KEYWORD_OPEN_FAILED);
            if (reading.size_recorded) return verdict(Verdict::UNREADABLE);
            return not_an_ad(reading);
        case ReadState::CANNOT_DECODE:
            return judge_undecoded(x, c, reading, bytes);
    }
    return not_an_ad(reading);
}

}  // namespace

Reading plan_reading(const ExaminationRules& rules, const Candidate& c) {
    Reading r;
    if (c.size_proven && c.size > MAX_CHECKED_SIZE) {
        r.too_large = true;
        return r;
    }
    r.excluded = excluded_name(rules, c);
    r.keyword_due = !r.excluded && !c.holds_archive &&
                    c.size <= std::min(rules.keyword_limit, MAX_CHECKED_SIZE);
    r.size_recorded = c.size <= MAX_CHECKED_SIZE &&
                      index_holds_size(rules.records, static_cast<std::uint32_t>(c.size));
    // A listed size that no record has, above the keyword limit, needs no read at all; a
    // declared one must be proven by the data up to the check limit.
    r.wanted = r.keyword_due || r.size_recorded || !c.size_proven;
    std::int64_t readable = std::min(std::max<std::int64_t>(c.size, 0), MAX_CHECKED_SIZE);
    r.limit = static_cast<std::size_t>(readable) + 1;
    return r;
}

Finding examine_candidate(const Examiner& x, const Candidate& c, const Reading& reading,
                          const CandidateBytes& bytes) {
    Finding f = judge(x, c, reading, bytes);
    f.size = c.size;
    if (bytes.state == ReadState::WHOLE) {
        f.crc = bytes.crc;
    } else if (f.from_directory) {
        f.crc = c.listed_crc;
    }
    return f;
}
