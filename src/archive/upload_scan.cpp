// An upload as a source: held exclusively for the whole run (an archive is rewritten in
// its place at the end), identified by its content, and then either an archive's
// members, those of archives nested in it included, or the file itself. Every member
// is decoded far enough to prove the size that decides what is done with it, and
// asked of the one examination; the ads leave in one rewrite of each archive they were
// in, innermost first, written beside the upload and put in its place by the
// lock-and-replace module.
#include "archive/upload_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_io.h"
#include "archive/archive_signature.h"
#include "archive/arj_format.h"
#include "archive/compressed_tar.h"
#include "archive/lha_format.h"
#include "archive/libarchive_format.h"
#include "archive/tar_format.h"
#include "archive/zip_format.h"
#include "config/configuration.h"
#include "detect/source.h"
#include "fingerprint/crc32.h"
#include "platform/dos_path.h"
#include "platform/file_replacement.h"
#include "platform/stream.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

// The limits of the whole tree of an upload: archives nested this deep at most (the
// upload's members are at depth 1), the bytes of the nested archives held in memory to
// be examined and rewritten, and the members examined. An upload beyond them is
// refused, never passed.
constexpr int MAX_NESTING = 3;
constexpr std::uint64_t MAX_NESTED_BYTES = 256ull << 20;
constexpr std::size_t MAX_TREE_MEMBERS = 65536;

// The archive's comment, where a member's path stands in the lines.
constexpr const char* COMMENT_SHOWN = "ARCHIVE COMMENT";

// ---------------------------------------------------------------------------------
// What an upload is, by its content (archive_signature.h), and the format that reads it.

constexpr std::size_t HEAD_SIZE = 64;

// A file that begins as an archive of a format that is read does is taken for one, and
// refused as damaged when its headers say otherwise: never screened as a single file,
// which would pass what an extractor brings out of it.
ArchiveType begins_like_an_archive(std::span<const std::byte> head) {
    std::string_view start(reinterpret_cast<const char*>(head.data()), head.size());
    using namespace std::string_view_literals;
    if (start.starts_with("PK\x03\x04"sv)) return ArchiveType::ZIP;
    if (start.starts_with("\x60\xEA"sv)) return ArchiveType::ARJ;
    if (start.size() >= 7 && start[2] == '-' && start[3] == 'l' && start[6] == '-')
        return ArchiveType::LHA;
    if (start.starts_with("7z\xBC\xAF\x27\x1C"sv)) return ArchiveType::SEVEN_ZIP;
    if (start.starts_with("Rar!\x1A\x07"sv)) return ArchiveType::RAR;
    return ArchiveType::NONE;
}

// A read that fails tells nothing of what the file is.
bool read_head(ArchiveInput& input, std::span<std::byte> into) {
    std::uint64_t offset = 0;
    while (!into.empty()) {
        long n = input.read_at(offset, into);
        if (n <= 0) return false;
        into = into.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// What the signature says, with a file that merely begins as an archive does taken for
// a damaged one.
ArchiveSignature identify(ArchiveInput& input) {
    ArchiveSignature id = identify_archive(input);
    if (id.read_failed || id.type != ArchiveType::NONE) return id;
    std::array<std::byte, HEAD_SIZE> head{};
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), HEAD_SIZE));
    if (!read_head(input, std::span(head).first(n))) {
        id.read_failed = true;
    } else {
        // Read by its format, which finds it damaged.
        id.type = begins_like_an_archive(std::span(head).first(n));
        if (id.type != ArchiveType::NONE) id.reading = FormatReading::READ;
    }
    return id;
}

// What refuses an upload before any member is looked at: a format that is not read (in
// no build, or not in this one), an archive of two kinds, a program that holds an
// archive this build reads only from its start. NONE: read it, or screen it alone.
ArchiveFault refusal_of(const ArchiveSignature& id) {
    if (id.read_failed) return ArchiveFault::UNREADABLE;
    if (id.type == ArchiveType::NONE) return ArchiveFault::NONE;
    if (id.reading == FormatReading::NOT_READ || id.reading == FormatReading::NOT_READ_HERE)
        return ArchiveFault::FORMAT_NOT_READ;
    if (id.offset != 0 && (id.type == ArchiveType::SEVEN_ZIP || id.type == ArchiveType::RAR))
        return ArchiveFault::FORMAT_NOT_READ;
    return signature_fault(id);
}

