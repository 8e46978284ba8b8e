/*
 * Computes the CRC-32 of byte runs and of whole files. The tables are built at compile time;
 * crc32_update takes eight bytes per step and leaves the rest to the bytewise loop, and
 * file_fingerprint chains it over the blocks it reads. The update functions neither preset nor
 * complement the register, which is what lets blocks be chained. The blocks pass through the
 * shared disk_buffer, so another use of it overwrites the bytes left there.
 */
#include "detect/crc32.h"

#include "run/disk_buffer.h"

namespace {

constexpr std::uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;
constexpr int SLICES = 8;

constexpr std::array<std::array<std::uint32_t, 256>, SLICES> make_slice_tables() {
    std::array<std::array<std::uint32_t, 256>, SLICES> tables{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t reg = n;
        for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ ((reg & 1u) ? CRC32_POLYNOMIAL : 0u);
        tables[0][n] = reg;
    }
    for (std::uint32_t n = 0; n < 256; ++n) {
        for (int s = 1; s < SLICES; ++s) {
            std::uint32_t prev = tables[s - 1][n];
            // Moves the entry on by one zero byte, so tables[s][n] is the effect of byte n with s
            // bytes after it.
            tables[s][n] = (prev >> 8) ^ tables[0][prev & 0xFF];
        }
    }
    return tables;
}

constexpr auto slice_tables = make_slice_tables();

// Built by shifts, so neither the host's byte order nor alignment matters: 01 02 03 04 gives
// 0x04030201.
std::uint32_t load_le32(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

const std::array<std::uint32_t, 256> crc32_table = slice_tables[0];

std::uint32_t crc32_update_bytewise(std::uint32_t reg, std::span<const std::byte> bytes) {
    for (std::byte b : bytes) {
        reg = crc32_table[(reg ^ static_cast<std::uint32_t>(b)) & 0xFF] ^ (reg >> 8);
    }
    return reg;
}

std::uint32_t crc32_update(std::uint32_t reg, std::span<const std::byte> bytes) {
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
    const auto& t = slice_tables;
    while (n >= 8) {
        // The 32-bit register reaches only the first four bytes. The first byte has seven after it
        // and uses t[7]; the last uses t[0].
        std::uint32_t lo = load_le32(p) ^ reg;
        std::uint32_t hi = load_le32(p + 4);
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    return crc32_update_bytewise(reg, std::span<const std::byte>(p, n));
}

FileFingerprint file_fingerprint(PathRef path) {
    FileFingerprint print;
    Handle h = platform().open_file(path, OpenMode::READ, Sharing::DENY_READ_WRITE);
    if (h == NO_HANDLE) return print;
    print.opened = true;
    platform().file_identity(h, print.id);
    std::uint32_t reg = CRC32_PRESET;
    long first = -1;
    bool failed = false;
    for (int block = 0;; ++block) {
        long n = platform().read(h, disk_buffer);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
            // A file of 300 bytes read in one block meets its end at block 1 and leaves 300 here.
            if (block == 1) print.whole_in_buffer = first;
            if (block == 0) print.whole_in_buffer = 0;
            break;
        }
        if (block == 0) first = n;
        reg = crc32_update(reg, disk_buffer.first(static_cast<std::size_t>(n)));
    }
    platform().close(h);
    // A read that fails part-way leaves no fingerprint worth having.
    print.crc = failed ? CRC32_UNREADABLE : ~reg;
    if (failed) print.whole_in_buffer = -1;
    return print;
}

std::uint32_t file_crc32(PathRef path) { return file_fingerprint(path).crc; }
