#include "archive/archive_signature.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "fingerprint/crc32.h"
#include "platform/little_endian.h"

namespace {

using namespace std::string_view_literals;

constexpr std::size_t HEAD_SIZE = 4096;  // an ARJ header of 2,600 bytes and its CRC fit
// A ZIP's end record (22 bytes) followed by a comment of at most 65,535 bytes.
constexpr std::size_t ZIP_END_RECORD = 22;
constexpr std::size_t TAIL_SIZE = ZIP_END_RECORD + 65535;
// How far into a DOS or Windows program an archive is looked for: self-extractors'
// programs are some 15 KiB (ARJ, LHA) to a few hundred (RAR, 7z).
constexpr std::size_t SELF_EXTRACTOR_SEARCH = 1 << 20;
constexpr std::size_t TAR_BLOCK = 512;
constexpr std::size_t ARJ_HEADER_MAX = 2600;

#if defined(NIXBILL_NO_LIBARCHIVE)
// The formats that this build reads through libarchive, which the Windows build lacks.
constexpr FormatReading LIBARCHIVE_READING = FormatReading::NOT_READ_HERE;
#else
constexpr FormatReading LIBARCHIVE_READING = FormatReading::READ;
#endif

// What is known of the file when the table is consulted.
struct Probe {
    std::span<const std::byte> head;  // from the start, at most HEAD_SIZE bytes
    std::span<const std::byte> tail;  // the last bytes, at most TAIL_SIZE
    std::uint64_t size = 0;
};

bool has(std::span<const std::byte> bytes, std::size_t at, std::string_view magic) {
    if (at > bytes.size() || bytes.size() - at < magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
}

unsigned byte_at(std::span<const std::byte> bytes, std::size_t at) {
    return at < bytes.size() ? static_cast<unsigned>(bytes[at]) : 0x100;
}

std::uint32_t crc_of(std::span<const std::byte> bytes) {
    return ~crc32_update(CRC32_PRESET, bytes);
}

bool printable_name(std::span<const std::byte> bytes, std::size_t at, std::size_t longest) {
    std::size_t n = 0;
    for (; n <= longest; ++n) {
        unsigned c = byte_at(bytes, at + n);
        if (c == 0) return n > 0;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return false;
}

// Each check below is asked about a file whose signature has already been found at
// `at` (0 but in a self-extractor), and says whether the rest of the header agrees.
using Confirm = bool (*)(std::span<const std::byte> bytes, std::size_t at, const Probe& probe);

// The basic header's size, then its CRC-32 right after it.
bool arj_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    if (at + 4 > bytes.size()) return false;
    std::size_t size = load_le16(bytes.data() + at + 2);
    if (size == 0 || size > ARJ_HEADER_MAX || at + 4 + size + 4 > bytes.size()) return false;
    return crc_of(bytes.subspan(at + 4, size)) == load_le32(bytes.data() + at + 4 + size);
}

// "-lh5-" and its kin at offset 2, a header level of 0 to 3, and for levels 0 and 1
// the header's checksum.
bool lha_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    if (!has(bytes, at + 2, "-") || !has(bytes, at + 6, "-")) return false;
    if (!has(bytes, at + 3, "lh") && !has(bytes, at + 3, "lz") && !has(bytes, at + 3, "pm"))
        return false;
    unsigned level = byte_at(bytes, at + 20);
    if (level > 3) return false;
    if (level >= 2) return true;
    std::size_t size = byte_at(bytes, at);
    if (size < 20 || at + 2 + size > bytes.size()) return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        sum += static_cast<unsigned>(bytes[at + 2 + i]);
    return (sum & 0xFF) == byte_at(bytes, at + 1);
}

// The start header's CRC-32 over the 20 bytes that follow it.
bool seven_zip_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    if (at + 32 > bytes.size()) return false;
    return crc_of(bytes.subspan(at + 12, 20)) == load_le32(bytes.data() + at + 8);
}

// RAR 4: the main header (type 0x73) right after the marker, its CRC the low half of a
// CRC-32 over everything but the CRC field.
bool rar4_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    std::size_t block = at + 7;
    if (block + 7 > bytes.size() || byte_at(bytes, block + 2) != 0x73) return false;
    std::size_t size = load_le16(bytes.data() + block + 5);
    if (size < 7 || block + size > bytes.size()) return false;
    return (crc_of(bytes.subspan(block + 2, size - 2)) & 0xFFFF) == load_le16(bytes.data() + block);
}