// The format of a type that is read; `beside` is where a 7z is rewritten (its working
// copy beside the upload), `name` what a lone compressed file's member is called.
std::unique_ptr<ArchiveFormat> make_format(ArchiveType type, const HostPath& beside,
                                           std::string_view name) {
    switch (type) {
        case ArchiveType::ZIP:
            return std::make_unique<ZipFormat>();
        case ArchiveType::ARJ:
            return std::make_unique<ArjFormat>();
        case ArchiveType::LHA:
            return std::make_unique<LhaFormat>();
        case ArchiveType::TAR:
            return std::make_unique<TarFormat>();
        case ArchiveType::SEVEN_ZIP: {
            SevenZipRewrite rewrite;
            rewrite.beside = beside;
            return make_seven_zip_format(rewrite);
        }
        case ArchiveType::RAR:
            return make_rar_format();
        default:
            break;
    }
    std::optional<Compression> compression = compression_of(type);
    if (!compression) return nullptr;
    // A lone compressed file's member is named as its header names it, else as the
    // upload is, without the compressor's extension.
    std::string_view stem = name.substr(0, name.find_last_of('.'));
    return std::make_unique<CompressedTar>(*compression, COMPRESSED_EXPANDED_LIMIT,
                                           std::string(stem.empty() ? name : stem));
}

// ---------------------------------------------------------------------------------
// Each fault's exit code and line, in the order of ArchiveFault. A line that names a
// member has the member's path and the archive's ("%1$s" and "%2$s"), METHOD the
// method's name too; the others the archive's alone.

struct FaultText {
    ArchiveFault fault;
    int code;
    bool names_member;
    const char* text;
};

constexpr FaultText FAULT_TEXTS[] = {
    {ArchiveFault::NONE, EXIT_OK, false, ""},
    {ArchiveFault::CANNOT_OPEN, EXIT_ARCHIVE_UNREADABLE, false,
     "ERROR: Unable to open archive '%s'."},
    {ArchiveFault::UNREADABLE, EXIT_ARCHIVE_UNREADABLE, false,
     "ERROR: Unable to read archive '%s'."},
    {ArchiveFault::NOT_AN_ARCHIVE, EXIT_FORMAT_NOT_EXAMINED, false,
     "ERROR: '%s' is not an archive."},
    {ArchiveFault::FORMAT_NOT_READ, EXIT_FORMAT_NOT_EXAMINED, true,
     "ERROR: '%s' of '%s' is an archive of a format that cannot be examined (%s)."},
    {ArchiveFault::DAMAGED, EXIT_ARCHIVE_DAMAGED, false,
     "ERROR: The headers of '%s' are damaged or truncated."},
    {ArchiveFault::MULTI_DISK, EXIT_ARCHIVE_MULTI_DISK, false,
     "ERROR: '%s' is one part of a multi-disk archive."},
    {ArchiveFault::ENCRYPTED, EXIT_MEMBER_ENCRYPTED, true,
     "ERROR: Member '%s' of '%s' is encrypted."},
    {ArchiveFault::METHOD, EXIT_MEMBER_METHOD_UNSUPPORTED, true,
     "ERROR: Member '%s' of '%s' is compressed by %s, which cannot be read."},
    {ArchiveFault::DUPLICATE_NAME, EXIT_DUPLICATE_MEMBER, true,
     "ERROR: Member '%s' of '%s' has the name of another member."},
    {ArchiveFault::LOCAL_HEADER, EXIT_LOCAL_HEADER_MISMATCH, true,
     "ERROR: The local header of member '%s' of '%s' disagrees with its central record."},
    {ArchiveFault::MEMBER_DAMAGED, EXIT_MEMBER_DAMAGED, true,
     "ERROR: Member '%s' of '%s' is damaged: its data do not match its CRC and size."},
    {ArchiveFault::MEMBER_OVERSIZED, EXIT_MEMBER_OVERSIZED, true,
     "ERROR: Member '%s' of '%s' holds more data than its declared size."},
    {ArchiveFault::NO_MEMORY, EXIT_NO_MEMORY, false,
     "ERROR: Unable to allocate heap memory for the scan of '%s'."},
    {ArchiveFault::ALL_ADS, EXIT_ARCHIVE_ALL_ADS, false,
     "ERROR: '%s' holds nothing but BBS ads; it is left as it was."},
    {ArchiveFault::REWRITE_FAILED, EXIT_ARCHIVE_REWRITE_FAILED, false,
     "ERROR: Unable to rewrite archive '%s'; it is left as it was."},
    {ArchiveFault::CANNOT_CLEAN, EXIT_ARCHIVE_CANNOT_CLEAN, true,
     "ERROR: Member '%s' of '%s' is an ad in an archive that cannot be rewritten; it is "
     "left as it was."},
    {ArchiveFault::LIMITS, EXIT_ARCHIVE_LIMITS, true,
     "ERROR: Member '%s' of '%s' holds archives beyond the limits of one upload; it is left "
     "as it was."},
};

// LIMITS is the last fault: a fault added without its row does not compile.
static_assert(std::size(FAULT_TEXTS) == static_cast<std::size_t>(ArchiveFault::LIMITS) + 1,
              "FAULT_TEXTS has one row for every ArchiveFault");
constexpr bool fault_texts_in_order() {
    for (std::size_t i = 0; i < std::size(FAULT_TEXTS); ++i) {
        if (static_cast<std::size_t>(FAULT_TEXTS[i].fault) != i) return false;
    }
    return true;
}
static_assert(fault_texts_in_order(), "FAULT_TEXTS is in the order of ArchiveFault");

