// The libzip calls of the archive layer, through one table. Where libzip is a shared
// library, it is loaded only when an archive is opened: a scan of a directory, the
// program's usual work, then never pays for loading libzip and the libraries behind it
// (libcrypto among them), some 2 ms of every run's start. Where it is linked in, the
// table holds the functions themselves. The build chooses (libzip_loaded.cpp or
// libzip_linked.cpp).
#pragma once

#include <zip.h>

#define LIBZIP_FUNCTIONS(X)             \
    X(zip_close)                        \
    X(zip_compression_method_supported) \
    X(zip_delete)                       \
    X(zip_discard)                      \
    X(zip_error_code_zip)               \
    X(zip_error_fini)                   \
    X(zip_error_init)                   \
    X(zip_error_set)                    \
    X(zip_error_to_data)                \
    X(zip_fclose)                       \
    X(zip_file_extra_field_get_by_id)   \
    X(zip_file_get_error)               \
    X(zip_file_get_external_attributes) \
    X(zip_fopen_index)                  \
    X(zip_fread)                        \
    X(zip_get_error)                    \
    X(zip_get_num_entries)              \
    X(zip_open_from_source)             \
    X(zip_source_free)                  \
    X(zip_source_function_create)       \
    X(zip_source_make_command_bitmap)   \
    X(zip_source_seek_compute_offset)   \
    X(zip_stat_index)                   \
    X(zip_stat_init)

struct LibZip {
#define LIBZIP_MEMBER(name) decltype(&::name) name;
    LIBZIP_FUNCTIONS(LIBZIP_MEMBER)
#undef LIBZIP_MEMBER
};

// Makes the table ready, once; false when libzip or one of its functions cannot be had.
[[nodiscard]] bool load_libzip();

// The table; only once load_libzip() has said true.
const LibZip& libzip();
