#include "platform/platform.h"

namespace {

Platform* current_platform = nullptr;

}  // namespace

Platform& platform() {
    return current_platform ? *current_platform : host_platform();
}

void use_platform(Platform& p) {
    current_platform = &p;
}

int Platform::open_tree_directory(const HostPath&, DirectoryListing&) {
    return -1;
}
