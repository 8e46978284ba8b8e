// What the archive format tests share: archives made by the real archivers in a
// temporary folder, the committed RAR archives, and the formats' inputs and outputs
// over strings.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_io.h"
#include "support/temp_dir.h"

// A file to lay out: its path (folders made as needed), bytes and modification time.
struct TestFile {
    std::string path;
    std::string bytes;
    std::int64_t mtime = 1700000000;
};

// Lays the files out in `dir`/`folder` (a folder for a path ending in "/").
void lay_out(const TempDir& dir, const std::string& folder, const std::vector<TestFile>& files);

// Runs a command through the shell in `cwd`, failing the test when it fails; its output.
std::string must_run(const std::string& command, const std::string& cwd);

// A file's bytes.
std::string file_bytes(const std::string& path);

// A committed test archive of tests/archive/data.
std::string data_file(std::string_view name);

inline std::span<const std::byte> as_bytes(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

inline std::string as_string(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The CRC-32 of a text, by zlib (the independent oracle).
std::uint32_t crc_of_text(const std::string& text);

// A member decoded whole through a small buffer (several pieces), or the fault.
struct Decoded {
    ArchiveFault fault = ArchiveFault::NONE;
    std::string data;
    bool ended = false;
    std::uint32_t crc32 = 0;
};
Decoded decode(ArchiveFormat& format, std::size_t member, std::uint64_t limit = 1 << 20);

// The index of the member of that name; members().size() when there is none.
std::size_t member_named(const ArchiveFormat& format, std::string_view name);

// The members' names in order.
std::vector<std::string> member_names(const ArchiveFormat& format);

// An input whose reads fail from the nth on (1-based).
class FailingInput final : public ArchiveInput {
public:
    FailingInput(std::span<const std::byte> bytes, int failing_from)
        : inner_(bytes), fail_from_(failing_from) {}
    std::uint64_t size() const override { return inner_.size(); }
    long read_at(std::uint64_t offset, std::span<std::byte> into) override {
        if (++reads_ >= fail_from_) return -1;
        return inner_.read_at(offset, into);
    }

private:
    MemoryInput inner_;
    int fail_from_;
    int reads_ = 0;
};
