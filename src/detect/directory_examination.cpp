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
    h.reset();
    if (!print.complete) {
        bytes.state = ReadState::PART;
        return bytes;
    }
    bytes.state = ReadState::WHOLE;
    bytes.crc = print.crc;
    bytes.bytes = print.whole.value_or(std::span<const std::byte>());
    return bytes;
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
    result.finding = examine_candidate(x.examiner, c, reading, bytes);
    return result;
}
