#include "archive/archive_scan.h"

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
// member's path and the archive's; the others have the archive's alone.
struct FaultText {
    ArchiveFault fault;
    int code;
    bool names_member;
    const char* text;
};

constexpr FaultText FAULT_TEXTS[] = {
    {ArchiveFault::CANNOT_OPEN, EXIT_ARCHIVE_UNREADABLE, false,
     "ERROR: Unable to open archive '%s'."},
    {ArchiveFault::NO_LIBZIP, EXIT_ARCHIVE_UNREADABLE, false,
     "ERROR: Unable to load libzip to read archive '%s'."},
    {ArchiveFault::UNREADABLE, EXIT_ARCHIVE_UNREADABLE, false,
     "ERROR: Unable to read archive '%s'."},
    {ArchiveFault::NOT_A_ZIP, EXIT_NOT_A_ZIP, false, "ERROR: '%s' is not a ZIP archive."},
    {ArchiveFault::DAMAGED, EXIT_ARCHIVE_DAMAGED, false,
     "ERROR: The central directory of '%s' is damaged or truncated."},
    {ArchiveFault::MULTI_DISK, EXIT_ARCHIVE_MULTI_DISK, false,
     "ERROR: '%s' is one part of a multi-disk archive."},
    {ArchiveFault::ENCRYPTED, EXIT_MEMBER_ENCRYPTED, true,
     "ERROR: Member '%s' of '%s' is encrypted."},
    {ArchiveFault::METHOD, EXIT_MEMBER_METHOD_UNSUPPORTED, true,
     "ERROR: Member '%s' of '%s' is compressed by a method that cannot be read."},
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

// A member's path as the console and the log show it, like a file's name.
std::string shown_path(const ArchiveMember& m) {
    return printable_name(upper_case(m.central.name));
}

// Its name without its folders, which EXCLUDE patterns match as they match a file's.
std::string_view member_name(const ArchiveMember& m) {
    std::string_view path = m.central.name;
    std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct ArchiveScan {
    ScanState scan;
    Archive archive;
    std::string shown;  // the archive's path as typed, upper-cased
    std::string list_path;
    bool listing = false;
    std::vector<std::size_t> removed;  // ads to leave out of the rewrite
    std::size_t files_kept = 0;

    ArchiveScan(const std::string& path, const std::string& list)
        : archive(path), shown(upper_case(path)), list_path(list) {}
};

// Reports the fault on the console and in the log (which would otherwise tell of
// removals that never happen) and ends the scan with its code, the archive untouched.
int refuse(ArchiveScan& a, ArchiveFault fault, const ArchiveMember* member = nullptr) {
    const FaultText& t = text_of(fault);
    std::string line = t.names_member && member
                           ? format_text(t.text, shown_path(*member).c_str(), a.shown.c_str())
                           : format_text(t.text, a.shown.c_str());
    report_line(line);
    discard_list_file(a.scan, a.list_path);
    return t.code;
}

// Stores the member's bytes, decompressed again, with its time stamp; the copy is
// complete and flushed before the member may leave the archive.
int copy_member(Archive& archive, const ArchiveMember& m, const std::string& copy_path,
                std::span<std::byte> buffer) {
    Platform& os = platform();
    NewFile to;
    if (!to.create(copy_path))
        return to.error() == PlatformError::EXISTS ? COPY_NAME_TAKEN : COPY_FAILED;
    bool written = true;
    MemberData data = archive.read_member(m, buffer, [&](std::span<const std::byte> piece) {
        written = os.write(to.handle(), piece) == static_cast<long>(piece.size());
        return written;
    });
    bool copied = written && data.fault == ArchiveFault::NONE &&
                  os.set_file_stamp(to.handle(), m.stamp) == 0 && to.complete();
    return copied ? COPY_DONE : COPY_FAILED;
}

// Stores or lists the ad; without a list file it stays to be left out of the rewrite.
Disposal dispose_member(ArchiveScan& a, const ArchiveMember& m, MatchKind kind) {
    Disposal d;
    std::string shown = shown_path(m);
    auto copy = [&](const std::string& copy_path) {
        return copy_member(a.archive, m, copy_path, a.scan.buffer);
    };
    if (!store_if_due(shown, kind, a.scan.storage, copy, d)) return d;
    if (a.listing) {
        d.error_line = list_ad(m.central.name, shown, a.scan.list_stream);
        d.in_place = !d.error_line.empty();
    }
    return d;
}

struct Finding {
    MatchKind kind = MATCH_NONE;
    int set = NO_MATCHING_SET;
    ArchiveFault fault = ArchiveFault::NONE;
};

// The central directory's fingerprint is confirmed from the data before it counts;
// a small member that no record has gets the keyword test on its data. A confirmed
// fingerprint of the allow database is never an ad.
Finding classify_member(ArchiveScan& a, const ArchiveMember& m) {
    Finding f;
    std::uint32_t size = static_cast<std::uint32_t>(m.central.size);
    bool recorded =
        index_holds_size(a.scan.index, size) && index_holds(a.scan.index, m.central.crc, size);
    if (!recorded && m.central.size > static_cast<std::uint64_t>(settings.keyword_size)) return f;
    MemberData data =
        a.archive.read_member(m, a.scan.buffer, [](std::span<const std::byte>) { return true; });
    f.fault = data.fault;
    if (f.fault != ArchiveFault::NONE || is_allowed(a.scan.allowed, m.central.crc, size)) return f;
    if (recorded) {
        f.kind = MATCH_FINGERPRINT;
    } else {
        f.set =
            match_keyword_sets(a.scan.matcher, data.whole.value_or(std::span<const std::byte>()));
        if (f.set != NO_MATCHING_SET) f.kind = MATCH_KEYWORD_SET;
    }
    return f;
}

// Examines one file member; NONE, or the fault that ends the scan.
ArchiveFault examine_member(ArchiveScan& a, const ArchiveMember& m, std::size_t place) {
    ScanState& scan = a.scan;
    ++scan.files_checked;
    std::string shown = shown_path(m);
    show_progress(scan, CHECKING_START, shown);
    Finding f;
    if (m.central.size > static_cast<std::uint64_t>(MAX_CHECKED_SIZE) ||
        is_excluded(settings.exclude, member_name(m))) {
        show_progress(scan, SKIPPING_START, shown);
    } else {
        f = classify_member(a, m);
    }
    if (f.fault != ArchiveFault::NONE) {
        console_write("\n");  // ends the progress line
        return f.fault;
    }
    if (f.kind == MATCH_NONE) {
        ++a.files_kept;
        return ArchiveFault::NONE;
    }
    ++scan.ads_found;
    Disposal d = dispose_member(a, m, f.kind);
    report_detection(scan, f.kind, f.set, d);
    if (!a.listing && !d.in_place) {
        a.removed.push_back(place);
    } else {
        ++a.files_kept;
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
    const std::vector<ArchiveMember>& members = a.archive.members();
    if (fault != ArchiveFault::NONE)
        return refuse(a, fault, member < members.size() ? &members[member] : nullptr);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!members[i].is_file) continue;
        fault = examine_member(a, members[i], i);
        if (fault != ArchiveFault::NONE) return refuse(a, fault, &members[i]);
    }
    code = finish_scan(scan, a.list_path);
    if (a.removed.empty()) return code;
    // An archive of ads alone is no upload; left as it was, the processor rejects it.
    if (a.files_kept == 0) return refuse(a, ArchiveFault::ALL_ADS);
    fault = a.archive.remove_members(a.removed);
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
