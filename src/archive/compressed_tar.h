// A compressed stream (gzip, bzip2, xz, zstd) as an ArchiveFormat. open() decodes the
// whole stream into memory, within a limit: one that decodes to more is refused
// (LIMITS), never passed, so a small .tgz that expands to gigabytes costs the limit and
// no more. What it holds decides the rest: a tar (by its signature) is read by TarFormat
// over the decoded bytes, its members being the archive's; anything else is one member,
// the decoded data, named as the gzip header names it (else `fallback_name`).
//
// A rewrite writes the new tar (or the replaced data of the one member) through the
// compressor again: the stream is new, its contents are kept byte for byte. Removing a
// lone file's one member would leave nothing (ALL_ADS); replacing it (an archive
// inside, cleaned) is what rewriting a lone file is for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_io.h"
#include "archive/archive_signature.h"
#include "archive/compressed_stream.h"
#include "archive/tar_format.h"

// The default limit of the decoded bytes, held in memory while the archive is read.
inline constexpr std::uint64_t COMPRESSED_EXPANDED_LIMIT = 64ULL << 20;

// The compression of a stream of the type a signature told; none for another type.
std::optional<Compression> compression_of(ArchiveType type);

class CompressedTar final : public ArchiveFormat {
public:
    explicit CompressedTar(Compression compression,
                           std::uint64_t expanded_limit = COMPRESSED_EXPANDED_LIMIT,
                           std::string fallback_name = {})
        : compression_(compression),
          limit_(expanded_limit),
          fallback_name_(std::move(fallback_name)) {}

    [[nodiscard]] ArchiveFault open(ArchiveInput& input, std::size_t& member) override;
    const std::vector<MemberRecord>& members() const override;
    MemberData read_member(std::size_t i, std::uint64_t limit, std::span<std::byte> buffer,
                           const MemberSink& sink) override;
    [[nodiscard]] ArchiveFault write_without(const ArchiveChanges& changes,
                                             ArchiveOutput& out) override;

    // Whether the stream holds a tar (else one file).
    bool holds_tar() const { return tar_.has_value(); }
    // The decoded bytes, as open() left them.
    std::span<const std::byte> expanded() const { return expanded_view_; }

private:
    ArchiveFault write_lone(const ArchiveChanges& changes, ArchiveOutput& out);

    Compression compression_;
    std::uint64_t limit_;
    std::string fallback_name_;
    StreamHeader header_;
    MemoryOutput expanded_;
    std::span<const std::byte> expanded_view_;
    std::optional<MemoryInput> expanded_input_;
    std::optional<TarFormat> tar_;
    std::vector<MemberRecord> lone_;
};
