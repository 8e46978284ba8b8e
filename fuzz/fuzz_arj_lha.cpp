// The ARJ and LHA readers on any image, each in turn. Of an archive that opens, every
// decodable member gives at most its declared size, and data that end within the limit
// and pass as whole match their record; and the archive rewritten without its first
// member, with its second replaced, opens again with the other records unchanged and
// the replaced member's new data.
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_io.h"
#include "archive/arj_format.h"
#include "archive/lha_format.h"
#include "fingerprint/crc32.h"
#include "fingerprint/crc32_reference.h"
#include "fuzz_support.h"

namespace {

// What the scan asks of a member: its data up to one byte past the examined size.
constexpr std::uint64_t LIMIT = 32769;

bool same_record(const MemberRecord& a, const MemberRecord& b) {
    return a.name == b.name && a.size == b.size && a.compressed_size == b.compressed_size &&
           a.crc32 == b.crc32 && a.method == b.method && a.has_data == b.has_data &&
           a.encrypted == b.encrypted;
}

void check_members(ArchiveFormat& format) {
    for (std::size_t i = 0; i < format.members().size(); ++i) {
        const MemberRecord& m = format.members()[i];
        std::uint64_t seen = 0;
        std::uint32_t crc = CRC32_PRESET;
        MemberData data =
            format.read_member(i, LIMIT, fuzz_buffer(), [&](std::span<const std::byte> p) {
                seen += p.size();
                crc = crc32_update_bytewise(crc, p);
                return true;
            });
        require(seen <= m.size && seen <= LIMIT, "more than the declared size was handed on");
        require(data.produced == seen || data.fault != ArchiveFault::NONE,
                "the bytes produced are not those handed on");
        if (data.fault != ArchiveFault::NONE || !data.ended || !m.has_data) continue;
        require(seen == m.size, "data that ended short passed as whole");
        require(~crc == data.crc32, "the CRC given is not that of the data");
        require(!m.crc32 || *m.crc32 == data.crc32, "data that do not match their record passed");
        require(!data.whole || data.whole->size() == seen, "the whole data are not all of them");
    }
}

template <typename Format>
void check_rewrite(Format& format) {
    const std::vector<MemberRecord>& before = format.members();
    if (before.size() < 2) return;
    std::vector<std::size_t> removed = {0};
    const std::string fresh = "fresh data";
    std::vector<ReplacedMember> replaced;
    if (before[1].has_data)
        replaced.push_back(
            {1, std::span(reinterpret_cast<const std::byte*>(fresh.data()), fresh.size())});
    MemoryOutput out;
    if (format.write_without({removed, replaced, std::nullopt}, out) != ArchiveFault::NONE) return;

    MemoryInput again_input(out.bytes());
    Format again;
    std::size_t member = 0;
    require(again.open(again_input, member) == ArchiveFault::NONE, "the rewrite fails its checks");
    require(again.members().size() == before.size() - 1, "the rewrite lost or added a member");
    for (std::size_t i = 2; i < before.size(); ++i)
        require(same_record(again.members()[i - 1], before[i]), "the rewrite changed a record");
    if (!before[1].has_data) return;
    std::string got;
    MemberData data = again.read_member(0, LIMIT, fuzz_buffer(), [&](std::span<const std::byte> p) {
        got.append(reinterpret_cast<const char*>(p.data()), p.size());
        return true;
    });
    require(data.fault == ArchiveFault::NONE && got == fresh, "the replaced data do not read back");
}

template <typename Format>
void check(std::span<const std::byte> bytes) {
    MemoryInput input(bytes);
    Format format;
    std::size_t member = 0;
    if (format.open(input, member) != ArchiveFault::NONE) {
        require(member <= format.members().size(), "a fault names no member");
        return;
    }
    check_members(format);
    check_rewrite(format);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    check<ArjFormat>(bytes);
    check<LhaFormat>(bytes);
    return 0;
}
