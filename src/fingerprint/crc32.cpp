#include "fingerprint/crc32.h"

#include "platform/little_endian.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;
constexpr int SLICES = 8;

constexpr std::array<std::array<std::uint32_t, 256>, SLICES> make_slice_tables() {
    std::array<std::array<std::uint32_t, 256>, SLICES> tables{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t reg = n;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg >> 1) ^ ((reg & 1u) ? CRC32_POLYNOMIAL : 0u);
        tables[0][n] = reg;
    }
    for (std::uint32_t n = 0; n < 256; ++n) {
        for (int s = 1; s < SLICES; ++s) {
            std::uint32_t prev = tables[s - 1][n];
            tables[s][n] = (prev >> 8) ^ tables[0][prev & 0xFF];
        }
    }
    return tables;
}

constexpr auto slice_tables = make_slice_tables();

}  // namespace

const std::array<std::uint32_t, 256> crc32_table = slice_tables[0];

namespace {

#if defined(__x86_64__)

// Carry-less multiplication folds 64 bytes at a time into four 128-bit lanes and then
// into the 32-bit register (the method of Gopal et al., "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ", Intel 2009). The constants are powers of x
// modulo the polynomial, in the reflected domain: k1 = x^(4*128+32), k2 = x^(4*128-32),
// k3 = x^(128+32), k4 = x^(128-32), k5 = x^64, then the Barrett constants. Takes a
// multiple of 16 bytes, at least 64.
constexpr std::size_t FOLD_BLOCK = 64;
constexpr std::size_t FOLD_LANE = 16;

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

alignas(16) constexpr std::uint64_t K1K2[] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr std::uint64_t K3K4[] = {0x01751997d0, 0x00ccaa009e};
alignas(16) constexpr std::uint64_t K5K0[] = {0x0163cd6124, 0x0000000000};
alignas(16) constexpr std::uint64_t POLY[] = {0x01db710641, 0x01f7011641};

CLMUL_TARGET inline __m128i load(const std::byte* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

CLMUL_TARGET inline __m128i constants(const std::uint64_t* k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(k));
}

// x times the constant's two halves, each 128 bits further on, plus the next block.
CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

CLMUL_TARGET std::uint32_t crc32_fold_tail(__m128i x1, const std::byte* p, std::size_t n);

CLMUL_TARGET std::uint32_t crc32_fold_clmul(std::uint32_t reg, const std::byte* p, std::size_t n) {
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += FOLD_BLOCK;
    n -= FOLD_BLOCK;
    __m128i k = constants(K1K2);
    while (n >= FOLD_BLOCK) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
        p += FOLD_BLOCK;
        n -= FOLD_BLOCK;
    }
    k = constants(K3K4);
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    return crc32_fold_tail(x1, p, n);
}

// The same with 256-bit registers, where the processor multiplies two lanes at once:
// eight lanes of 128 bits, 128 bytes a step, folded by x^(8*128+32) and x^(8*128-32),
// then into one lane from the first on. Takes a multiple of 16 bytes, at least 128.
constexpr std::size_t WIDE_FOLD_BLOCK = 128;
constexpr std::size_t WIDE_LANE = 32;

#define VPCLMUL_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

alignas(32) constexpr std::uint64_t K8K7[] = {0x01e88ef372, 0x014a7fe880, 0x01e88ef372,
                                              0x014a7fe880};

VPCLMUL_TARGET inline __m256i load_wide(const std::byte* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

VPCLMUL_TARGET inline __m256i fold_wide(__m256i x, __m256i k, __m256i next) {
    __m256i lo = _mm256_clmulepi64_epi128(x, k, 0x00);
    __m256i hi = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(hi, lo), next);
}

