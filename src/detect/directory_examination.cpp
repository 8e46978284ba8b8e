#include "detect/directory_examination.h"

#include <algorithm>
#include <cstdint>

#include "fingerprint/crc32.h"

namespace {

bool is_own(const DirectoryExaminer& x, const FileId& id) {
    return std::find(x.own_files->begin(), x.own_files->end(), id) != x.own_files->end();
}

// The examination's own open stands for the DOS opens of the fingerprint and of the
// keyword test: its sharing is asked for once the plan says the file is to be read, so
// a file that another process holds is not read. One read serves both tests, and asks
// for the file's size and one byte more: a file that grew past it did not come whole.
CandidateBytes read_listed_file(const DirectoryExaminer& x, FileHandle& h, const Reading& reading,
                                std::int64_t size) {
    CandidateBytes bytes;
    if (!reading.wanted) return bytes;
    if (!h || platform().take_sharing(h.get(), Sharing::DENY_READ_WRITE) != 0) {
        bytes.state = ReadState::CANNOT_READ;
        return bytes;
    }
    FileFingerprint print = read_fingerprint(h.get(), x.examiner.buffer, size);
    // Closed at once (its lock too), unless a sweep's test of its kind is still to read it.
    if (!x.archive_test) h.reset();
    if (!print.complete) {
        bytes.state = ReadState::PART;
        return bytes;
    }
    bytes.state = ReadState::WHOLE;
    bytes.crc = print.crc;
    bytes.bytes = print.whole.value_or(std::span<const std::byte>());
    return bytes;
}

// A sweep's directory leaves its archives to units of their own. The kind is told from the
// bytes that the examination read whole, or else from the file, read without a sharing
// mode: telling it only reads a few of its bytes, and a lock would refuse the file to
// another sweep of the same tree (a shard) that holds it as its archive right then. A
// file that the examination did not read is opened for reading first (Windows opens a
// listed file for its attributes alone), sharing everything.
bool left_to_another_unit(const DirectoryExaminer& x, const FileHandle& h, std::int64_t size,
                          const CandidateBytes& bytes, Examination& result) {
    FileKind kind = FileKind::UNREADABLE;
    if (bytes.state == ReadState::WHOLE && (!bytes.bytes.empty() || size == 0)) {
        kind = x.archive_test(NO_HANDLE, size, bytes.bytes);
    } else if (h && (bytes.state != ReadState::NOT_READ ||
                     platform().take_sharing(h.get(), Sharing::DENY_NONE) == 0)) {
        kind = x.archive_test(h.get(), size, {});
    }
    if (kind == FileKind::SINGLE && bytes.state != ReadState::CANNOT_READ) return false;
    if (kind == FileKind::ARCHIVE) {
        result.archive = true;
    } else {
        // Held by another process: no verdict without its bytes.
        result.finding.verdict = Verdict::UNREADABLE;
        result.finding.size = size;
    }
    return true;
}

}  // namespace

Examination examine_listed_file(const DirectoryExaminer& x, const DirectoryEntry& entry) {
    Examination result;
    if (is_own(x, entry.id)) return result;
    OpenedEntry opened = platform().open_listed_file(x.directory, entry);
    FileHandle h(opened.handle);
    // The open's identity is checked too, for a host whose listing tells another number.
    if (opened.state == EntryState::NOT_A_FILE || is_own(x, opened.status.id)) return result;
    result.examined = opened.status;
    Candidate c;
    c.name = entry.name;
    c.other_name = entry.host_name;
    c.size = opened.status.size;
    Reading reading = plan_reading(*x.examiner.rules, c);
    CandidateBytes bytes;
    if (!reading.too_large) bytes = read_listed_file(x, h, reading, c.size);
    if (x.archive_test && left_to_another_unit(x, h, c.size, bytes, result)) return result;
    result.finding = examine_candidate(x.examiner, c, reading, bytes);
    return result;
}