// RAR 5: the main header (type 1) right after the marker: a CRC-32 over its size field
// (a variable-length number) and its bytes.
bool rar5_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    std::size_t block = at + 8;
    std::size_t p = block + 4;
    std::uint64_t size = 0;
    for (int shift = 0; shift < 21; shift += 7, ++p) {
        unsigned b = byte_at(bytes, p);
        if (b > 0xFF) return false;
        size |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) break;
    }
    ++p;
    if (size == 0 || p + size > bytes.size() || byte_at(bytes, p) != 1) return false;
    std::size_t covered = p - (block + 4) + static_cast<std::size_t>(size);
    return crc_of(bytes.subspan(block + 4, covered)) == load_le32(bytes.data() + block);
}

// A field of octal digits as tar writes them: blanks before, a blank or NUL after.
bool octal_field(std::span<const std::byte> block, std::size_t at, std::size_t length) {
    std::size_t i = 0;
    while (i < length && byte_at(block, at + i) == ' ')
        ++i;
    std::size_t digits = 0;
    for (; i < length; ++i) {
        unsigned c = byte_at(block, at + i);
        if (c >= '0' && c <= '7') {
            ++digits;
            continue;
        }
        if (c != ' ' && c != 0) return false;
        break;
    }
    for (; i < length; ++i) {
        unsigned c = byte_at(block, at + i);
        if (c != ' ' && c != 0) return false;
    }
    return digits > 0;
}

}  // namespace

bool tar_checksum_valid(std::span<const std::byte> block) {
    if (block.size() < TAR_BLOCK || !octal_field(block, 148, 8)) return false;
    std::uint32_t stored = 0;
    for (std::size_t i = 148; i < 156; ++i) {
        unsigned c = static_cast<unsigned>(block[i]);
        if (c >= '0' && c <= '7') stored = stored * 8 + (c - '0');
    }
    // The sum of all bytes with the checksum field as blanks; old tars summed them as
    // signed characters, which gives another value for bytes above 127.
    std::uint32_t unsigned_sum = 8 * ' ';
    std::int32_t signed_sum = 8 * ' ';
    for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
        if (i >= 148 && i < 156) continue;
        unsigned_sum += static_cast<unsigned>(block[i]);
        signed_sum += static_cast<signed char>(block[i]);
    }
    return stored == unsigned_sum || static_cast<std::int32_t>(stored) == signed_sum;
}

namespace {

bool tar_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    return at == 0 && tar_checksum_valid(bytes);
}

// v7 has no magic: a name, octal fields where they belong, a known type and the checksum.
bool v7_tar_header(std::span<const std::byte> bytes, std::size_t at, const Probe& probe) {
    if (at != 0 || bytes.size() < TAR_BLOCK || byte_at(bytes, 0) == 0) return false;
    unsigned type = byte_at(bytes, 156);
    if (type != 0 && (type < '0' || type > '7')) return false;
    for (auto [offset, length] : {std::pair{100, 8}, {108, 8}, {116, 8}, {124, 12}, {136, 12}}) {
        if (!octal_field(bytes, static_cast<std::size_t>(offset), static_cast<std::size_t>(length)))
            return false;
    }
    return tar_header(bytes, at, probe);
}

bool gzip_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    return (byte_at(bytes, at + 3) & 0xE0) == 0;  // the reserved flags are clear
}

// A block header or, for an empty stream, the end-of-stream marker after "BZh1".."BZh9".
bool bzip2_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    unsigned level = byte_at(bytes, at + 3);
    if (level < '1' || level > '9') return false;
    return has(bytes, at + 4, "\x31\x41\x59\x26\x53\x59"sv) ||
           has(bytes, at + 4, "\x17\x72\x45\x38\x50\x90"sv);
}

bool compress_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    unsigned flags = byte_at(bytes, at + 2);
    unsigned bits = flags & 0x1F;
    return flags <= 0xFF && (flags & 0x60) == 0 && bits >= 9 && bits <= 16;
}

// ARC's header: the marker 0x1A, the method, a name of up to 12 characters ending in a
// NUL within 13 bytes, and a compressed size within the file.
bool arc_header(std::span<const std::byte> bytes, std::size_t at, const Probe& probe,
                unsigned lowest, unsigned highest) {
    unsigned method = byte_at(bytes, at + 1);
    if (method < lowest || method > highest || !printable_name(bytes, at + 2, 12)) return false;
    return at + 19 <= bytes.size() && load_le32(bytes.data() + at + 15) <= probe.size;
}

