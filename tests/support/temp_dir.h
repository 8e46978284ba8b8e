// A fresh temporary directory per test, removed with everything in it afterwards. Names
// are UTF-8, as inside the program, on every host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

class TempDir {
public:
    TempDir();
    ~TempDir();
    // The destructor deletes the directory, so a copy would remove it while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The name is appended as it is, so it must be relative; slashes in it reach into
    // subdirectories.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    void write(std::string_view name, std::string_view bytes) const;
    std::string read(std::string_view name) const;
    bool exists(std::string_view name) const;
    void make_dir(std::string_view name) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

// A UTF-8 path for the standard library, and the way back (on Windows the library's
// own narrow strings are in the ANSI code page).
std::filesystem::path host_path(std::string_view utf8);
std::string utf8_of(const std::filesystem::path& path);
