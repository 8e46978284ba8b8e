// What every fuzz target shares: a platform that keeps the console quiet and skips the
// flushes to disk (a fuzzer needs neither), a scratch directory with a short name for
// the target's files, and the check that ends the run when an oracle disagrees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Installs the quiet platform and the disk buffer, and makes the scratch directory
// under /tmp; removed at exit.
void fuzz_setup();
// The disk buffer, for the operations that take one.
std::span<std::byte> fuzz_buffer();
// A path in the scratch directory.
std::string scratch_path(std::string_view name);

void write_bytes(const std::string& path, std::string_view bytes);
std::string read_bytes(const std::string& path);
bool file_exists(const std::string& path);
// The names in the scratch directory, hidden ones included.
std::vector<std::string> scratch_names();
void remove_file(const std::string& path);

// Aborts with the message when the condition is false, so that libFuzzer keeps the
// input as a crash.
void require(bool condition, const char* message);