bool arc_methods(std::span<const std::byte> bytes, std::size_t at, const Probe& probe) {
    return arc_header(bytes, at, probe, 1, 9);
}

bool pak_methods(std::span<const std::byte> bytes, std::size_t at, const Probe& probe) {
    return arc_header(bytes, at, probe, 10, 11);
}

bool zoo_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    return has(bytes, at + 20, "\xDC\xA7\xC4\xFD"sv);
}

// "HA", a count of files, then the first file's header: version and method in one byte,
// and a compressed size that fits the file (the same as the original for a copy).
bool ha_header(std::span<const std::byte> bytes, std::size_t at, const Probe& probe) {
    if (at + 13 > bytes.size() || load_le16(bytes.data() + at + 2) == 0) return false;
    unsigned kind = byte_at(bytes, at + 4);
    unsigned version = kind >> 4;
    unsigned method = kind & 0x0F;
    if (version > 2 || (method > 2 && method < 0x0E)) return false;
    std::uint32_t packed = load_le32(bytes.data() + at + 5);
    std::uint32_t original = load_le32(bytes.data() + at + 9);
    if (packed > probe.size) return false;
    return method != 0 || packed == original;
}

bool cab_header(std::span<const std::byte> bytes, std::size_t at, const Probe& probe) {
    return at + 12 <= bytes.size() && load_le32(bytes.data() + at + 8) <= probe.size;
}

// A CP/M library opens with its own directory's entry: active, a blank name, at index 0.
bool lbr_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    return at + 16 <= bytes.size() && load_le16(bytes.data() + at + 12) == 0 &&
           load_le16(bytes.data() + at + 14) != 0;
}

bool stuffit_header(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    return has(bytes, at + 10, "rLau");
}

// Squeezed and crunched files: the marker, two bytes, then the original name.
bool squeezed_name(std::span<const std::byte> bytes, std::size_t at, const Probe&) {
    return printable_name(bytes, at + 4, 64);
}

struct SignatureRow {
    ArchiveType type;
    std::string_view name;
    std::size_t offset;
    std::string_view magic;
    Confirm confirm;  // nullptr: the magic alone tells
    FormatReading reading;
    bool in_programs = false;  // looked for in a DOS or Windows program too
};

