#include "archive/upload_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "archive/archive_scan.h"
#include "detect/source.h"
#include "fingerprint/crc32.h"
#include "platform/dos_path.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

// What the first bytes of an upload say it is.
enum class UploadKind { SINGLE_FILE, ZIP, NOT_READ, UNREADABLE };

struct Signature {
    std::size_t offset;
    std::string_view bytes;
    UploadKind kind;
    const char* format;
};

using namespace std::string_view_literals;

// The archives that this build reads, and those of known formats that it does not: an
// upload of one of these is never screened as a single file, since what it holds would
// pass unseen.
constexpr Signature SIGNATURES[] = {
    {0, "PK\x03\x04"sv, UploadKind::ZIP, "ZIP"},
    {0, "PK\x05\x06"sv, UploadKind::ZIP, "ZIP"},
    {0, "\x60\xEA"sv, UploadKind::NOT_READ, "ARJ"},
    {2, "-lh"sv, UploadKind::NOT_READ, "LHA"},
    {2, "-lz"sv, UploadKind::NOT_READ, "LHA"},
    {0, "7z\xBC\xAF\x27\x1C"sv, UploadKind::NOT_READ, "7z"},
    {0, "Rar!\x1A\x07"sv, UploadKind::NOT_READ, "RAR"},
};

constexpr std::size_t HEAD_SIZE = 16;
// A ZIP archive behind a self-extractor's program is found by its end record, which
// ends the file but for a comment of at most 65,535 bytes.
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t ZIP_TAIL = END_RECORD_SIZE + 0xFFFF;

struct Identity {
    UploadKind kind = UploadKind::SINGLE_FILE;
    const char* format = nullptr;
};

// A read that fails tells nothing of what the file is: such a file is never screened
// as a single file, since it may be an archive.
bool read_at(Handle h, std::int64_t offset, std::span<std::byte> into) {
    return platform().seek(h, offset, Whence::START) == offset &&
           read_fully(h, into) == into.size();
}

std::optional<bool> has_end_record(Handle h, std::int64_t size) {
    std::size_t tail = static_cast<std::size_t>(std::min<std::int64_t>(size, ZIP_TAIL));
    if (tail < END_RECORD_SIZE) return false;
    std::vector<std::byte> bytes(tail);
    if (!read_at(h, size - static_cast<std::int64_t>(tail), bytes)) return std::nullopt;
    for (std::size_t p = tail - END_RECORD_SIZE + 1; p-- > 0;) {
        if (std::memcmp(bytes.data() + p, "PK\x05\x06", 4) == 0) return true;
    }
    return false;
}

Identity identify(Handle h, std::int64_t size) {
    std::array<std::byte, HEAD_SIZE> head{};
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size, HEAD_SIZE));
    if (!read_at(h, 0, std::span(head).first(n))) return {UploadKind::UNREADABLE};
    std::string_view start(reinterpret_cast<const char*>(head.data()), n);
    for (const Signature& s : SIGNATURES) {
        if (start.size() >= s.offset + s.bytes.size() &&
            start.substr(s.offset, s.bytes.size()) == s.bytes)
            return {s.kind, s.format};
    }
    std::optional<bool> end_record = has_end_record(h, size);
    if (!end_record) return {UploadKind::UNREADABLE};
    if (*end_record) return {UploadKind::ZIP, "ZIP"};
    return {};
}

// The upload as the lookup of -F finds a file, but literally: a name with wildcards
// names only the file of that very name, never the ones it would match.
std::optional<FindEntry> find_upload(const std::string& path) {
    FindSearch search;
    const FindEntry* first = find_first(path, search);
    SplitPath parts = split_path(path);
    std::string name = parts.name + parts.extension;
    for (const FindEntry& e : search.entries) {
        if (host_file_name(e.host) == name) return e;
    }
    bool wildcard = name.find_first_of("*?") != std::string::npos;
    if (first && !wildcard && search.entries.size() == 1) return *first;
    return std::nullopt;
}

// One uploaded file that is no archive, examined alone: held exclusively while it is
// identified and read, then copied and deleted by its exact host path, only while it
// is still the file that was examined.
class SingleFileSource final : public Source {
public:
    SingleFileSource(const std::string& typed, FindEntry entry, FileHandle held,
                     const FileStatus& status)
        : typed_(typed), entry_(std::move(entry)), held_(std::move(held)), status_(status) {}

    int hold(ScanState& scan) override {
        scan.own_files.push_back(status_.id);
        return 0;
    }
    std::string processing_line() const override {
        return format_text("   Processing file '%s' for BBS ads...\n", upper_case(typed_).c_str());
    }
    int list(ScanState&) override { return 0; }
    std::size_t candidates() const override { return 1; }

