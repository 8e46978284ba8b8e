// The archive's records read a second time, by a reader of their own beside libzip's:
// the end of central directory record (in its zip64 form too), every central record,
// and every member's local header. libzip reads a member's data from where its local
// header says and keeps the member so in a rewrite, but it does not tell where that
// header lies, and its own consistency check refuses valid zip64 and streamed archives
// made by Info-ZIP. An extractor that goes by the local headers alone would see another
// archive than the one examined wherever a local header disagrees with its central
// record, so each must agree, and both readers must see the same central records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

// A member's central record as libzip read it.
struct CentralRecord {
    std::string name;  // the stored bytes, unconverted
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint16_t method = 0;
};

enum class LayoutResult {
    AGREES,
    DIRECTORY_DAMAGED,       // the records are not where they should be, or disagree
    MULTI_DISK,              // the records name other disks than this one
    LOCAL_HEADER_DISAGREES,  // with its member's central record
    UNREADABLE,              // a read failed
};

struct LayoutCheck {
    LayoutResult result = LayoutResult::AGREES;
    std::size_t member = 0;  // the first member concerned, for LOCAL_HEADER_DISAGREES
};

// The i-th central record as libzip read it, in the directory's order.
using RecordOf = std::function<const CentralRecord&(std::size_t i)>;

// Checks the held archive `h` of `size` bytes against the `count` central records that
// libzip read. Reads through a block of its own of 128 KiB, which holds any one record
// whole.
LayoutCheck check_layout(Handle h, std::int64_t size, std::size_t count, const RecordOf& record);
