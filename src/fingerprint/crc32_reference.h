// The CRC-32 as plainly as it can be written, one table step per byte: the reference
// that the fast paths must always agree with. Linked by the tests, fuzz targets and
// benchmarks only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

std::uint32_t crc32_update_bytewise(std::uint32_t reg, std::span<const std::byte> bytes);