    Examination examine(ScanState& scan, std::size_t) override {
        Examination x;
        x.examined = status_;
        std::string_view name = host_file_name(entry_.host);
        Candidate c;
        c.name = name;
        c.size = status_.size;
        Reading reading = plan_reading(scan.rules, c);
        CandidateBytes bytes;
        if (reading.wanted && !reading.too_large) bytes = read_held(scan.buffer);
        // The hold ends here: the copy and the deletion open the file anew, each checking
        // that it is still the one examined.
        held_.reset();
        KeywordTest keywords = start_keyword_test(scan.rules.matcher, Prefilter::NEVER);
        x.finding = examine_candidate({&scan.rules, &keywords, scan.buffer}, c, reading, bytes);
        return x;
    }

    std::string shown_name(std::size_t) const override {
        return printable_name(upper_case(host_file_name(entry_.host)));
    }
    std::string listed_name(std::size_t) const override {
        return upper_case(host_file_name(entry_.host));
    }

    int store_copy(std::size_t, const Examination& x, const std::string& copy_path,
                   std::span<std::byte> buffer) override {
        return copy_with_timestamp(entry_.host, x.examined, copy_path, buffer);
    }
    std::string dispose(std::size_t, const Examination& x, const std::string& shown) override {
        std::string error = delete_examined(entry_.host, x.examined, shown);
        removed_ = error.empty();
        return error;
    }
    int refuse(ScanState&, std::size_t, const Examination&) override {
        return EXIT_FILE_OPEN_FAILED;  // a file examined alone has no fault of its own
    }
    // An upload that was itself an ad is gone (or stored): the board must not list it.
    int finish(ScanState& scan, int code) override {
        if (removed_ && scan.ads_in_place == 0 && scan.files_unreadable == 0)
            return EXIT_UPLOAD_IS_AD;
        return code;
    }
    int no_memory(ScanState&) override {
        report_line(format_text("ERROR: Unable to allocate heap memory for the scan of '%s'.",
                                upper_case(typed_).c_str()));
        return EXIT_NO_MEMORY;
    }

private:
    CandidateBytes read_held(std::span<std::byte> buffer) {
        CandidateBytes bytes;
        if (platform().seek(held_.get(), 0, Whence::START) != 0) {
            bytes.state = ReadState::CANNOT_READ;
            return bytes;
        }
        FileFingerprint print = read_fingerprint(held_.get(), buffer, status_.size);
        bytes.state = print.complete ? ReadState::WHOLE : ReadState::PART;
        bytes.crc = print.crc;
        bytes.bytes = print.whole.value_or(std::span<const std::byte>());
        return bytes;
    }

    std::string typed_;
    FindEntry entry_;
    FileHandle held_;
    FileStatus status_;
    bool removed_ = false;
};

// A source that has nothing to scan: the upload could not be had, or is of a format
// that is not read. It refuses once the databases are loaded, as a scan would.
class RefusedUpload final : public Source {
public:
    explicit RefusedUpload(std::string line, int code) : line_(std::move(line)), code_(code) {}
    int hold(ScanState&) override {
        report_line(line_);
        return code_;
    }
    std::string processing_line() const override { return {}; }
    int list(ScanState&) override { return 0; }
    std::size_t candidates() const override { return 0; }
    Examination examine(ScanState&, std::size_t) override { return {}; }
    std::string shown_name(std::size_t) const override { return {}; }
    std::string listed_name(std::size_t) const override { return {}; }
    int store_copy(std::size_t, const Examination&, const std::string&,
                   std::span<std::byte>) override {
        return COPY_FAILED;
    }
    std::string dispose(std::size_t, const Examination&, const std::string&) override { return {}; }
    int refuse(ScanState&, std::size_t, const Examination&) override { return code_; }
    int no_memory(ScanState&) override { return EXIT_NO_MEMORY; }

private:
    std::string line_;
    int code_;
};

}  // namespace

int scan_upload(const std::string& upload_path, const std::string& list_path,
                std::span<std::byte> buffer) {
    std::string shown = upper_case(upload_path);
    std::optional<FindEntry> entry = find_upload(upload_path);
    FileHandle held;
    FileStatus status;
    if (entry)
        held =
            FileHandle(platform().open_file(entry->host, OpenMode::READ, Sharing::DENY_READ_WRITE));
    if (!held || platform().file_status(held.get(), status) != 0) {
        // The archive scan tells why it cannot be had, as it always has.
        held.reset();
        return scan_archive(upload_path, list_path, buffer);
    }
    Identity id = identify(held.get(), status.size);
    if (id.kind == UploadKind::ZIP) {
        held.reset();
        return scan_archive(upload_path, list_path, buffer);
    }
    if (id.kind == UploadKind::UNREADABLE) {
        RefusedUpload refused(format_text("ERROR: Unable to read archive '%s'.", shown.c_str()),
                              EXIT_ARCHIVE_UNREADABLE);
        return scan_source(refused, list_path, buffer);
    }
    if (id.kind == UploadKind::NOT_READ) {
        RefusedUpload refused(
            format_text("ERROR: '%s' is an archive of a format that cannot be examined (%s).",
                        shown.c_str(), id.format),
            EXIT_NOT_A_ZIP);
        return scan_source(refused, list_path, buffer);
    }
    SingleFileSource single(upload_path, std::move(*entry), std::move(held), status);
    return scan_source(single, list_path, buffer);
}
