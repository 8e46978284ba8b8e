#include "detect/examination.h"

#include <cstdint>

#include "adsdb/ads_table.h"
#include "config/configuration.h"
#include "detect/exemptions.h"
#include "detect/scan.h"
#include "fingerprint/crc32.h"

namespace {

// The examination's own open stands for the DOS opens of the fingerprint and of the
// keyword test: its sharing is asked for once the size says the file is to be read, so
// a file that another process holds is not read, and stops the scan when it is due for
// the keyword test. One read serves both tests. A file that could not be read whole
// has no fingerprint: it never matches a record, whatever records an older database
// holds; for the keyword test a failed read counts as no bytes.
void examine_bytes(const Examiner& x, FileHandle& h, Examination& result) {
    const FileStatus& status = result.examined;
    auto size = static_cast<std::uint32_t>(status.size);
    bool keyword_due = status.size <= settings.keyword_size;
    bool size_recorded = index_holds_size(x.scan->index, size);
    // A file whose size no record has cannot match by fingerprint; unless the keyword
    // test wants its bytes, it needs no read at all.
    if (!size_recorded && !keyword_due) return;
    if (!h || platform().take_sharing(h.get(), Sharing::DENY_READ_WRITE) != 0) {
        if (keyword_due) result.outcome = Outcome::KEYWORD_OPEN_FAILED;
        return;
    }
    FileFingerprint print = read_fingerprint(h.get(), x.buffer, status.size);
    h.reset();
    if (print.complete && size_recorded) prefetch_pair(x.scan->index, print.crc, size);
    // The keyword test goes first, while the lookup's part of the index is fetched; its
    // answer counts only for a file that no record knows. A file that grew past the
    // buffer while it was read is beyond the test's limit.
    int set = NO_MATCHING_SET;
    if (keyword_due)
        set = test_keyword_sets(*x.keywords, print.whole.value_or(std::span<const std::byte>()));
    if (print.complete && is_allowed(x.scan->allowed, print.crc, size)) return;
    if (print.complete && size_recorded && index_holds(x.scan->index, print.crc, size)) {
        result.kind = MATCH_FINGERPRINT;
    } else if (set != NO_MATCHING_SET) {
        result.kind = MATCH_KEYWORD_SET;
        result.set = set;
    }
}

}  // namespace

Examination examine_entry(const Examiner& x, const DirectoryEntry& entry) {
    Examination result;
    if (is_own_file(*x.scan, entry.id)) return result;
    if (is_excluded(settings.exclude, entry)) {
        result.outcome = Outcome::SKIPPED;
        return result;
    }
    OpenedEntry opened = platform().open_listed_file(x.directory, entry);
    FileHandle h(opened.handle);
    // The open's identity is checked too, for a host whose listing tells another number.
    if (opened.state == EntryState::NOT_A_FILE || is_own_file(*x.scan, opened.status.id))
        return result;
    result.examined = opened.status;
    if (opened.status.size > MAX_CHECKED_SIZE) {
        result.outcome = Outcome::SKIPPED;
        return result;
    }
    result.outcome = Outcome::EXAMINED;
    examine_bytes(x, h, result);
    return result;
}
