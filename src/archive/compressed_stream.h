// The compressed streams that wrap a tar or hold a single file (gzip, bzip2, xz, zstd):
// a whole stream decoded to an output within a limit, and an output that compresses
// what is written to it. gzip goes through zlib, which every build has; bzip2, xz and
// zstd through libarchive's filters, which only the Linux build has (elsewhere they are
// NO_LIBRARY).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "archive/archive_format.h"

enum class Compression { GZIP, BZIP2, XZ, ZSTD };

enum class StreamFault {
    NONE,
    DAMAGED,       // not a whole stream of its kind, or bytes after it that are not one
    LIMIT,         // it decodes to more than the limit: stopped there
    UNREADABLE,    // a read of the input failed
    WRITE_FAILED,  // the output refused bytes
    NO_MEMORY,
    NO_LIBRARY,  // what decodes it is not in this build or cannot be loaded
};

// What a gzip header tells of the file it holds (other streams tell nothing).
struct StreamHeader {
    std::string name;        // the original name (FNAME), empty when not stored
    std::int64_t mtime = 0;  // seconds since 1970, 0 when not stored
};

// The method's name, as a member's `method` gives it: "gzip", "bzip2", "xz", "zstd".
const char* compression_name(Compression compression);

// Decodes the whole stream (every gzip member, one after the other, as gzip does) to
// `out`; LIMIT as soon as it has given more than `limit` bytes.
[[nodiscard]] StreamFault decompress_stream(Compression compression, ArchiveInput& input,
                                            std::uint64_t limit, ArchiveOutput& out);

// The header of a gzip stream; none when the input does not begin with one.
std::optional<StreamHeader> read_gzip_header(ArchiveInput& input);

// Compresses what is written to it into `out`; finish() ends the stream, and nothing is
// a whole stream before it has said true.
class CompressingOutput : public ArchiveOutput {
public:
    [[nodiscard]] virtual bool finish() = 0;
};

// nullptr when the method cannot be had in this build (or no memory).
std::unique_ptr<CompressingOutput> compressing_output(Compression compression, ArchiveOutput& out,
                                                      const StreamHeader& header);

// The libarchive side, compiled only where libarchive is (libarchive_stream.cpp), else
// NO_LIBRARY and nullptr (libarchive_absent.cpp).
StreamFault libarchive_decompress(Compression compression, ArchiveInput& input, std::uint64_t limit,
                                  ArchiveOutput& out);
std::unique_ptr<CompressingOutput> libarchive_compressing_output(Compression compression,
                                                                 ArchiveOutput& out);