const FaultText& text_of(ArchiveFault fault) {
    return FAULT_TEXTS[static_cast<std::size_t>(fault)];
}

// A member's name without its folders, which EXCLUDE patterns match as they match a
// file's: DOS archivers separate folders with a backslash.
std::string_view own_name(std::string_view path) {
    std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// What a member's record tells before its data are read: its declared size a claim.
Candidate member_candidate(const MemberRecord& m) {
    Candidate c;
    c.name = own_name(m.name);
    c.size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(m.size, std::numeric_limits<std::int64_t>::max()));
    c.size_proven = false;
    c.listed_crc = m.crc32;
    return c;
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

// ---------------------------------------------------------------------------------

// One archive of the upload's tree: the upload itself, or one held in a member of
// another.
struct ArchiveNode {
    std::unique_ptr<ArchiveFormat> format;
    std::vector<std::byte> bytes;         // a nested archive, decoded whole
    std::unique_ptr<MemoryInput> memory;  // over `bytes`
    int parent = -1;                      // none for the upload
    std::size_t parent_member = 0;
    int depth = 0;     // the upload's members are at depth 1
    std::string path;  // its own path in the tree, "" for the upload
    std::vector<std::size_t> removed;
    std::vector<ReplacedMember> replaced;
    std::vector<std::byte> rewritten;  // a nested archive, cleaned
    std::size_t with_data = 0;         // members that hold data
};

// A candidate: a member of one of the archives, or the upload's own comment.
inline constexpr std::size_t NO_MEMBER = static_cast<std::size_t>(-1);
struct CandidateRef {
    int node = 0;
    std::size_t member = 0;
    bool comment = false;
};

class UploadSource final : public Source {
public:
    explicit UploadSource(const std::string& typed)
        : typed_(typed), shown_(upper_case(typed)), file_(typed) {}
    // A sweep's archive, by its host path, while it is the file that the walk listed.
    UploadSource(const HostPath& archive, const FileId& listed)
        : typed_(archive.text), shown_(upper_case(archive.text)), file_(archive), listed_(listed) {}

    int hold(ScanState& scan) override;
    std::string processing_line() const override;
    int list(ScanState& scan) override;
    std::size_t candidates() const override { return single_ ? 1 : candidates_.size(); }
    // The comment is no file: examined, but neither counted nor shown in progress.
    bool counted(std::size_t i) const override { return single_ || !candidates_[i].comment; }
    Examination examine(ScanState& scan, std::size_t i) override;
    std::string shown_name(std::size_t i) const override;
    std::string listed_name(std::size_t i) const override;
    int store_copy(std::size_t i, const Examination& x, const std::string& copy_path,
                   std::span<std::byte> buffer) override;
    std::string dispose(std::size_t i, const Examination& x, const std::string& shown) override;
    int refuse(ScanState& scan, std::size_t i, const Examination& x) override;
    int finish(ScanState& scan, int code) override;
    ReportPlace report_place(std::size_t i) const override;
    std::string report_path() const override { return typed_; }
    // An archive's ads leave with its rewrite at the end; a single file at once.
    bool defers_disposal() const override { return !single_; }
    bool disposed(std::size_t) const override { return rewritten_; }
    int no_memory(ScanState& scan) override;

private:
    int refuse_with(ArchiveFault fault, const CandidateRef* c = nullptr);
    std::string member_path(const CandidateRef& c) const;
    std::string archive_shown(int node) const;
    const MemberRecord& record(const CandidateRef& c) const {
        return nodes_[static_cast<std::size_t>(c.node)].format->members()[c.member];
    }
    ArchiveFormat& format_of(const CandidateRef& c) {
        return *nodes_[static_cast<std::size_t>(c.node)].format;
    }

    HoldResult hold_upload();
    void start_keywords(const ScanState& scan);
    Finding examine_held_file(ScanState& scan, std::string_view name, bool holds_archive);
    int hold_single(ScanState& scan);
    Examination examine_single(ScanState& scan);
    Examination examine_member(ScanState& scan, std::size_t i);
    Examination examine_comment(ScanState& scan);
    CandidateBytes read_for_examination(ScanState& scan, const CandidateRef& c,
                                        const Reading& reading, ArchiveFault& fault);
    ArchiveFault nest(ScanState& scan, std::size_t i, const ArchiveSignature& id);
    ArchiveFault open_node(std::size_t index, std::size_t& member);
    ArchiveFault check_undecodable(ScanState& scan, std::size_t node, std::size_t& member);
    void add_candidates(std::size_t node, std::size_t after);
    ArchiveFault rewrite_nested(std::size_t node, std::size_t& member);

    std::string typed_;
    std::string shown_;
    FileReplacement file_;
    std::optional<HandleInput> input_;
    FileStatus status_;
    bool single_ = false;
    std::optional<Finding> whole_ad_;  // an archive that a record names as a whole
    std::optional<FindEntry> single_entry_;
    bool single_removed_ = false;
    std::vector<ArchiveNode> nodes_;
    std::vector<CandidateRef> candidates_;
    std::vector<std::byte> member_bytes_;  // a member's first bytes, in one piece
    std::uint64_t nested_bytes_ = 0;
    std::optional<std::string> new_comment_;
    KeywordTest keywords_;
    bool keywords_started_ = false;
    // What a fault found while examining a member concerns: a member of an archive of
    // the tree (NO_MEMBER: the archive itself), and for FORMAT_NOT_READ the format.
    CandidateRef fault_ref_;
    std::string fault_name_;
    bool rewritten_ = false;        // finish() put the archive without its ads in place
    std::optional<FileId> listed_;  // a sweep's: the file its walk listed
};

// A sweep's archive may be held for a moment by the unit of its directory (or a shard's)
// that reads it to tell what it is: the hold is tried a little longer there.
HoldResult UploadSource::hold_upload() {
    constexpr int SWEEP_HOLD_ATTEMPTS = 50;
    constexpr int SWEEP_HOLD_WAIT_MS = 10;
    HoldResult held = file_.hold(false, OpenMode::READ);
    for (int attempt = 1; listed_ && held == HoldResult::BUSY && attempt < SWEEP_HOLD_ATTEMPTS;
         ++attempt) {
        platform().wait_ms(SWEEP_HOLD_WAIT_MS);
        held = file_.hold(false, OpenMode::READ);
    }
    return held;
}

int UploadSource::hold(ScanState& scan) {
    if (hold_upload() != HoldResult::HELD || platform().file_status(file_.handle(), status_) != 0 ||
        status_.size < 0)
        return refuse_with(ArchiveFault::CANNOT_OPEN);
    // What a sweep holds is the file its walk listed, never one that a link put in its
    // place leads to.
    if (listed_ && status_.id != *listed_) return refuse_with(ArchiveFault::CANNOT_OPEN);
    // A list file of the upload's name would empty it.
    scan.own_files.push_back(status_.id);
    input_.emplace(file_.handle(), static_cast<std::uint64_t>(status_.size));
    ArchiveSignature id = identify(*input_);
    // An archive that a record names as a whole is an ad as a file of its directory
    // would be, whatever its members, its format or its state: it goes as one file.
    if (id.type != ArchiveType::NONE && !id.read_failed) {
        Finding whole = examine_held_file(scan, own_name(typed_), true);
        if (whole.verdict == Verdict::AD) {
            whole_ad_ = whole;
            return hold_single(scan);
        }
    }
    ArchiveFault refusal = refusal_of(id);
    if (refusal == ArchiveFault::FORMAT_NOT_READ) {
        report_line(
            format_text("ERROR: '%s' is an archive of a format that cannot be examined (%s).",
                        shown_.c_str(), std::string(id.name).c_str()));
        return EXIT_FORMAT_NOT_EXAMINED;
    }
    if (refusal != ArchiveFault::NONE) return refuse_with(refusal);
    // A sweep examines its single files with their directory.
    if (id.type == ArchiveType::NONE && listed_) return refuse_with(ArchiveFault::NOT_AN_ARCHIVE);
    if (id.type == ArchiveType::NONE) return hold_single(scan);
    ArchiveNode root;
    root.format = make_format(id.type, file_.target(), host_file_name(file_.target()));
    if (!root.format) return refuse_with(ArchiveFault::NO_MEMORY);
    nodes_.push_back(std::move(root));
    return 0;
}

void UploadSource::start_keywords(const ScanState& scan) {
    if (keywords_started_) return;
    keywords_ = start_keyword_test(scan.rules.matcher);
    keywords_started_ = true;
}

// The held upload's own bytes, examined as a file: an archive's get only a fingerprint
// check, as an archive nested in it does, since a stored member's text would be taken
// for the archive's.
Finding UploadSource::examine_held_file(ScanState& scan, std::string_view name,
                                        bool holds_archive) {
    Candidate c;
    c.name = name;
    c.size = status_.size;
    c.holds_archive = holds_archive;
    Reading reading = plan_reading(scan.rules, c);
    CandidateBytes bytes;
    if (reading.wanted && !reading.too_large) {
        if (platform().seek(file_.handle(), 0, Whence::START) != 0) {
            bytes.state = ReadState::CANNOT_READ;
        } else {
            FileFingerprint print = read_fingerprint(file_.handle(), scan.buffer, status_.size);
            bytes.state = print.complete ? ReadState::WHOLE : ReadState::PART;
            bytes.crc = print.crc;
            bytes.bytes = print.whole.value_or(std::span<const std::byte>());
        }
    }
    start_keywords(scan);
    return examine_candidate({&scan.rules, &keywords_, scan.buffer}, c, reading, bytes);
}

// A file that is no archive is examined alone. It is the file that the upload's path
// names itself, never one that a link leads to: a link's target would be deleted. A
// sweep's is the very file its walk listed.
int UploadSource::hold_single(ScanState&) {
    single_ = true;
    if (listed_) {
        single_entry_ = FindEntry{upper_case(host_file_name(file_.target())), status_.size,
                                  file_.target(), status_.id};
        return 0;
    }
    single_entry_ = find_upload(typed_);
    if (!single_entry_ || single_entry_->id != status_.id)
        return refuse_with(ArchiveFault::CANNOT_OPEN);
    return 0;
}

std::string UploadSource::processing_line() const {
    return format_text(single_ && !whole_ad_ ? "   Processing file '%s' for BBS ads...\n"
                                             : "   Processing archive '%s' for BBS ads...\n",
                       shown_.c_str());
}

int UploadSource::list(ScanState& scan) {
    member_bytes_.resize(EXAMINATION_BUFFER_SIZE);
    if (single_) return 0;
    std::size_t member = 0;
    ArchiveFault fault = open_node(0, member);
    if (fault == ArchiveFault::NONE) fault = check_undecodable(scan, 0, member);
    if (fault != ArchiveFault::NONE) {
        CandidateRef c{0, member < nodes_[0].format->members().size() ? member : NO_MEMBER};
        return refuse_with(fault, &c);
    }
    add_candidates(0, 0);
    std::optional<std::string> comment = nodes_[0].format->comment();
    if (comment && !comment->empty()) candidates_.push_back({0, 0, true});
    return 0;
}

ArchiveFault UploadSource::open_node(std::size_t index, std::size_t& member) {
    ArchiveNode& node = nodes_[index];
    ArchiveInput* input = index == 0 ? static_cast<ArchiveInput*>(&*input_) : node.memory.get();
    ArchiveFault fault = node.format->open(*input, member);
    // It began as an archive of the format does: one that the format cannot read is a
    // damaged one.
    if (fault == ArchiveFault::NOT_AN_ARCHIVE) return ArchiveFault::DAMAGED;
    if (fault != ArchiveFault::NONE) return fault;
    for (const MemberRecord& m : node.format->members()) {
        if (m.has_data) ++node.with_data;
    }
    return ArchiveFault::NONE;
}

// Every check that the directory allows is made before the first member is examined:
// a member that cannot be decoded and that the examination cannot pass refuses the
// archive before any copy is stored.
ArchiveFault UploadSource::check_undecodable(ScanState& scan, std::size_t node,
                                             std::size_t& member) {
    const std::vector<MemberRecord>& members = nodes_[node].format->members();
    start_keywords(scan);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const MemberRecord& m = members[i];
        if (!m.has_data || (m.decodable && !m.encrypted)) continue;
        Candidate c = member_candidate(m);
        CandidateBytes bytes;
        bytes.state = ReadState::CANNOT_DECODE;
        bytes.size_binds = m.stops_at_size || m.encrypted;
        Finding f = examine_candidate({&scan.rules, &keywords_, scan.buffer}, c,
                                      plan_reading(scan.rules, c), bytes);
        if (f.verdict == Verdict::CANNOT_EXAMINE) {
            member = i;
            return m.encrypted ? ArchiveFault::ENCRYPTED : ArchiveFault::METHOD;
        }
    }
    return ArchiveFault::NONE;
}