// The table. A file is taken for the first row that holds; any later row of another
// type that holds too makes it an archive of two kinds.
const std::array SIGNATURES = {
    SignatureRow{ArchiveType::ZIP, "ZIP", 0, "PK\x03\x04"sv, nullptr, FormatReading::READ},
    SignatureRow{ArchiveType::ZIP, "ZIP", 0, "PK\x05\x06"sv, nullptr, FormatReading::READ},
    SignatureRow{ArchiveType::ZIP, "ZIP", 0, "PK\x07\x08PK\x03\x04"sv, nullptr,
                 FormatReading::READ},
    SignatureRow{ArchiveType::ZIP, "ZIP", 0, "PK00PK\x03\x04"sv, nullptr, FormatReading::READ},
    SignatureRow{ArchiveType::ARJ, "ARJ", 0, "\x60\xEA"sv, arj_header, FormatReading::READ, true},
    SignatureRow{ArchiveType::LHA, "LHA", 0, ""sv, lha_header, FormatReading::READ, true},
    SignatureRow{ArchiveType::SEVEN_ZIP, "7z", 0, "7z\xBC\xAF\x27\x1C"sv, seven_zip_header,
                 LIBARCHIVE_READING, true},
    SignatureRow{ArchiveType::RAR, "RAR 4", 0, "Rar!\x1A\x07\x00"sv, rar4_header,
                 LIBARCHIVE_READING, true},
    SignatureRow{ArchiveType::RAR, "RAR 5", 0, "Rar!\x1A\x07\x01\x00"sv, rar5_header,
                 LIBARCHIVE_READING, true},
    SignatureRow{ArchiveType::TAR, "tar", 257,
                 "ustar\x00"
                 "00"sv,
                 tar_header, FormatReading::READ},
    SignatureRow{ArchiveType::TAR, "tar", 257, "ustar  \x00"sv, tar_header, FormatReading::READ},
    SignatureRow{ArchiveType::GZIP, "gzip", 0, "\x1F\x8B\x08"sv, gzip_header, FormatReading::READ},
    SignatureRow{ArchiveType::BZIP2, "bzip2", 0, "BZh"sv, bzip2_header, LIBARCHIVE_READING},
    SignatureRow{ArchiveType::XZ, "xz", 0,
                 "\xFD"
                 "7zXZ\x00"sv,
                 nullptr, LIBARCHIVE_READING},
    SignatureRow{ArchiveType::ZSTD, "zstd", 0, "\x28\xB5\x2F\xFD"sv, nullptr, LIBARCHIVE_READING},
    SignatureRow{ArchiveType::RAR_OLD, "RAR 1.4", 0, "RE~^"sv, nullptr, FormatReading::NOT_READ},
    SignatureRow{ArchiveType::ARC, "ARC", 0, "\x1A"sv, arc_methods, FormatReading::NOT_READ},
    SignatureRow{ArchiveType::PAK, "PAK", 0, "\x1A"sv, pak_methods, FormatReading::NOT_READ},
    SignatureRow{ArchiveType::ZOO, "ZOO", 0, "ZOO "sv, zoo_header, FormatReading::NOT_READ},
    SignatureRow{ArchiveType::HA, "HA", 0, "HA"sv, ha_header, FormatReading::NOT_READ},
    SignatureRow{ArchiveType::SQZ, "SQZ", 0, "HLSQZ1"sv, nullptr, FormatReading::NOT_READ},
    SignatureRow{ArchiveType::CAB, "CAB", 0, "MSCF\x00\x00\x00\x00"sv, cab_header,
                 FormatReading::NOT_READ},
    SignatureRow{ArchiveType::HYP, "HYP", 0, "\x1AHP"sv, nullptr, FormatReading::NOT_READ},
    SignatureRow{ArchiveType::HYP, "HYP", 0, "\x1AST"sv, nullptr, FormatReading::NOT_READ},
    SignatureRow{ArchiveType::UC2, "UC2", 0, "UC2\x1A"sv, nullptr, FormatReading::NOT_READ},
    SignatureRow{ArchiveType::ACE, "ACE", 7, "**ACE**"sv, nullptr, FormatReading::NOT_READ},
    SignatureRow{ArchiveType::LBR, "LBR", 0, "\x00           "sv, lbr_header,
                 FormatReading::NOT_READ},
    SignatureRow{ArchiveType::SQUEEZE, "SQ", 0, "\x76\xFF"sv, squeezed_name,
                 FormatReading::NOT_READ},
    SignatureRow{ArchiveType::CRUNCH, "crunched", 0, "\x76\xFE"sv, squeezed_name,
                 FormatReading::NOT_READ},
    SignatureRow{ArchiveType::CRUNCH, "crunched", 0, "\x76\xFD"sv, squeezed_name,
                 FormatReading::NOT_READ},
    SignatureRow{ArchiveType::COMPRESS, "compress", 0, "\x1F\x9D"sv, compress_header,
                 FormatReading::NOT_READ},
    SignatureRow{ArchiveType::STUFFIT, "StuffIt", 0, "SIT!"sv, stuffit_header,
                 FormatReading::NOT_READ},
    SignatureRow{ArchiveType::STUFFIT, "StuffIt", 0, "StuffIt (c)1997"sv, nullptr,
                 FormatReading::NOT_READ},
    SignatureRow{ArchiveType::UNIX_AR, "ar", 0, "!<arch>\n"sv, nullptr, FormatReading::NOT_READ},
    // Last: v7 has no magic, only its checksum.
    SignatureRow{ArchiveType::TAR, "tar", 0, ""sv, v7_tar_header, FormatReading::READ},
};

// The rows found at the end of the file rather than in its first bytes.
constexpr SignatureRow ZIP_BY_END = {ArchiveType::ZIP, "ZIP",   0,
                                     "PK\x05\x06"sv,   nullptr, FormatReading::READ};
constexpr SignatureRow DWC_BY_END = {ArchiveType::DWC, "DWC",   0,
                                     "DWC"sv,          nullptr, FormatReading::NOT_READ};

bool row_holds(const SignatureRow& row, std::span<const std::byte> bytes, std::size_t at,
               const Probe& probe) {
    return has(bytes, at + row.offset, row.magic) &&
           (row.confirm == nullptr || row.confirm(bytes, at, probe));
}

// A ZIP's end record: the last one whose comment reaches exactly to the end of the file,
// as every ZIP reader finds it (an archive with a self-extractor's program before it
// is found so too).
bool zip_end_record(const Probe& probe) {
    std::span<const std::byte> tail = probe.tail;
    if (tail.size() < ZIP_END_RECORD) return false;
    for (std::size_t at = tail.size() - ZIP_END_RECORD + 1; at-- > 0;) {
        if (!has(tail, at, ZIP_BY_END.magic)) continue;
        std::size_t comment = load_le16(tail.data() + at + 20);
        if (at + ZIP_END_RECORD + comment == tail.size()) return true;
    }
    return false;
}

