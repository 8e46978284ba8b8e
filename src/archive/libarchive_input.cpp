/*
 * Lets libarchive read from an ArchiveInput through registered read, skip and seek callbacks. They
 * share one LibarchiveInput: its position says where the next read falls, and skip and seek only
 * move it, reading nothing. libarchive keeps a pointer to that struct, so it must live as long as
 * the reader is used.
 */
#include "archive/libarchive_input.h"

#include <algorithm>
#include <cstdio>

namespace {

la_ssize_t read_input(struct archive*, void* data, const void** buffer) {
    auto& in = *static_cast<LibarchiveInput*>(data);
    long n = in.input->read_at(in.position, in.piece);
    if (n < 0) {
        // The error code alone looks like damage to the caller; this flag lets it tell a failed
        // platform read apart.
        in.read_failed = true;
        return ARCHIVE_FATAL;
    }
    *buffer = in.piece.data();
    in.position += static_cast<std::uint64_t>(n);
    return n;
}

la_int64_t skip_input(struct archive*, void* data, la_int64_t request) {
    auto& in = *static_cast<LibarchiveInput*>(data);
    // A seek may leave the position past the end; the min then gives 0 left where a plain
    // subtraction would wrap.
    std::uint64_t left = in.input->size() - std::min(in.position, in.input->size());
    auto skipped =
        static_cast<la_int64_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(request)));
    in.position += static_cast<std::uint64_t>(skipped);
    return skipped;
}

la_int64_t seek_input(struct archive*, void* data, la_int64_t offset, int whence) {
    auto& in = *static_cast<LibarchiveInput*>(data);
    la_int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<la_int64_t>(in.position);
    if (whence == SEEK_END) base = static_cast<la_int64_t>(in.input->size());
    la_int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    in.position = static_cast<std::uint64_t>(target);
    return target;
}

}  // namespace

int open_libarchive_input(struct archive* a, LibarchiveInput& in) {
    in.position = 0;
    const LibArchive& la = libarchive();
    la.archive_read_set_read_callback(a, read_input);
    la.archive_read_set_skip_callback(a, skip_input);
    la.archive_read_set_seek_callback(a, seek_input);
    la.archive_read_set_callback_data(a, &in);
    return la.archive_read_open1(a);
}