void UploadSource::add_candidates(std::size_t node, std::size_t after) {
    std::vector<CandidateRef> added;
    const std::vector<MemberRecord>& members = nodes_[node].format->members();
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].has_data) added.push_back({static_cast<int>(node), i});
    }
    candidates_.insert(candidates_.begin() + static_cast<std::ptrdiff_t>(after), added.begin(),
                       added.end());
}

Examination UploadSource::examine(ScanState& scan, std::size_t i) {
    start_keywords(scan);
    if (single_) return examine_single(scan);
    if (candidates_[i].comment) return examine_comment(scan);
    return examine_member(scan, i);
}

Examination UploadSource::examine_single(ScanState& scan) {
    Examination x;
    x.examined = status_;
    x.finding = whole_ad_ ? *whole_ad_
                          : examine_held_file(scan, host_file_name(single_entry_->host), false);
    // The hold ends here: the copy and the deletion open the file anew by its exact
    // host path, each checking that it is still the one examined.
    input_.reset();
    file_.release();
    return x;
}

// The member's data, decoded through the buffer within the reading's limit (or whole,
// to test its CRC, when the configuration asks), its first bytes kept in one piece.
CandidateBytes UploadSource::read_for_examination(ScanState& scan, const CandidateRef& c,
                                                  const Reading& reading, ArchiveFault& fault) {
    const MemberRecord& m = record(c);
    CandidateBytes bytes;
    if (!m.decodable || m.encrypted) {
        bytes.state = ReadState::CANNOT_DECODE;
        bytes.size_binds = m.stops_at_size || m.encrypted;
        return bytes;
    }
    std::uint64_t limit = reading.limit;
    if (settings.archive_verify && m.size < std::numeric_limits<std::uint64_t>::max())
        limit = std::max<std::uint64_t>(limit, m.size + 1);
    std::uint64_t at = 0;
    MemberData data = format_of(c).read_member(
        c.member, limit, scan.buffer, [&](std::span<const std::byte> piece) {
            if (at < member_bytes_.size()) {
                std::size_t n = std::min(piece.size(), member_bytes_.size() - at);
                std::memmove(member_bytes_.data() + at, piece.data(), n);
            }
            at += piece.size();
            return true;
        });
    fault = data.fault;
    if (fault != ArchiveFault::NONE) return bytes;
    bytes.crc = data.crc32;
    bytes.produced = data.produced;
    if (data.ended && data.produced <= static_cast<std::uint64_t>(MAX_CHECKED_SIZE)) {
        bytes.state = ReadState::WHOLE;
        bytes.bytes = std::span<const std::byte>(member_bytes_).first(data.produced);
    } else {
        bytes.state = ReadState::PART;
    }
    return bytes;
}

