// The ZIP reader on any image, held as an upload is: of an archive that passes its
// checks, every member decoded within any limit gives no more than the limit, whole
// data that match its record or a fault, and never more than its declared size; and the
// archive rewritten without its first member that holds data passes the checks again
// and holds the other members with their records unchanged.
#include <string>
#include <vector>

#include "archive/archive_io.h"
#include "archive/zip_format.h"
#include "detect/examination_limits.h"
#include "detect/scan.h"
#include "fingerprint/crc32.h"
#include "fingerprint/crc32_reference.h"
#include "fuzz_support.h"

namespace {

bool same_record(const MemberRecord& a, const MemberRecord& b) {
    return a.name == b.name && a.crc32 == b.crc32 && a.size == b.size &&
           a.compressed_size == b.compressed_size && a.method == b.method &&
           a.has_data == b.has_data && a.encrypted == b.encrypted;
}

void check_members(ZipFormat& zip) {
    for (std::size_t i = 0; i < zip.members().size(); ++i) {
        const MemberRecord& m = zip.members()[i];
        if (!m.has_data || !m.decodable) continue;
        std::uint64_t limit =
            std::min<std::uint64_t>(m.size + 1, static_cast<std::uint64_t>(MAX_CHECKED_SIZE) + 1);
        std::uint64_t seen = 0;
        std::uint32_t crc = CRC32_PRESET;
        MemberData data =
            zip.read_member(i, limit, fuzz_buffer(), [&](std::span<const std::byte> p) {
                seen += p.size();
                crc = crc32_update_bytewise(crc, p);
                return true;
            });
        require(seen <= limit, "more than the limit was handed on");
        if (data.fault != ArchiveFault::NONE) continue;
        require(seen <= m.size, "more than the declared size passed");
        require(seen == data.produced && ~crc == data.crc32,
                "the data handed on are not those told");
        if (data.ended) {
            require(seen == m.size && (!m.crc32 || ~crc == *m.crc32),
                    "data that do not match their record passed as whole");
        }
        require(!data.whole || data.whole->size() == seen, "the whole data are not all of them");
    }
}

// The first member with data leaves; the others must stay as they were.
void check_rewrite(ZipFormat& zip) {
    std::vector<MemberRecord> before = zip.members();
    std::size_t first = 0;
    while (first < before.size() && !before[first].has_data)
        ++first;
    if (first == before.size()) return;
    std::size_t removed[] = {first};
    ArchiveChanges changes;
    changes.removed = removed;
    MemoryOutput out;
    if (zip.write_without(changes, out) != ArchiveFault::NONE) return;
    before.erase(before.begin() + static_cast<std::ptrdiff_t>(first));

    MemoryInput input(out.bytes());
    ZipFormat again;
    std::size_t member = 0;
    require(again.open(input, member) == ArchiveFault::NONE,
            "the rewritten archive fails its checks");
    require(again.members().size() == before.size(), "the rewrite lost or added a member");
    for (std::size_t i = 0; i < before.size(); ++i)
        require(same_record(again.members()[i], before[i]), "the rewrite changed a record");
    require(again.comment() == zip.comment(), "the rewrite changed the comment");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryInput input(std::span(reinterpret_cast<const std::byte*>(data), size));
    ZipFormat zip;
    std::size_t member = 0;
    if (zip.open(input, member) != ArchiveFault::NONE) {
        require(member <= zip.members().size(), "a fault names no member");
        return 0;
    }
    check_members(zip);
    check_rewrite(zip);
    return 0;
}
