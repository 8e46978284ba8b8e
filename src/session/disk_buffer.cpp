/*
 * Holds the block; a failed allocation leaves the size at zero.
 */
#include "session/disk_buffer.h"

#include <new>

bool DiskBuffer::allocate(std::size_t size) {
    block_.reset(new (std::nothrow) std::byte[size]);
    size_ = block_ ? size : 0;
    return static_cast<bool>(block_);
}
