#include "archive/archive_scan.h"

#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "config/configuration.h"
#include "detect/disposal.h"
#include "detect/exemptions.h"
#include "detect/keyword_match.h"
#include "detect/scan.h"
#include "detect/scan_state.h"
#include "platform/dos_path.h"
#include "platform/file_replacement.h"
#include "session/console.h"
#include "session/exit_codes.h"

namespace {

// Each fault's exit code and line. A line that names a member has two "%s", the
// member's path and the archive's (METHOD a third, the method's name); the others have
// the archive's alone.
struct FaultText {
    ArchiveFault fault;
    int code;
    bool names_member;
    const char* text;
};

constexpr FaultText FAULT_TEXTS[] = {
    {ArchiveFault::CANNOT_OPEN, EXIT_ARCHIVE_UNREADABLE, false,
     "ERROR: Unable to open archive '%s'."},
    {ArchiveFault::UNREADABLE, EXIT_ARCHIVE_UNREADABLE, false,
     "ERROR: Unable to read archive '%s'."},
    {ArchiveFault::NOT_AN_ARCHIVE, EXIT_NOT_A_ZIP, false, "ERROR: '%s' is not a ZIP archive."},
    {ArchiveFault::DAMAGED, EXIT_ARCHIVE_DAMAGED, false,
     "ERROR: The central directory of '%s' is damaged or truncated."},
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
};

const FaultText& text_of(ArchiveFault fault) {
    for (const FaultText& t : FAULT_TEXTS) {
        if (t.fault == fault) return t;
    }
    return FAULT_TEXTS[0];
}

// The archive's comment in the detection line, where a member's path stands.
constexpr const char* COMMENT_SHOWN = "ARCHIVE COMMENT";
// Said after the action of an ad that was recognised by its directory record alone,
// its data being in a method that cannot be read (or encrypted).
constexpr std::string_view FROM_DIRECTORY = " (by its directory record)";

// A member's path as the console and the log show it, like a file's name.
std::string shown_path(const MemberRecord& m) {
    return printable_name(upper_case(m.name));
}

// Its name without its folders, which EXCLUDE patterns match as they match a file's:
// DOS archivers separate folders with a backslash.
std::string_view member_name(const MemberRecord& m) {
    std::string_view path = m.name;
    std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

bool is_excluded_member(const MemberRecord& m) {
    return is_excluded(settings.exclude, member_name(m));
}

bool is_large(const MemberRecord& m) {
    return m.size > static_cast<std::uint64_t>(MAX_CHECKED_SIZE);
}

// Due for the keyword test when no record has it.
bool wants_keyword_test(const MemberRecord& m) {
    return m.size <= static_cast<std::uint64_t>(MAX_KEYWORD_SCAN_SIZE) && !is_excluded_member(m);
}

struct ArchiveScan {
    ScanState scan;
    Archive archive;
    std::string shown;  // the archive's path as typed, upper-cased
    std::string list_path;
    bool listing = false;
    std::vector<std::size_t> removed;  // ads to leave out of the rewrite
    std::optional<std::string> new_comment;
    std::size_t files_kept = 0;

    ArchiveScan(const std::string& path, const std::string& list)
        : archive(path), shown(upper_case(path)), list_path(list) {}
};

// A member that cannot be decoded is an ad when its directory record's CRC and size
// are a record's (and not the allow database's).
bool recorded_in_directory(const ArchiveScan& a, const MemberRecord& m) {
    if (!m.crc32 || is_large(m)) return false;
    auto size = static_cast<std::uint32_t>(m.size);
    return index_holds_size(a.scan.index, size) && index_holds(a.scan.index, *m.crc32, size) &&
           !is_allowed(a.scan.allowed, *m.crc32, size);
}

// What cannot be decoded is judged from the directory alone. Recorded, it is an ad.
// Otherwise it refuses the archive when it is due for the keyword test (encrypted, or
// in a method not read). Else its declared size, which spared it the test, must be one
// that its data cannot belie: kept when every extractor stops at that size (shrink,
// reduce, implode, LZMA without an end marker), or when it is encrypted (no one brings
// anything out of it without its password, the scan no more than a downloader); a
// stream that ends by itself (deflate64, PPMd, a method this build lacks) could hold an
// ad of any size, and refuses the archive.
ArchiveFault undecodable_fault(const ArchiveScan& a, const MemberRecord& m) {
    if (recorded_in_directory(a, m)) return ArchiveFault::NONE;
    if (wants_keyword_test(m)) return m.encrypted ? ArchiveFault::ENCRYPTED : ArchiveFault::METHOD;
    if (m.encrypted || m.stops_at_size) return ArchiveFault::NONE;
    return ArchiveFault::METHOD;
}

// Reports the fault on the console and in the log (which would otherwise tell of
// removals that never happen) and ends the scan with its code, the archive untouched.
int refuse(ArchiveScan& a, ArchiveFault fault, const MemberRecord* member = nullptr) {
    const FaultText& t = text_of(fault);
    std::string line;
    if (t.names_member && member) {
        line = format_text(t.text, shown_path(*member).c_str(), a.shown.c_str(),
                           printable_name(member->method).c_str());
    } else {
        line = format_text(t.text, a.shown.c_str());
    }
    report_line(line);
    discard_list_file(a.scan, a.list_path);
    return t.code;
}

// Stores the bytes that `fill` writes, with the stamp; the copy is complete and flushed
// before the ad may leave the archive.
template <typename Fill>
int store_copy(const std::string& copy_path, const FileStamp* stamp, const Fill& fill) {
    NewFile to;
    if (!to.create(copy_path))
        return to.error() == PlatformError::EXISTS ? COPY_NAME_TAKEN : COPY_FAILED;
    bool copied = fill(to.handle()) &&
                  (!stamp || platform().set_file_stamp(to.handle(), *stamp) == 0) && to.complete();
    return copied ? COPY_DONE : COPY_FAILED;
}

// The member's bytes, decoded again; a member that cannot be decoded gives no copy.
int copy_member(Archive& archive, std::size_t i, const std::string& copy_path,
                std::span<std::byte> buffer) {
    const MemberRecord& m = archive.members()[i];
    return store_copy(copy_path, &m.stamp, [&](Handle h) {
        bool written = true;
        MemberData data =
            archive.read_member(i, m.size + 1, buffer, [&](std::span<const std::byte> piece) {
                written = platform().write(h, piece) == static_cast<long>(piece.size());
                return written;
            });
        return written && data.fault == ArchiveFault::NONE && data.ended;
    });
}

// Stores or lists the ad; without a list file it stays to be left out of the rewrite.
Disposal dispose_member(ArchiveScan& a, std::size_t i, MatchKind kind) {
    const MemberRecord& m = a.archive.members()[i];
    Disposal d;
    std::string shown = shown_path(m);
    auto copy = [&](const std::string& copy_path) {
        return copy_member(a.archive, i, copy_path, a.scan.buffer);
    };
    if (!store_if_due(shown, kind, a.scan.storage, copy, d)) return d;
    if (a.listing) {
        d.error_line = list_ad(m.name, shown, a.scan.list_stream);
        d.in_place = !d.error_line.empty();
    }
    return d;
}

struct Finding {
    MatchKind kind = MATCH_NONE;
    int set = NO_MATCHING_SET;
    bool skipped = false;         // shown as skipped: too large, or excluded from the test
    bool from_directory = false;  // recognised by its directory record alone
    ArchiveFault fault = ArchiveFault::NONE;
};

// How far a member's data are decoded: far enough to prove the size that decides what
// is done with it (one byte past it, or past the largest size examined), or whole when
// the configuration asks for every member's CRC.
std::uint64_t proof_limit(const MemberRecord& m) {
    std::uint64_t past_size =
        m.size == std::numeric_limits<std::uint64_t>::max() ? m.size : m.size + 1;
    if (settings.archive_verify) return past_size;
    return std::min<std::uint64_t>(past_size, static_cast<std::uint64_t>(MAX_CHECKED_SIZE) + 1);
}

// The member's data, decoded, confirm its size and CRC before its fingerprint counts; a
// small member that no record has gets the keyword test on them. A fingerprint of the
// allow database is never an ad.
Finding classify_member(ArchiveScan& a, std::size_t i) {
    const MemberRecord& m = a.archive.members()[i];
    Finding f;
    if (!m.decodable) {
        // undecodable_fault() let it pass: recorded, or kept as it is.
        f.from_directory = recorded_in_directory(a, m);
        f.kind = f.from_directory ? MATCH_FINGERPRINT : MATCH_NONE;
        f.skipped = !f.from_directory && (is_large(m) || is_excluded_member(m));
        return f;
    }
    MemberData data = a.archive.read_member(i, proof_limit(m), a.scan.buffer,
                                            [](std::span<const std::byte>) { return true; });
    f.fault = data.fault;
    if (f.fault != ArchiveFault::NONE) return f;
    if (is_large(m)) {
        f.skipped = true;
        return f;
    }
    auto size = static_cast<std::uint32_t>(m.size);
    if (is_allowed(a.scan.allowed, data.crc32, size)) return f;
    if (index_holds_size(a.scan.index, size) && index_holds(a.scan.index, data.crc32, size)) {
        f.kind = MATCH_FINGERPRINT;
    } else if (wants_keyword_test(m)) {
        f.set =
            match_keyword_sets(a.scan.matcher, data.whole.value_or(std::span<const std::byte>()));
        if (f.set != NO_MATCHING_SET) f.kind = MATCH_KEYWORD_SET;
    } else {
        f.skipped = is_excluded_member(m);
    }
    return f;
}

// Examines one member that holds data; NONE, or the fault that ends the scan.
ArchiveFault examine_member(ArchiveScan& a, std::size_t i) {
    const MemberRecord& m = a.archive.members()[i];
    ScanState& scan = a.scan;
    ++scan.files_checked;
    std::string shown = shown_path(m);
    show_progress(scan, CHECKING_START, shown);
    Finding f = classify_member(a, i);
    if (f.fault != ArchiveFault::NONE) {
        console_write("\n");  // ends the progress line
        return f.fault;
    }
    if (f.skipped) show_progress(scan, SKIPPING_START, shown);
    if (f.kind == MATCH_NONE) {
        ++a.files_kept;
        return ArchiveFault::NONE;
    }
    ++scan.ads_found;
    Disposal d = dispose_member(a, i, f.kind);
    if (f.from_directory) d.action_text += FROM_DIRECTORY;
    report_detection(scan, f.kind, f.set, d);
    if (!a.listing && !d.in_place) {
        a.removed.push_back(i);
    } else {
        ++a.files_kept;
    }
    return ArchiveFault::NONE;
}

// The archive's own comment, where boards stamped their ad on every upload, gets the
// keyword test; an ad comment is stored like a member and cleared in the rewrite, or
// replaced by the configuration's ARCHIVE_COMMENT. A list file cannot name it: it stays.
void examine_comment(ArchiveScan& a) {
    std::optional<std::string> comment = a.archive.comment();
    if (!comment || comment->empty()) return;
    std::span<const std::byte> bytes = std::as_bytes(std::span(*comment));
    int set = match_keyword_sets(a.scan.matcher, bytes);
    if (set == NO_MATCHING_SET) return;
    ++a.scan.ads_found;
    Disposal d;
    auto copy = [&](const std::string& copy_path) {
        return store_copy(copy_path, nullptr, [&](Handle h) {
            return platform().write(h, bytes) == static_cast<long>(bytes.size());
        });
    };
    if (store_if_due(COMMENT_SHOWN, MATCH_KEYWORD_SET, a.scan.storage, copy, d)) {
        if (a.listing) {
            d.error_line =
                format_text("      ERROR: %s cannot be listed; it is kept.", COMMENT_SHOWN);
            d.in_place = true;
        } else {
            a.new_comment = settings.archive_comment;
        }
    }
    report_detection(a.scan, MATCH_KEYWORD_SET, set, d);
}

// Every check that the directory allows is made before the first member is examined:
// a member that cannot be decoded and must be refused is refused before any copy.
ArchiveFault check_undecodable(const ArchiveScan& a, std::size_t& member) {
    const std::vector<MemberRecord>& members = a.archive.members();
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!members[i].has_data || members[i].decodable) continue;
        member = i;
        ArchiveFault fault = undecodable_fault(a, members[i]);
        if (fault != ArchiveFault::NONE) return fault;
    }
    return ArchiveFault::NONE;
}

