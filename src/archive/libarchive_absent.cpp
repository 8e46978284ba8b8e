// The build without libarchive (Windows): 7z and RAR are told by their signatures and
// refused as not read here, and bzip2, xz and zstd streams as well.
#include "archive/compressed_stream.h"
#include "archive/libarchive_format.h"

StreamFault libarchive_decompress(Compression, ArchiveInput&, std::uint64_t, ArchiveOutput&) {
    return StreamFault::NO_LIBRARY;
}

std::unique_ptr<CompressingOutput> libarchive_compressing_output(Compression, ArchiveOutput&) {
    return nullptr;
}

std::unique_ptr<ArchiveFormat> make_seven_zip_format(SevenZipRewrite) {
    return nullptr;
}

std::unique_ptr<ArchiveFormat> make_rar_format() {
    return nullptr;
}
