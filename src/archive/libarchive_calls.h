// The libarchive calls of the archive layer (7z and RAR read; bzip2, xz and zstd
// streams around a tar), through one table, as libzip's are (libzip.h). Debian's
// libarchive links a dozen libraries (libxml2, ICU, nettle, ...): it is loaded only
// when an archive of those kinds is first met, so that no other run pays for it. The
// Windows build has no libarchive (Debian builds none for mingw-w64): it reads none of
// these formats, and compiles none of this.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#define LIBARCHIVE_FUNCTIONS(X)              \
    X(archive_entry_atime)                   \
    X(archive_entry_atime_is_set)            \
    X(archive_entry_atime_nsec)              \
    X(archive_entry_filetype)                \
    X(archive_entry_free)                    \
    X(archive_entry_hardlink)                \
    X(archive_entry_is_encrypted)            \
    X(archive_entry_mtime)                   \
    X(archive_entry_mtime_is_set)            \
    X(archive_entry_mtime_nsec)              \
    X(archive_entry_new)                     \
    X(archive_entry_pathname)                \
    X(archive_entry_pathname_utf8)           \
    X(archive_entry_set_filetype)            \
    X(archive_entry_set_pathname)            \
    X(archive_entry_size)                    \
    X(archive_entry_size_is_set)             \
    X(archive_errno)                         \
    X(archive_error_string)                  \
    X(archive_filter_code)                   \
    X(archive_read_data)                     \
    X(archive_read_data_skip)                \
    X(archive_read_free)                     \
    X(archive_read_has_encrypted_entries)    \
    X(archive_read_new)                      \
    X(archive_read_next_header)              \
    X(archive_read_open1)                    \
    X(archive_read_set_callback_data)        \
    X(archive_read_set_read_callback)        \
    X(archive_read_set_seek_callback)        \
    X(archive_read_set_skip_callback)        \
    X(archive_read_support_filter_bzip2)     \
    X(archive_read_support_filter_xz)        \
    X(archive_read_support_filter_zstd)      \
    X(archive_read_support_format_7zip)      \
    X(archive_read_support_format_rar)       \
    X(archive_read_support_format_rar5)      \
    X(archive_read_support_format_raw)       \
    X(archive_write_add_filter_bzip2)        \
    X(archive_write_add_filter_xz)           \
    X(archive_write_add_filter_zstd)         \
    X(archive_write_close)                   \
    X(archive_write_data)                    \
    X(archive_write_free)                    \
    X(archive_write_header)                  \
    X(archive_write_new)                     \
    X(archive_write_open)                    \
    X(archive_write_set_bytes_in_last_block) \
    X(archive_write_set_format_raw)

struct LibArchive {
#define LIBARCHIVE_MEMBER(name) decltype(&::name) name;
    LIBARCHIVE_FUNCTIONS(LIBARCHIVE_MEMBER)
#undef LIBARCHIVE_MEMBER
};

// Makes the table ready, once; false when libarchive or one of its functions cannot be
// had.
[[nodiscard]] bool load_libarchive();

// The table; only once load_libarchive() has said true.
const LibArchive& libarchive();