int scan_members(ArchiveScan& a, const std::string& archive_path) {
    ScanState& scan = a.scan;
    int code = start_scan(scan);
    if (code != 0) return code;
    if (!a.archive.hold()) return refuse(a, ArchiveFault::CANNOT_OPEN);
    // A list file of the archive's name would empty the upload.
    scan.own_files.push_back(a.archive.id());
    if (open_list_file(scan, a.list_path) != 0) return EXIT_BAD_FILE;
    a.listing = scan.list_stream != nullptr;
    log_write(format_text("   Processing archive '%s' for BBS ads...\n",
                          upper_case(archive_path).c_str()));

    std::size_t member = 0;
    ArchiveFault fault = a.archive.open(member);
    if (fault == ArchiveFault::NONE) fault = check_undecodable(a, member);
    const std::vector<MemberRecord>& members = a.archive.members();
    if (fault != ArchiveFault::NONE)
        return refuse(a, fault, member < members.size() ? &members[member] : nullptr);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!members[i].has_data) continue;
        fault = examine_member(a, i);
        if (fault != ArchiveFault::NONE) return refuse(a, fault, &members[i]);
    }
    examine_comment(a);
    code = finish_scan(scan, a.list_path);
    if (a.removed.empty() && !a.new_comment) return code;
    // An archive of ads alone is no upload; left as it was, the processor rejects it.
    if (!a.removed.empty() && a.files_kept == 0) return refuse(a, ArchiveFault::ALL_ADS);
    ArchiveChanges changes;
    changes.removed = a.removed;
    changes.comment = a.new_comment;
    fault = a.archive.rewrite(changes);
    return fault == ArchiveFault::NONE ? code : refuse(a, fault);
}

}  // namespace

int scan_archive(const std::string& archive_path, const std::string& list_path,
                 std::span<std::byte> buffer) {
    ArchiveScan a(archive_path, list_path);
    a.scan.buffer = buffer;
    try {
        return scan_members(a, archive_path);
    } catch (const std::bad_alloc&) {
        if (a.scan.files_checked != 0) console_write("\n");  // ends the progress line
        return refuse(a, ArchiveFault::NO_MEMORY);
    }
}
