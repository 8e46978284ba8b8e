// What archive formats share: the inputs and outputs that they read and write through
// (an archive in memory, one nested in another or a test's, and a file open through the
// platform, an upload held by the scan or the new archive beside it), and the check
// for members of one name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "archive/archive_format.h"
#include "platform/platform.h"

class MemoryInput final : public ArchiveInput {
public:
    explicit MemoryInput(std::span<const std::byte> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    long read_at(std::uint64_t offset, std::span<std::byte> into) override;

private:
    std::span<const std::byte> bytes_;
};

// Reads an open file by seeking to each offset; the file must not change meanwhile
// (the scan holds it exclusively).
class HandleInput final : public ArchiveInput {
public:
    HandleInput(Handle h, std::uint64_t size) : handle_(h), size_(size) {}
    std::uint64_t size() const override { return size_; }
    long read_at(std::uint64_t offset, std::span<std::byte> into) override;

private:
    Handle handle_;
    std::uint64_t size_;
};

class MemoryOutput final : public ArchiveOutput {
public:
    bool write(std::span<const std::byte> bytes) override;
    std::vector<std::byte>& bytes() { return bytes_; }

private:
    std::vector<std::byte> bytes_;
};

// Appends to an open file; a short write fails.
class HandleOutput final : public ArchiveOutput {
public:
    explicit HandleOutput(Handle h) : handle_(h) {}
    bool write(std::span<const std::byte> bytes) override;
    std::uint64_t written() const { return written_; }

private:
    Handle handle_;
    std::uint64_t written_ = 0;
};

// Two members of one name, which an extractor would write over each other: the later
// of the first such pair in the order of names, the one that an extractor keeps.
std::optional<std::size_t> duplicate_name(const std::vector<MemberRecord>& members);

// DUPLICATE_NAME with `member` the later twin, or NONE with `member` past the last.
ArchiveFault check_member_names(const std::vector<MemberRecord>& members, std::size_t& member);
