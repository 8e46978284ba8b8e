/*
 * Answers each command libzip sends with one small function over the shared ArchiveSource. Reads
 * go to the handle of the held file and writes to its replacement, each with a position of its
 * own, so libzip can go back and forth between the two while it rewrites. A failed call leaves its
 * reason in the source's error, which libzip then fetches by ZIP_SOURCE_ERROR. A rewrite begins
 * plainly or by cloning, and ends in a commit or a rollback.
 */
#include "archive/archive_source.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "archive/libzip.h"

namespace {

constexpr std::size_t CLONING_PIECE = 8192;

// Returns -1 so that a caller can record the error and give libzip its failure value in one
// statement; read_failed is never cleared here.
zip_int64_t fail(ArchiveSource& s, int zip_code) {
    if (zip_code == ZIP_ER_READ || zip_code == ZIP_ER_SEEK) s.read_failed = true;
    libzip().zip_error_set(&s.error, zip_code, 0);
    return -1;
}

// A short read is returned as it is, and the position advances by the bytes read, not by those
// asked for.
zip_int64_t read_archive(ArchiveSource& s, void* data, zip_uint64_t len) {
    long n =
        platform().read(s.file->handle(), std::span<std::byte>(static_cast<std::byte*>(data), len));
    if (n < 0) return fail(s, ZIP_ER_READ);
    s.position += n;
    return n;
}

// `position` is the source's read or write position, whichever belongs to `h`; it changes only
// once the platform has confirmed the offset.
zip_int64_t seek_to(ArchiveSource& s, Handle h, std::int64_t& position, std::int64_t offset) {
    if (platform().seek(h, offset, Whence::START) != offset) return fail(s, ZIP_ER_SEEK);
    position = offset;
    return 0;
}

// Seeks of either kind, within what the file holds (reading) or has been given
// (writing), like fseek.
zip_int64_t seek(ArchiveSource& s, Handle h, std::int64_t& position, std::int64_t length,
                 void* data, zip_uint64_t len) {
    // `data` holds libzip's offset and whence. At position 100 of 500, an offset of 50 from the
    // current position gives 150, and -20 from the end gives 480. A result outside 0 to `length`
    // gives -1 with s.error already set, so fail() is not needed.
    zip_int64_t offset = libzip().zip_source_seek_compute_offset(
        static_cast<zip_uint64_t>(position), static_cast<zip_uint64_t>(length), data, len,
        &s.error);
    return offset < 0 ? -1 : seek_to(s, h, position, offset);
}

zip_int64_t stat_archive(const ArchiveSource& s, void* data, zip_uint64_t len) {
    if (len < sizeof(zip_stat_t)) return -1;
    auto* st = static_cast<zip_stat_t*>(data);
    libzip().zip_stat_init(st);
    // Only the size is marked valid; libzip takes the other fields as unknown.
    st->size = static_cast<zip_uint64_t>(s.size);
    st->valid |= ZIP_STAT_SIZE;
    return sizeof(zip_stat_t);
}

zip_int64_t begin_write(ArchiveSource& s) {
    if (!s.file->begin_commit()) return fail(s, ZIP_ER_TMPOPEN);
    s.write_position = 0;
    s.write_length = 0;
    return 0;
}

zip_int64_t write_archive(ArchiveSource& s, const void* data, zip_uint64_t len);

// The new archive begins with the old one's first `len` bytes as they are: whatever
// precedes the members (a self-extractor's program) and the members before the first
// one removed, local headers and data descriptors included. libzip writes the rest.
zip_int64_t begin_write_cloning(ArchiveSource& s, zip_uint64_t len) {
    if (begin_write(s) != 0) return -1;
    // Earlier reads may have left the handle anywhere, and the clone must start at the first byte.
    if (seek_to(s, s.file->handle(), s.position, 0) != 0) return -1;
    std::array<std::byte, CLONING_PIECE> piece;
    // For a `len` of 20000 the pieces are 8192, 8192 and 3616 bytes. A short read fails too, since
    // the new archive would lack bytes that libzip counts on. Afterwards write_position equals
    // `len`, so libzip's next write follows the clone.
    for (zip_uint64_t left = len; left > 0;) {
        std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(left, piece.size()));
        if (read_archive(s, piece.data(), want) != static_cast<zip_int64_t>(want) ||
            write_archive(s, piece.data(), want) != static_cast<zip_int64_t>(want)) {
            // libzip rolls back only what began: the new file goes here.
            s.file->abandon_commit();
            return -1;
        }
        left -= want;
    }
    return 0;
}

