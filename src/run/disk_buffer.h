// The one work buffer for file contents: every read of a file's bytes (fingerprint,
// keyword test, copies) goes through it. Allocated once per run; each use overwrites it.
#pragma once

#include <cstddef>
#include <span>

inline constexpr std::size_t DISK_BUFFER_SIZE = 8192;

extern std::span<std::byte> disk_buffer;

// Allocates the buffer once; false when the memory cannot be had.
bool allocate_disk_buffer(std::size_t size);