VPCLMUL_TARGET std::uint32_t crc32_fold_vpclmul(std::uint32_t reg, const std::byte* p,
                                                std::size_t n) {
    __m256i y1 = _mm256_xor_si256(load_wide(p),
                                  _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(reg))));
    __m256i y2 = load_wide(p + WIDE_LANE);
    __m256i y3 = load_wide(p + 2 * WIDE_LANE);
    __m256i y4 = load_wide(p + 3 * WIDE_LANE);
    p += WIDE_FOLD_BLOCK;
    n -= WIDE_FOLD_BLOCK;
    __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i*>(K8K7));
    while (n >= WIDE_FOLD_BLOCK) {
        y1 = fold_wide(y1, k, load_wide(p));
        y2 = fold_wide(y2, k, load_wide(p + WIDE_LANE));
        y3 = fold_wide(y3, k, load_wide(p + 2 * WIDE_LANE));
        y4 = fold_wide(y4, k, load_wide(p + 3 * WIDE_LANE));
        p += WIDE_FOLD_BLOCK;
        n -= WIDE_FOLD_BLOCK;
    }
    __m128i k34 = constants(K3K4);
    __m128i x1 = _mm256_castsi256_si128(y1);
    for (__m128i lane : {_mm256_extracti128_si256(y1, 1), _mm256_castsi256_si128(y2),
                         _mm256_extracti128_si256(y2, 1), _mm256_castsi256_si128(y3),
                         _mm256_extracti128_si256(y3, 1), _mm256_castsi256_si128(y4),
                         _mm256_extracti128_si256(y4, 1)})
        x1 = fold(x1, k34, lane);
    return crc32_fold_tail(x1, p, n);
}

// The lanes folded into one, the 16-byte pieces that are left folded into it, and its
// 128 bits reduced to the 32 of the register.
CLMUL_TARGET std::uint32_t crc32_fold_tail(__m128i x1, const std::byte* p, std::size_t n) {
    __m128i k = constants(K3K4);
    while (n >= FOLD_LANE) {
        x1 = fold(x1, k, load(p));
        p += FOLD_LANE;
        n -= FOLD_LANE;
    }

    // 128 bits to 64, to 32, then the Barrett reduction.
    __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x2b = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(K5K0));
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), x2b);
    k = constants(POLY);
    x2b = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10), mask);
    x2b = _mm_clmulepi64_si128(x2b, k, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Chosen once: the processor either has carry-less multiplication or it does not.
bool detect_clmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

const bool have_clmul = detect_clmul();

bool detect_vpclmul() {
    return have_clmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

const bool have_vpclmul = detect_vpclmul();

#endif

}  // namespace

std::uint32_t crc32_update_portable(std::uint32_t reg, std::span<const std::byte> bytes) {
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
    const auto& t = slice_tables;
    while (n >= 8) {
        std::uint32_t lo = load_le32(p) ^ reg;
        std::uint32_t hi = load_le32(p + 4);
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    for (std::size_t i = 0; i < n; ++i)
        reg = crc32_step(reg, p[i]);
    return reg;
}

std::uint32_t crc32_update(std::uint32_t reg, std::span<const std::byte> bytes) {
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
#if defined(__x86_64__)
    if (have_clmul && n >= FOLD_BLOCK) {
        std::size_t folded = n & ~(FOLD_LANE - 1);
        reg = have_vpclmul && n >= 2 * WIDE_FOLD_BLOCK ? crc32_fold_vpclmul(reg, p, folded)
                                                       : crc32_fold_clmul(reg, p, folded);
        p += folded;
        n -= folded;
    }
#endif
    return crc32_update_portable(reg, std::span<const std::byte>(p, n));
}

FileFingerprint read_fingerprint(Handle h, std::span<std::byte> buffer,
                                 std::int64_t expected_size) {
    FileFingerprint print;
    if (buffer.empty()) return print;
    std::uint32_t reg = CRC32_PRESET;
    std::size_t filled = 0;  // bytes in the buffer that are not in the register yet
    bool started_over = false;
    std::size_t ask = buffer.size();
    if (expected_size >= 0 && static_cast<std::uint64_t>(expected_size) < buffer.size())
        ask = static_cast<std::size_t>(expected_size) + 1;
    for (;;) {
        long n = platform().read(h, buffer.subspan(filled, ask));
        // A read that fails part-way leaves no fingerprint worth having.
        if (n < 0) return print;
        filled += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < ask) break;
        if (filled == buffer.size()) {
            reg = crc32_update(reg, buffer);
            filled = 0;
            started_over = true;
        }
        ask = buffer.size() - filled;
    }
    reg = crc32_update(reg, buffer.first(filled));
    print.complete = true;
    print.crc = ~reg;
    if (!started_over) print.whole = buffer.first(filled);
    return print;
}

std::uint32_t file_crc32(PathRef path, std::span<std::byte> buffer) {
    FileHandle h(platform().open_file(path, OpenMode::READ, Sharing::DENY_READ_WRITE));
    if (!h) return CRC32_UNREADABLE;
    return read_fingerprint(h.get(), buffer, -1).crc;
}