zip_int64_t write_archive(ArchiveSource& s, const void* data, zip_uint64_t len) {
    std::span<const std::byte> bytes(static_cast<const std::byte*>(data), len);
    if (platform().write(s.file->replacement(), bytes) != static_cast<long>(len))
        return fail(s, ZIP_ER_WRITE);
    s.write_position += static_cast<std::int64_t>(len);
    // Writing 50 bytes at 200 in a file of 1000 moves the position to 250 but leaves the length,
    // the limit for write seeks, at 1000.
    if (s.write_position > s.write_length) s.write_length = s.write_position;
    return static_cast<zip_int64_t>(len);
}

zip_int64_t commit_write(ArchiveSource& s) {
    if (!s.file->finish_commit()) return fail(s, ZIP_ER_WRITE);
    return 0;
}

// ZIP_SOURCE_REMOVE is listed although it is refused below: libzip opens an archive read-only when
// its source lacks it. The -1 ends the argument list.
zip_int64_t supported_commands() {
    return libzip().zip_source_make_command_bitmap(
        ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
        ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
        ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
        ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE,
        ZIP_SOURCE_BEGIN_WRITE_CLONING, ZIP_SOURCE_ACCEPT_EMPTY, -1);
}

zip_int64_t archive_command(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    ArchiveSource& s = *static_cast<ArchiveSource*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            return seek_to(s, s.file->handle(), s.position, 0);
        case ZIP_SOURCE_READ:
            return read_archive(s, data, len);
        case ZIP_SOURCE_CLOSE:
            // The handle stays open, as the FileReplacement holds it beyond libzip's use.
            return 0;
        case ZIP_SOURCE_STAT:
            return stat_archive(s, data, len);
        case ZIP_SOURCE_ERROR:
            return libzip().zip_error_to_data(&s.error, data, len);
        case ZIP_SOURCE_FREE:
            libzip().zip_error_fini(&s.error);
            return 0;
        case ZIP_SOURCE_SEEK:
            return seek(s, s.file->handle(), s.position, s.size, data, len);
        case ZIP_SOURCE_TELL:
            return s.position;
        case ZIP_SOURCE_BEGIN_WRITE:
            return begin_write(s);
        case ZIP_SOURCE_BEGIN_WRITE_CLONING:
            // Here `len` is the number of leading bytes to keep, not the size of a buffer.
            return begin_write_cloning(s, len);
        case ZIP_SOURCE_WRITE:
            return write_archive(s, data, len);
        case ZIP_SOURCE_SEEK_WRITE:
            return seek(s, s.file->replacement(), s.write_position, s.write_length, data, len);
        case ZIP_SOURCE_TELL_WRITE:
            return s.write_position;
        case ZIP_SOURCE_COMMIT_WRITE:
            return commit_write(s);
        case ZIP_SOURCE_ROLLBACK_WRITE:
            s.file->abandon_commit();
            return 0;
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0;  // an empty file is no archive
        case ZIP_SOURCE_SUPPORTS:
            return supported_commands();
        case ZIP_SOURCE_REMOVE:
            // libzip removes an archive left without members; the scan never lets one
            // be, and nothing here ever deletes the upload.
        default:
            libzip().zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

}  // namespace

zip_source_t* create_archive_source(ArchiveSource& source, zip_error_t* error) {
    // Must come first, as libzip already sends the source a command while creating it. `error`
    // takes a failure of the creation itself, source.error those of later commands.
    libzip().zip_error_init(&source.error);
    return libzip().zip_source_function_create(archive_command, &source, error);
}
