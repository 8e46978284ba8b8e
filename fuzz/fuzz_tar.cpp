// The signature table and the tar format on any image. Telling the format never fails;
// of a tar that opens, every member with data decodes to at most its declared size
// (exactly it, when the limit allows), and the archive rewritten without its first
// member with data opens again and holds every other member as it was.
#include <string>
#include <vector>

#include "archive/archive_io.h"
#include "archive/archive_signature.h"
#include "archive/tar_format.h"
#include "fuzz_support.h"

namespace {

bool same_member(const MemberRecord& a, const MemberRecord& b) {
    return a.name == b.name && a.size == b.size && a.has_data == b.has_data &&
           a.decodable == b.decodable && a.stamp.modified_sec == b.stamp.modified_sec;
}

void check_members(TarFormat& tar) {
    for (std::size_t i = 0; i < tar.members().size(); ++i) {
        const MemberRecord& m = tar.members()[i];
        std::uint64_t seen = 0;
        MemberData data =
            tar.read_member(i, 1 << 16, fuzz_buffer(), [&](std::span<const std::byte> p) {
                seen += p.size();
                return true;
            });
        if (data.fault != ArchiveFault::NONE) continue;
        require(seen == data.produced && seen <= m.size,
                "more than the declared size was handed on");
        require(!m.has_data || data.ended == (m.size <= (1 << 16)),
                "the data's end was told wrongly");
    }
}

void check_rewrite(TarFormat& tar) {
    std::size_t first = 0;
    while (first < tar.members().size() && !tar.members()[first].has_data)
        ++first;
    if (first == tar.members().size()) return;
    std::vector<std::size_t> removed = {first};
    MemoryOutput out;
    require(tar.write_without({removed, {}, std::nullopt}, out) == ArchiveFault::NONE,
            "an archive that opened could not be rewritten");
    MemoryInput again(out.bytes());
    TarFormat reread;
    std::size_t member = 0;
    require(reread.open(again, member) == ArchiveFault::NONE,
            "the rewritten archive does not open");
    require(reread.members().size() + 1 == tar.members().size(), "other members left or came");
    for (std::size_t i = 0, j = 0; i < tar.members().size(); ++i) {
        if (i == first) continue;
        require(same_member(tar.members()[i], reread.members()[j++]), "a kept member changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    MemoryInput input(bytes);
    (void)identify_archive(input);
    TarFormat tar;
    std::size_t member = 0;
    if (tar.open(input, member) != ArchiveFault::NONE) return 0;
    check_members(tar);
    check_rewrite(tar);
    return 0;
}