Examination UploadSource::examine_member(ScanState& scan, std::size_t i) {
    const CandidateRef c = candidates_[i];
    const MemberRecord& m = record(c);
    Examination x;
    Candidate candidate = member_candidate(m);
    Reading reading = plan_reading(scan.rules, candidate);
    ArchiveFault fault = ArchiveFault::NONE;
    fault_ref_ = c;
    CandidateBytes bytes = read_for_examination(scan, c, reading, fault);
    std::optional<ArchiveSignature> nested;
    if (fault == ArchiveFault::NONE && bytes.state != ReadState::CANNOT_DECODE) {
        // A member that is an archive of its own is examined member by member.
        std::size_t head =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.produced, member_bytes_.size()));
        if (bytes.state == ReadState::WHOLE) head = bytes.bytes.size();
        MemoryInput start(std::span<const std::byte>(member_bytes_).first(head));
        nested = identify(start);
        if (nested->type == ArchiveType::NONE) nested.reset();
        candidate.holds_archive = nested.has_value();
        reading = plan_reading(scan.rules, candidate);
    }
    if (fault == ArchiveFault::NONE) {
        x.finding =
            examine_candidate({&scan.rules, &keywords_, scan.buffer}, candidate, reading, bytes);
        if (nested && x.finding.verdict != Verdict::AD) fault = nest(scan, i, *nested);
    }
    if (fault != ArchiveFault::NONE) {
        x.finding.verdict = Verdict::SOURCE_FAULT;
        x.fault = static_cast<int>(fault);
    }
    return x;
}

