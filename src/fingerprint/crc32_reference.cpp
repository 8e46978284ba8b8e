/*
 * Chains crc32_step over the bytes; preset and final complement stay with the caller.
 */
#include "fingerprint/crc32_reference.h"

#include "fingerprint/crc32.h"

std::uint32_t crc32_update_bytewise(std::uint32_t reg, std::span<const std::byte> bytes) {
    for (std::byte b : bytes)
        reg = crc32_step(reg, b);
    return reg;
}
