/*
 * Reads a compressed stream by decoding it whole into memory and then looking at what came out.
 * open() settles which of two ways the object works: with tar_ set, listing, reading and rewriting
 * go to the tar reader over the decoded bytes; without it, lone_ holds a single record and the
 * decoded bytes are its data. A rewrite sends either kind through a new compressor, so open() has
 * to succeed first.
 */
#include "archive/compressed_tar.h"

#include <algorithm>

#include "archive/archive_signature.h"
#include "fingerprint/crc32.h"

namespace {

ArchiveFault fault_of(StreamFault fault) {
    switch (fault) {
        case StreamFault::NONE:
            return ArchiveFault::NONE;
        case StreamFault::DAMAGED:
            return ArchiveFault::DAMAGED;
        case StreamFault::LIMIT:
            return ArchiveFault::LIMITS;
        case StreamFault::UNREADABLE:
            return ArchiveFault::UNREADABLE;
        case StreamFault::NO_MEMORY:
        case StreamFault::WRITE_FAILED:  // only memory refuses bytes here
            return ArchiveFault::NO_MEMORY;
        case StreamFault::NO_LIBRARY:
            return ArchiveFault::FORMAT_NOT_READ;
    }
    return ArchiveFault::DAMAGED;
}

}  // namespace

std::optional<Compression> compression_of(ArchiveType type) {
    switch (type) {
        case ArchiveType::GZIP:
            return Compression::GZIP;
        case ArchiveType::BZIP2:
            return Compression::BZIP2;
        case ArchiveType::XZ:
            return Compression::XZ;
        case ArchiveType::ZSTD:
            return Compression::ZSTD;
        default:
            return std::nullopt;
    }
}

ArchiveFault CompressedTar::open(ArchiveInput& input, std::size_t& member) {
    member = 0;
    if (compression_ == Compression::GZIP)
        header_ = read_gzip_header(input).value_or(StreamHeader{});
    ArchiveFault fault = fault_of(decompress_stream(compression_, input, limit_, expanded_));
    if (fault != ArchiveFault::NONE) return fault;
    expanded_view_ = expanded_.bytes();
    // The input is a field because tar_ is opened on it and is used again after open() returns.
    expanded_input_.emplace(expanded_view_);
    ArchiveSignature inner = identify_archive(*expanded_input_);
    // A tar that the signature also takes for a second type is not read as a tar; it becomes the
    // lone member.
    if (inner.type == ArchiveType::TAR && inner.also == ArchiveType::NONE) {
        tar_.emplace();
        return tar_->open(*expanded_input_, member);
    }
    MemberRecord record;
    record.name = header_.name.empty() ? fallback_name_ : header_.name;
    record.size = expanded_.bytes().size();
    // The size of the whole stream, its header and trailer included.
    record.compressed_size = input.size();
    record.method = compression_name(compression_);
    record.stamp.modified_sec = header_.mtime;
    record.stamp.accessed_sec = header_.mtime;
    lone_.push_back(std::move(record));
    return ArchiveFault::NONE;
}

const std::vector<MemberRecord>& CompressedTar::members() const {
    return tar_ ? tar_->members() : lone_;
}

MemberData CompressedTar::read_member(std::size_t i, std::uint64_t limit,
                                      std::span<std::byte> buffer, const MemberSink& sink) {
    if (tar_) return tar_->read_member(i, limit, buffer, sink);
    // The one member is the decoded bytes, handed over in pieces of the buffer.
    MemberData result;
    std::span<const std::byte> data = expanded_.bytes();
    std::uint64_t want = std::min<std::uint64_t>(data.size(), limit);
    std::uint32_t crc = CRC32_PRESET;
    std::uint64_t done = 0;
    while (done < want) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), want - done));
        std::span<std::byte> piece = buffer.first(n);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), n, piece.begin());
        crc = crc32_update(crc, piece);
        // Set only when one piece covers all that is wanted. For 100 bytes, a buffer of 4,096
        // gives a whole of 100, while one of 64 gives pieces of 64 and 36 and no whole. It points
        // into the caller's buffer, so it lasts as long as those contents do.
        if (done == 0 && n == want) result.whole = piece;
        done += n;
        if (!sink(piece)) break;
    }
    result.produced = done;
    // A limit below the data's size leaves this false, even when `whole` is set to the part that
    // was wanted.
    result.ended = done == data.size();
    result.crc32 = ~crc;
    if (want == 0) result.whole = buffer.first(0);
    return result;
}

ArchiveFault CompressedTar::write_lone(const ArchiveChanges& changes, ArchiveOutput& out) {
    if (!changes.removed.empty()) return ArchiveFault::ALL_ADS;
    std::span<const std::byte> data = expanded_.bytes();
    // Without a replacement the old data is compressed again; of several for member 0, the last
    // one counts.
    for (const ReplacedMember& r : changes.replaced) {
        if (r.member != 0) return ArchiveFault::REWRITE_FAILED;
        data = r.data;
    }
    return out.write(data) ? ArchiveFault::NONE : ArchiveFault::REWRITE_FAILED;
}

ArchiveFault CompressedTar::write_without(const ArchiveChanges& changes, ArchiveOutput& out) {
    // header_ carries the old name and time into a new gzip stream. fallback_name_ is not written,
    // so a stream without a name stays without one.
    std::unique_ptr<CompressingOutput> compressed = compressing_output(compression_, out, header_);
    if (!compressed) return ArchiveFault::REWRITE_FAILED;
    ArchiveFault fault =
        tar_ ? tar_->write_without(changes, *compressed) : write_lone(changes, *compressed);
    // The stream is left unfinished here, and `out` may already hold part of it: a caller must
    // discard the output on any fault.
    if (fault != ArchiveFault::NONE) return fault;
    return compressed->finish() ? ArchiveFault::NONE : ArchiveFault::REWRITE_FAILED;
}