// Reads the member whole into memory, within the limits of the tree, and takes the
// members of the archive it holds as candidates right after it.
ArchiveFault UploadSource::nest(ScanState& scan, std::size_t i, const ArchiveSignature& id) {
    const CandidateRef c = candidates_[i];
    ArchiveFault refusal = refusal_of(id);
    if (refusal == ArchiveFault::FORMAT_NOT_READ) fault_name_ = std::string(id.name);
    if (refusal != ArchiveFault::NONE) return refusal;
    const ArchiveNode& parent = nodes_[static_cast<std::size_t>(c.node)];
    const MemberRecord& m = record(c);
    if (parent.depth + 1 > MAX_NESTING || m.size > MAX_NESTED_BYTES - nested_bytes_)
        return ArchiveFault::LIMITS;
    ArchiveNode node;
    node.format = make_format(id.type, file_.target(), own_name(m.name));
    if (!node.format) return ArchiveFault::NO_MEMORY;
    node.parent = c.node;
    node.parent_member = c.member;
    node.depth = parent.depth + 1;
    node.path = member_path(c);
    node.bytes.reserve(static_cast<std::size_t>(m.size));
    MemberData data = format_of(c).read_member(
        c.member, m.size + 1, scan.buffer, [&](std::span<const std::byte> piece) {
            node.bytes.insert(node.bytes.end(), piece.begin(), piece.end());
            return true;
        });
    if (data.fault != ArchiveFault::NONE) return data.fault;
    nested_bytes_ += node.bytes.size();
    node.memory = std::make_unique<MemoryInput>(node.bytes);
    nodes_.push_back(std::move(node));
    std::size_t index = nodes_.size() - 1;
    std::size_t member = 0;
    ArchiveFault fault = open_node(index, member);
    if (fault == ArchiveFault::NONE) fault = check_undecodable(scan, index, member);
    if (fault != ArchiveFault::NONE) {
        // The fault is the nested archive's: its line names the archive, or its member.
        fault_ref_ = {static_cast<int>(index),
                      member < nodes_[index].format->members().size() ? member : NO_MEMBER};
        return fault;
    }
    add_candidates(index, i + 1);
    return candidates_.size() > MAX_TREE_MEMBERS ? ArchiveFault::LIMITS : ArchiveFault::NONE;
}

