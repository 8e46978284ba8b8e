/*
 * Gives each TempDir a directory of its own, made in the constructor and removed in the
 * destructor, and reads and writes files byte for byte. Paths are held as UTF-8 strings; host_path
 * converts them for the standard library and utf8_of converts them back.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// A directory that this call alone created, under a random name (as mkdtemp does, which
// Windows lacks).
TempDir::TempDir() {
    constexpr int ATTEMPTS = 100;
    static std::random_device random;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        std::filesystem::path candidate = base / ("nixbill-test-" + std::to_string(random()));
        std::error_code error;
        // For a name already taken create_directory returns false, so an existing directory is not
        // adopted and another random name is tried.
        if (std::filesystem::create_directory(candidate, error)) {
            // The owner's alone, as mkdtemp makes it.
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, error);
            path_ = utf8_of(candidate);
            return;
        }
    }
    throw std::runtime_error("no temporary directory could be made");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Read-only files and directories left by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(host_path(path_), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The entry is changed before the increment descends into it, so a directory left without
        // read permission can still be listed; nofollow spares the target of a link.
        std::filesystem::permissions(
            it->path(), std::filesystem::perms::owner_all,
            std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ignored);
    }
    std::filesystem::remove_all(host_path(path_), ignored);
}

std::filesystem::path host_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
    std::u8string utf8 = path.generic_u8string();
    return std::string(utf8.begin(), utf8.end());
}

void TempDir::write(std::string_view name, std::string_view bytes) const {
    write_file(file(name), bytes);
}

std::string TempDir::read(std::string_view name) const {
    return read_file(file(name));
}

bool TempDir::exists(std::string_view name) const {
    std::error_code error;
    // The status of the link itself is asked, so a dangling link counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(host_path(file(name)), error));
}

void TempDir::make_dir(std::string_view name) const {
    std::filesystem::create_directories(host_path(file(name)));
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(host_path(path), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, std::string_view bytes) {
    // Binary mode keeps line feeds as they are on Windows; the file's directory must exist
    // already.
    std::ofstream out(host_path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
