/*
 * Selects the platform through one process-wide pointer.
 */
#include "platform/platform.h"

namespace {

Platform* current_platform = nullptr;

}  // namespace

Platform& platform() {
    return current_platform ? *current_platform : host_platform();
}

// Keeps only the address, so p must outlive its use.
void use_platform(Platform& p) {
    current_platform = &p;
}