Examination UploadSource::examine_comment(ScanState& scan) {
    Examination x;
    std::optional<std::string> comment = nodes_[0].format->comment();
    std::span<const std::byte> text = std::as_bytes(std::span(*comment));
    Candidate c;
    c.size = static_cast<std::int64_t>(text.size());
    Reading reading = plan_reading(scan.rules, c);
    CandidateBytes bytes;
    bytes.state = ReadState::WHOLE;
    bytes.bytes = text;
    bytes.crc = ~crc32_update(CRC32_PRESET, text);
    x.finding = examine_candidate({&scan.rules, &keywords_, scan.buffer}, c, reading, bytes);
    return x;
}

std::string UploadSource::member_path(const CandidateRef& c) const {
    const ArchiveNode& node = nodes_[static_cast<std::size_t>(c.node)];
    const std::string& name = record(c).name;
    return node.path.empty() ? name : node.path + "/" + name;
}

std::string UploadSource::shown_name(std::size_t i) const {
    if (single_) return printable_name(upper_case(host_file_name(single_entry_->host)));
    if (candidates_[i].comment) return COMMENT_SHOWN;
    return printable_name(upper_case(member_path(candidates_[i])));
}

// A member's path as the archive holds it (case kept, so that a program can act on it);
// a comment has no name a list can hold.
std::string UploadSource::listed_name(std::size_t i) const {
    if (single_) return list_file_name(upper_case(host_file_name(single_entry_->host)));
    if (candidates_[i].comment) return {};
    return member_path(candidates_[i]);
}

int UploadSource::store_copy(std::size_t i, const Examination& x, const std::string& copy_path,
                             std::span<std::byte> buffer) {
    if (single_) return copy_with_timestamp(single_entry_->host, x.examined, copy_path, buffer);
    NewFile to;
    if (!to.create(copy_path))
        return to.error() == PlatformError::EXISTS ? COPY_NAME_TAKEN : COPY_FAILED;
    Platform& os = platform();
    bool written = true;
    const CandidateRef c = candidates_[i];
    if (c.comment) {
        std::string comment = nodes_[0].format->comment().value_or("");
        std::span<const std::byte> text = std::as_bytes(std::span(comment));
        written = os.write(to.handle(), text) == static_cast<long>(text.size());
        return written && to.complete() ? COPY_DONE : COPY_FAILED;
    }
    // The member's bytes, decoded again; one that cannot be decoded gives no copy.
    const MemberRecord& m = record(c);
    MemberData data = format_of(c).read_member(
        c.member, m.size + 1, buffer, [&](std::span<const std::byte> piece) {
            written = os.write(to.handle(), piece) == static_cast<long>(piece.size());
            return written;
        });
    bool copied = written && data.fault == ArchiveFault::NONE && data.ended &&
                  os.set_file_stamp(to.handle(), m.stamp) == 0 && to.complete();
    return copied ? COPY_DONE : COPY_FAILED;
}

std::string UploadSource::dispose(std::size_t i, const Examination& x, const std::string& shown) {
    if (single_) {
        std::string error = delete_examined(single_entry_->host, x.examined, shown);
        single_removed_ = error.empty();
        return error;
    }
    const CandidateRef c = candidates_[i];
    if (c.comment) {
        new_comment_ = settings.archive_comment;
    } else {
        nodes_[static_cast<std::size_t>(c.node)].removed.push_back(c.member);
    }
    return {};
}

int UploadSource::refuse(ScanState&, std::size_t i, const Examination& x) {
    const CandidateRef c = candidates_[i];
    if (x.finding.verdict == Verdict::CANNOT_EXAMINE)
        return refuse_with(record(c).encrypted ? ArchiveFault::ENCRYPTED : ArchiveFault::METHOD,
                           &c);
    return refuse_with(static_cast<ArchiveFault>(x.fault), &fault_ref_);
}

// The archive as the lines show it: the upload, or an archive nested in it by the
// upload's name and its path inside.
std::string UploadSource::archive_shown(int node) const {
    const std::string& path = nodes_[static_cast<std::size_t>(node)].path;
    return path.empty() ? shown_ : shown_ + "/" + printable_name(upper_case(path));
}

// Reports the fault on the console and in the log (which would otherwise tell of
// removals that never happen); the scan ends with its code, the archive untouched. `c`
// names the archive of the tree that it concerns and, where the line names one, the
// member.
int UploadSource::refuse_with(ArchiveFault fault, const CandidateRef* c) {
    const FaultText& t = text_of(fault);
    std::string archive = c && !single_ ? archive_shown(c->node) : shown_;
    int node = c && !single_ ? c->node : 0;
    std::string line;
    if (fault == ArchiveFault::DAMAGED && node < static_cast<int>(nodes_.size()) &&
        dynamic_cast<const ZipFormat*>(nodes_[static_cast<std::size_t>(node)].format.get())) {
        // A ZIP archive's headers are its central directory, as ZIP tools say.
        line = format_text("ERROR: The central directory of '%s' is damaged or truncated.",
                           archive.c_str());
    } else if (t.names_member && c && !single_ && c->member != NO_MEMBER) {
        const MemberRecord& m = record(*c);
        std::string third = fault == ArchiveFault::FORMAT_NOT_READ ? fault_name_ : m.method;
        line = format_text(t.text, printable_name(upper_case(m.name)).c_str(), archive.c_str(),
                           printable_name(third).c_str());
    } else {
        line = format_text(t.text, archive.c_str());
    }
    report_line(line);
    return t.code;
}