// DWC has no header, only a trailer that ends in "DWC": its own size (27 or a little
// more), the size of each member's header, and the number of members, whose headers
// stand before it and must fit in the file.
bool dwc_trailer(const Probe& probe) {
    std::span<const std::byte> tail = probe.tail;
    if (tail.size() < 27 || !has(tail, tail.size() - 3, DWC_BY_END.magic)) return false;
    std::uint64_t trailer = load_le16(tail.data() + tail.size() - 27);
    std::uint64_t header = byte_at(tail, tail.size() - 25);
    std::uint64_t count = load_le32(tail.data() + tail.size() - 7);
    return trailer >= 27 && trailer <= 255 && header >= 20 && header <= 64 && count > 0 &&
           trailer + header * count <= probe.size;
}

ArchiveSignature found(const SignatureRow& row, std::uint64_t offset) {
    ArchiveSignature s;
    s.type = row.type;
    s.reading = row.reading;
    s.name = row.name;
    s.offset = offset;
    return s;
}

// The archive of a self-extractor: the first place in the program's first MiB where a
// signature of a format that makes self-extractors holds, its header checked.
std::optional<ArchiveSignature> self_extractor(ArchiveInput& input, const Probe& probe,
                                               bool& read_failed) {
    std::vector<std::byte> program(
        static_cast<std::size_t>(std::min<std::uint64_t>(probe.size, SELF_EXTRACTOR_SEARCH)));
    long n = input.read_at(0, program);
    if (n < 0) {
        read_failed = true;
        return std::nullopt;
    }
    std::span<const std::byte> bytes(program.data(), static_cast<std::size_t>(n));
    for (std::size_t at = 1; at < bytes.size(); ++at) {
        // Only a row whose signature could begin here is asked: its magic's first byte,
        // or LHA's "-" two bytes on.
        std::byte first = bytes[at];
        bool lha_dash = byte_at(bytes, at + 2) == '-';
        for (const SignatureRow& row : SIGNATURES) {
            if (!row.in_programs) continue;
            bool may = row.magic.empty() ? lha_dash : static_cast<std::byte>(row.magic[0]) == first;
            if (may && row_holds(row, bytes, at, probe)) return found(row, at);
        }
    }
    return std::nullopt;
}

}  // namespace

ArchiveSignature identify_archive(ArchiveInput& input) {
    Probe probe;
    probe.size = input.size();
    std::vector<std::byte> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(probe.size, HEAD_SIZE)));
    std::vector<std::byte> tail(
        static_cast<std::size_t>(std::min<std::uint64_t>(probe.size, TAIL_SIZE)));
    long head_read = input.read_at(0, head);
    long tail_read = input.read_at(probe.size - tail.size(), tail);
    if (head_read != static_cast<long>(head.size()) ||
        tail_read != static_cast<long>(tail.size())) {
        ArchiveSignature failed;
        failed.read_failed = true;
        return failed;
    }
    probe.head = head;
    probe.tail = tail;

    ArchiveSignature result;
    auto take = [&result](const SignatureRow& row) {
        if (result.type == ArchiveType::NONE) {
            result = found(row, 0);
        } else if (row.type != result.type && result.also == ArchiveType::NONE) {
            result.also = row.type;
        }
    };
    for (const SignatureRow& row : SIGNATURES) {
        if (row_holds(row, probe.head, 0, probe)) take(row);
    }
    if (zip_end_record(probe)) take(ZIP_BY_END);
    if (dwc_trailer(probe)) take(DWC_BY_END);
    if (result.type == ArchiveType::NONE && has(probe.head, 0, "MZ")) {
        if (std::optional<ArchiveSignature> inner =
                self_extractor(input, probe, result.read_failed)) {
            result = *inner;
        }
    }
    return result;
}

ArchiveFault signature_fault(const ArchiveSignature& signature) {
    if (signature.read_failed) return ArchiveFault::UNREADABLE;
    if (signature.also != ArchiveType::NONE) return ArchiveFault::DAMAGED;
    switch (signature.reading) {
        case FormatReading::NO_ARCHIVE:
            return ArchiveFault::NOT_AN_ARCHIVE;
        case FormatReading::NOT_READ:
        case FormatReading::NOT_READ_HERE:
            return ArchiveFault::FORMAT_NOT_READ;
        case FormatReading::READ:
            break;
    }
    return ArchiveFault::NONE;
}
