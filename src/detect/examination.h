// The one rule that says whether a candidate is an ad, whatever its source: a file of a
// directory, a member of an archive, a single upload. A source tells what it knows of
// a candidate before reading anything (its name, its size, the CRC-32 an archive's
// directory records), asks plan_reading() whether and how far to read it, reads within
// that limit, and hands what it read to examine_candidate(), which returns the finding.
// Neither step does any I/O; every size limit, the exclusions, the allow list, the
// fingerprint lookup and the keyword test are applied here and nowhere else, in this
// order:
//
//   1. Larger than MAX_CHECKED_SIZE (as listed, or as proven by the data): skipped.
//   2. The allow database holds its fingerprint: clean, whatever else it matches.
//   3. A record holds its fingerprint: an ad, "CRC match".
//   4. No larger than the keyword limit, not excluded by name and no archive whose
//      members are examined, and a keyword set occurs in it: an ad, that set's match.
//   5. Excluded by name: skipped; otherwise clean.
//
// A candidate that the rules needed bytes of and that could not be read is never
// called clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "adsdb/ads_table.h"
#include "detect/examination_limits.h"
#include "detect/exemptions.h"
#include "detect/keyword_match.h"
#include "detect/keyword_prefilter.h"
#include "platform/platform.h"

enum MatchKind { MATCH_NONE, MATCH_FINGERPRINT, MATCH_KEYWORD_SET };

// What the rules are made of, built once at the start of a scan and only read after:
// every examiner of the scan shares them.
struct ExaminationRules {
    FingerprintIndex records;
    AllowList allowed;
    KeywordMatcher matcher;
    std::span<const std::string> excluded;  // EXCLUDE patterns
    std::int64_t keyword_limit = MAX_KEYWORD_SCAN_SIZE;
};

// What a source knows of one candidate before any of its bytes is read.
struct Candidate {
    std::string_view name;        // its own name, without folders: what EXCLUDE matches
    std::string_view other_name;  // another name it goes by (a host's long name), or empty
    std::int64_t size = 0;        // as the directory lists it, or as an archive declares it
    // A file's listed size is a fact; a member's declared size is a claim until its data
    // have been decoded up to it.
    bool size_proven = true;
    std::optional<std::uint32_t> listed_crc;  // the CRC-32 an archive's directory records
    // An archive that the source examines member by member: its own bytes get no keyword
    // test (a stored member's text would be taken for the archive's), only a fingerprint.
    bool holds_archive = false;
};

// What the rules want read of a candidate.
struct Reading {
    bool wanted = false;         // read it, up to `limit` bytes
    std::size_t limit = 0;       // its size and one byte more, at most EXAMINATION_BUFFER_SIZE
    bool too_large = false;      // proven larger than MAX_CHECKED_SIZE: skipped, never read
    bool excluded = false;       // its name is excluded from the keyword test
    bool keyword_due = false;    // the keyword test wants its bytes
    bool size_recorded = false;  // some record has its size, so its CRC-32 is wanted
};

Reading plan_reading(const ExaminationRules& rules, const Candidate& c);

// What reading the candidate gave.
enum class ReadState {
    NOT_READ,       // the plan wanted nothing
    WHOLE,          // every byte, ending where its size said; `crc` is theirs
    PART,           // the data went on to the limit, or did not come whole
    CANNOT_READ,    // it could not be opened or held (another process holds it)
    CANNOT_DECODE,  // an archive member whose method or encryption this build cannot read
};

struct CandidateBytes {
    ReadState state = ReadState::NOT_READ;
    // WHOLE: the bytes, when they came in one piece (else empty, and only `crc` counts).
    std::span<const std::byte> bytes;
    std::uint32_t crc = 0;
    std::uint64_t produced = 0;  // PART: how many bytes came
    // CANNOT_DECODE: every extractor stops at the declared size, so the size binds.
    bool size_binds = false;
};

enum class Verdict {
    NOT_A_CANDIDATE,      // one of the run's own files, or no ordinary file: not counted
    SKIPPED,              // too large, or excluded and no ad: counted, shown as skipped
    CLEAN,                //
    AD,                   // `kind` and `set` say how it was recognised
    UNREADABLE,           // a record could name it, and it could not be read
    KEYWORD_OPEN_FAILED,  // due for the keyword test, and it could not be opened
    CANNOT_EXAMINE,       // an archive member that cannot be decoded and must be
    SOURCE_FAULT,         // the source found it damaged: the source's fault ends the scan
};

struct Finding {
    Verdict verdict = Verdict::NOT_A_CANDIDATE;
    MatchKind kind = MATCH_NONE;
    int set = NO_MATCHING_SET;
    // Matched by the CRC-32 and size that the archive's directory records, its data not
    // decoded (a method this build cannot read).
    bool from_directory = false;
    // For the report: the size as listed or declared, and the CRC-32 of the whole data
    // as read (for a match `from_directory`, the one the directory records); none when
    // the data were not read whole.
    std::int64_t size = 0;
    std::optional<std::uint32_t> crc;
};

// What one examiner has of its own: a keyword test (its prefilter's state) over the
// scan's matcher. Each thread that examines has one.
struct Examiner {
    const ExaminationRules* rules = nullptr;
    KeywordTest* keywords = nullptr;
    std::span<std::byte> buffer;  // EXAMINATION_BUFFER_SIZE bytes at least
};

Finding examine_candidate(const Examiner& x, const Candidate& c, const Reading& reading,
                          const CandidateBytes& bytes);

// What a source carries from the examination of one candidate to its report and
// disposal: the finding, the file as it was examined (its identity, size and stamps,
// for a directory's file), and for SOURCE_FAULT the source's own fault.
struct Examination {
    Finding finding;
    FileStatus examined;
    int fault = 0;
    // A directory's file that a sweep examines as an archive, member by member, in a
    // unit of its own: no candidate of the directory (the finding says NOT_A_CANDIDATE).
    bool archive = false;
};

// What a sweep takes a directory's file for, by its content, as -A would take it: an
// archive (of a format that is read or not), a single file, or unknown, since it could
// not be read. The test gets the bytes that the examination read whole (so that a small
// file is not read twice), or else the file open, with no sharing mode asked for.
enum class FileKind { SINGLE, ARCHIVE, UNREADABLE };
using ArchiveTest = FileKind (*)(Handle file, std::int64_t size, std::span<const std::byte> whole);
