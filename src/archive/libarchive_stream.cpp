// bzip2, xz and zstd streams through libarchive's filters, over its "raw" format: the
// stream's decoded bytes as one entry.
#include <memory>
#include <new>
#include <vector>

#include "archive/compressed_stream.h"
#include "archive/libarchive_input.h"

namespace {

constexpr std::size_t PIECE = 64 * 1024;

// A null support function means that no libarchive filter is offered for the compression.
struct ReadFilter {
    int (*support)(struct archive*);
    int code;
};

ReadFilter read_filter(Compression compression) {
    const LibArchive& la = libarchive();
    switch (compression) {
        case Compression::BZIP2:
            return {la.archive_read_support_filter_bzip2, ARCHIVE_FILTER_BZIP2};
        case Compression::XZ:
            return {la.archive_read_support_filter_xz, ARCHIVE_FILTER_XZ};
        case Compression::ZSTD:
            return {la.archive_read_support_filter_zstd, ARCHIVE_FILTER_ZSTD};
        case Compression::GZIP:
            break;
    }
    return {nullptr, 0};
}

struct ReadCloser {
    void operator()(struct archive* a) const { libarchive().archive_read_free(a); }
};

// libarchive gives an error for a failed read and for bad data alike; the flag set by the read
// callback separates them.
StreamFault read_fault(const LibarchiveInput& in) {
    return in.read_failed ? StreamFault::UNREADABLE : StreamFault::DAMAGED;
}

// Compresses what write() is given and passes the result to out_ through the write_out callback.
// start() must have returned true before write() or finish() is called, and the stream is complete
// only once finish() has returned true.
class LibarchiveOutput final : public CompressingOutput {
public:
    explicit LibarchiveOutput(ArchiveOutput& out) : out_(out) {}
    ~LibarchiveOutput() override {
        if (entry_) libarchive().archive_entry_free(entry_);
        // Freeing a writer that was not closed closes it first, which may still call write_out, so
        // out_ must outlive this object.
        if (a_) libarchive().archive_write_free(a_);
    }
    LibarchiveOutput(const LibarchiveOutput&) = delete;
    LibarchiveOutput& operator=(const LibarchiveOutput&) = delete;

    bool start(Compression compression) {
        const LibArchive& la = libarchive();
        a_ = la.archive_write_new();
        entry_ = la.archive_entry_new();
        if (!a_ || !entry_) return false;
        // Whatever is not BZIP2 or XZ gets the zstd filter here; libarchive_compressing_output()
        // turns GZIP away beforehand.
        int (*filter)(struct archive*) =
            compression == Compression::BZIP2 ? la.archive_write_add_filter_bzip2
            : compression == Compression::XZ  ? la.archive_write_add_filter_xz
                                              : la.archive_write_add_filter_zstd;
        // The stream ends where its data end: no padding of the last block.
        if (filter(a_) != ARCHIVE_OK || la.archive_write_set_format_raw(a_) != ARCHIVE_OK ||
            la.archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
            la.archive_write_open(a_, this, nullptr, write_out, nullptr) != ARCHIVE_OK) {
            return false;
        }
        // The raw format takes a single regular file, and the entry's name does not reach the
        // stream.
        la.archive_entry_set_filetype(entry_, AE_IFREG);
        la.archive_entry_set_pathname(entry_, "data");
        return la.archive_write_header(a_, entry_) == ARCHIVE_OK;
    }
    bool write(std::span<const std::byte> bytes) override {
        while (!bytes.empty()) {
            la_ssize_t n = libarchive().archive_write_data(a_, bytes.data(), bytes.size());
            // libarchive may take fewer bytes than offered, hence the loop. A count of 0 is a
            // failure, as the loop would otherwise never end.
            if (n <= 0 || failed_) return false;
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool finish() override {
        // Closing pushes out what the filter still holds, so the last writes to out_, and their
        // failures, can come as late as this.
        return libarchive().archive_write_close(a_) == ARCHIVE_OK && !failed_;
    }

private:
    static la_ssize_t write_out(struct archive*, void* data, const void* buffer, size_t length) {
        auto& self = *static_cast<LibarchiveOutput*>(data);
        // A piece is taken whole or fails: the length returned is never a partial count.
        if (!self.out_.write(std::span(static_cast<const std::byte*>(buffer), length))) {
            self.failed_ = true;
            return -1;
        }
        return static_cast<la_ssize_t>(length);
    }

    ArchiveOutput& out_;
    struct archive* a_ = nullptr;
    struct archive_entry* entry_ = nullptr;
    bool failed_ = false;
};

}  // namespace

// Decoded pieces go to `out` as they come, so on any fault found midway `out` already holds the
// earlier ones; only NONE means the whole stream was written.
StreamFault libarchive_decompress(Compression compression, ArchiveInput& input, std::uint64_t limit,
                                  ArchiveOutput& out) {
    if (!load_libarchive()) return StreamFault::NO_LIBRARY;
    const LibArchive& la = libarchive();
    std::unique_ptr<struct archive, ReadCloser> a(la.archive_read_new());
    ReadFilter filter = read_filter(compression);
    if (!a || !filter.support) return StreamFault::NO_MEMORY;
    LibarchiveInput in;
    in.input = &input;
    if (filter.support(a.get()) != ARCHIVE_OK ||
        la.archive_read_support_format_raw(a.get()) != ARCHIVE_OK) {
        // libarchive answers ARCHIVE_WARN when it would need an outside program for a filter, and
        // that too counts as no library.
        return StreamFault::NO_LIBRARY;
    }
    struct archive_entry* entry = nullptr;
    // Raw passes bytes that no filter took as they are: the filter must be the one asked.
    if (open_libarchive_input(a.get(), in) != ARCHIVE_OK ||
        la.archive_read_next_header(a.get(), &entry) != ARCHIVE_OK ||
        la.archive_filter_code(a.get(), 0) != filter.code) {
        return read_fault(in);
    }
    std::vector<std::byte> piece(PIECE);
    std::uint64_t produced = 0;
    for (;;) {
        la_ssize_t n = la.archive_read_data(a.get(), piece.data(), piece.size());
        if (n < 0) return read_fault(in);
        if (n == 0) return StreamFault::NONE;
        produced += static_cast<std::uint64_t>(n);
        // Checked before the write, so `out` never gets more than the limit, and a piece that
        // crosses it is dropped whole. With a limit of 100000 and full pieces of 65536, the first
        // is written and the second makes 131072, which ends in LIMIT. Output of exactly the limit
        // passes.
        if (produced > limit) return StreamFault::LIMIT;
        if (!out.write(std::span(piece).first(static_cast<std::size_t>(n))))
            return StreamFault::WRITE_FAILED;
    }
}

// The output returned keeps a reference to `out`. A null result stands for GZIP, a library that
// did not load, a failed start or no memory, without telling which.
std::unique_ptr<CompressingOutput> libarchive_compressing_output(Compression compression,
                                                                 ArchiveOutput& out) {
    if (compression == Compression::GZIP || !load_libarchive()) return nullptr;
    try {
        auto output = std::make_unique<LibarchiveOutput>(out);
        // On a failed start the destructor frees whichever of the writer and the entry were made.
        if (!output->start(compression)) return nullptr;
        return output;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
