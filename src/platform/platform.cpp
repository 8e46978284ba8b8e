/*
 * Picks the Platform that platform() hands out, and holds the base class's defaults.
 */
#include "platform/platform.h"

namespace {

Platform* current_platform = nullptr;

}  // namespace

Platform& platform() {
    return current_platform ? *current_platform : host_platform();
}

void use_platform(Platform& p) {
    // Keeps only the address, so p must outlive its time as the current platform.
    current_platform = &p;
}

int Platform::open_tree_directory(const HostPath&, DirectoryListing&) {
    return -1;
}

std::string Platform::directory_prefix(std::string_view directory) const {
    if (directory.empty()) return "./";
    std::size_t end = directory.find_last_not_of('/');
    // Nothing but slashes, as in "//", is the root; "a//" becomes "a/".
    if (end == std::string_view::npos) return "/";
    return std::string(directory.substr(0, end + 1)) + "/";
}
