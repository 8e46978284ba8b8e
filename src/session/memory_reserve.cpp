#include "session/memory_reserve.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t RESERVE_BLOCKS = 4;
// Enough for the exception, its message, the exit report and the closes of every file.
constexpr std::size_t RESERVE_BLOCK_SIZE = 16 * 1024;

// Several threads may run out at once; each takes a block of its own.
std::array<std::atomic<void*>, RESERVE_BLOCKS> reserve{};

// Called by operator new when the heap cannot give what it asked for: one block back,
// and the failure reported as it would be without a handler. Returning instead would
// let the allocation try again and perhaps succeed out of the block, leaving nothing
// for the failure that comes next.
void give_back_reserve() {
    for (std::atomic<void*>& slot : reserve) {
        if (void* block = slot.exchange(nullptr)) {
            std::free(block);
            break;
        }
    }
    throw std::bad_alloc();
}

}  // namespace

bool hold_memory_reserve() {
    for (std::atomic<void*>& slot : reserve) {
        void* block = std::malloc(RESERVE_BLOCK_SIZE);
        if (!block) return false;
        // Touched, so that its pages are the process's own and not a promise that a
        // memory limit may break when they are needed.
        std::memset(block, 0, RESERVE_BLOCK_SIZE);
        slot.store(block);
    }
    std::set_new_handler(give_back_reserve);
    return true;
}
