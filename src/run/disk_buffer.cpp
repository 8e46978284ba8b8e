/*
 * Owns one heap block and publishes it as a span for the readers; a repeated request for the same
 * size keeps the block.
 */
#include "run/disk_buffer.h"

#include <memory>
#include <new>

std::span<std::byte> disk_buffer;

namespace {

std::unique_ptr<std::byte[]> disk_buffer_block;

}  // namespace

bool allocate_disk_buffer(std::size_t size) {
    if (disk_buffer.size() == size && disk_buffer_block) return true;
    disk_buffer_block.reset(new (std::nothrow) std::byte[size]);
    if (!disk_buffer_block) return false;
    disk_buffer = std::span<std::byte>(disk_buffer_block.get(), size);
    return true;
}