// An archive nested in another, cleaned in memory; its parent is then rewritten with
// its new bytes, or without it when nothing but ads is left of it.
ArchiveFault UploadSource::rewrite_nested(std::size_t index, std::size_t& member) {
    ArchiveNode& node = nodes_[index];
    if (node.removed.empty() && node.replaced.empty()) return ArchiveFault::NONE;
    ArchiveNode& parent = nodes_[static_cast<std::size_t>(node.parent)];
    if (node.removed.size() == node.with_data) {
        parent.removed.push_back(node.parent_member);
        return ArchiveFault::NONE;
    }
    if (!node.format->can_rewrite()) {
        member = node.removed.empty() ? 0 : node.removed.front();
        return ArchiveFault::CANNOT_CLEAN;
    }
    std::sort(node.removed.begin(), node.removed.end());
    ArchiveChanges changes;
    changes.removed = node.removed;
    changes.replaced = node.replaced;
    MemoryOutput out;
    ArchiveFault fault = node.format->write_without(changes, out);
    if (fault != ArchiveFault::NONE) return fault;
    node.rewritten = std::move(out.bytes());
    parent.replaced.push_back({node.parent_member, node.rewritten});
    return ArchiveFault::NONE;
}

int UploadSource::finish(ScanState& scan, int code) {
    if (single_) {
        // An upload that was itself an ad is gone (or stored): the board must not list it.
        // A sweep's archive is one file of its tree, gone as an ad of its directory goes.
        if (single_removed_ && !listed_ && scan.ads_in_place == 0 && scan.files_unreadable == 0)
            return EXIT_UPLOAD_IS_AD;
        return code;
    }
    // Innermost first: a nested archive comes after the one it is in.
    for (std::size_t index = nodes_.size(); index-- > 1;) {
        std::size_t member = 0;
        ArchiveFault fault = rewrite_nested(index, member);
        if (fault != ArchiveFault::NONE) {
            CandidateRef c{static_cast<int>(index), member};
            return refuse_with(fault, &c);
        }
    }
    ArchiveNode& root = nodes_[0];
    if (root.removed.empty() && root.replaced.empty() && !new_comment_) {
        rewritten_ = true;  // nothing to leave
        return code;
    }
    // An archive of ads alone is no upload; left as it was, the processor rejects it.
    if (!root.removed.empty() && root.removed.size() == root.with_data)
        return refuse_with(ArchiveFault::ALL_ADS);
    if (!root.format->can_rewrite()) {
        CandidateRef c{0, root.removed.empty() ? NO_MEMBER : root.removed.front()};
        return refuse_with(ArchiveFault::CANNOT_CLEAN, &c);
    }
    std::sort(root.removed.begin(), root.removed.end());
    ArchiveChanges changes;
    changes.removed = root.removed;
    changes.replaced = root.replaced;
    changes.comment = new_comment_;
    ArchiveFault fault = ArchiveFault::REWRITE_FAILED;
    if (file_.begin_commit()) {
        HandleOutput out(file_.replacement());
        fault = root.format->write_without(changes, out);
        if (fault == ArchiveFault::NONE && !file_.finish_commit())
            fault = ArchiveFault::REWRITE_FAILED;
        if (fault != ArchiveFault::NONE) file_.abandon_commit();
    }
    if (fault != ArchiveFault::NONE) return refuse_with(fault);
    rewritten_ = true;
    return code;
}

// The archive's host path (where a link leads), and for a member its path in the tree
// as stored: "INNER.ZIP/AD.TXT" for a member of an archive nested in it.
ReportPlace UploadSource::report_place(std::size_t i) const {
    if (single_) return {single_entry_->host.text, std::nullopt};
    const CandidateRef& c = candidates_[i];
    if (c.comment) return {file_.target().text, std::nullopt};
    return {file_.target().text, member_path(c)};
}

int UploadSource::no_memory(ScanState&) {
    return refuse_with(ArchiveFault::NO_MEMORY);
}

}  // namespace

FileKind upload_kind(ArchiveInput& input) {
    ArchiveSignature id = identify(input);
    if (id.read_failed) return FileKind::UNREADABLE;
    return id.type == ArchiveType::NONE ? FileKind::SINGLE : FileKind::ARCHIVE;
}

std::unique_ptr<Source> archive_unit_source(const HostPath& archive, const FileId& listed) {
    return std::make_unique<UploadSource>(archive, listed);
}

int scan_upload(const std::string& upload_path, const std::string& list_path,
                std::span<std::byte> buffer) {
    UploadSource source(upload_path);
    return scan_source(source, list_path, buffer);
}
