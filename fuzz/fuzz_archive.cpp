// The archive reader on any image: libzip reading through the platform's source, and
// the checks beside it. Of an archive that passes the checks, every member the scan
// would read gives whole data that match its record, or a fault, and never more than
// its declared size; and the archive rewritten without its first file member passes
// the checks again and holds the other members with their records unchanged.
#include <string>
#include <vector>

#include "archive/archive.h"
#include "detect/examination_limits.h"
#include "fingerprint/crc32.h"
#include "fingerprint/crc32_reference.h"
#include "fuzz_support.h"

namespace {

std::string archive_path;

bool same_record(const ArchiveMember& a, const ArchiveMember& b) {
    return a.central.name == b.central.name && a.central.crc == b.central.crc &&
           a.central.size == b.central.size &&
           a.central.compressed_size == b.central.compressed_size &&
           a.central.method == b.central.method && a.is_file == b.is_file;
}

void check_members(Archive& archive) {
    for (const ArchiveMember& m : archive.members()) {
        if (!m.is_file || m.central.size > static_cast<std::uint64_t>(MAX_CHECKED_SIZE)) continue;
        std::uint64_t seen = 0;
        std::uint32_t crc = CRC32_PRESET;
        ZipMemberData data =
            archive.read_member(m, fuzz_buffer(), [&](std::span<const std::byte> p) {
                seen += p.size();
                crc = crc32_update_bytewise(crc, p);
                return true;
            });
        require(seen <= m.central.size, "more than the declared size was handed on");
        if (data.fault != ArchiveFault::NONE) continue;
        require(seen == m.central.size && ~crc == m.central.crc,
                "data that do not match their record passed as whole");
        require(!data.whole || data.whole->size() == seen, "the whole data are not all of them");
    }
}

// The first file member leaves; the others must stay as they were.
void check_rewrite(Archive& archive) {
    std::vector<ArchiveMember> before = archive.members();
    std::size_t first = 0;
    while (first < before.size() && !before[first].is_file)
        ++first;
    if (first == before.size()) return;
    std::size_t removed[] = {first};
    if (archive.remove_members(removed) != ArchiveFault::NONE) return;
    before.erase(before.begin() + static_cast<std::ptrdiff_t>(first));

    Archive again(archive_path);
    require(again.hold(), "the rewritten archive cannot be held");
    std::size_t member = 0;
    require(again.open(member) == ArchiveFault::NONE, "the rewritten archive fails its checks");
    require(again.members().size() == before.size(), "the rewrite lost or added a member");
    for (std::size_t i = 0; i < before.size(); ++i)
        require(same_record(again.members()[i], before[i]), "the rewrite changed a record");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    archive_path = scratch_path("a.zip");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_bytes(archive_path, std::string_view(reinterpret_cast<const char*>(data), size));
    Archive archive(archive_path);
    require(archive.hold(), "a scratch archive cannot be held");
    std::size_t member = 0;
    if (archive.open(member) != ArchiveFault::NONE) {
        require(member <= archive.members().size(), "a fault names no member");
        return 0;
    }
    check_members(archive);
    check_rewrite(archive);
    return 0;
}
