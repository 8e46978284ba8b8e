/*
 * Fills the table with the linked functions' own addresses, so load_libzip() cannot fail.
 */
#include "archive/libzip.h"

namespace {

const LibZip linked_libzip = {
#define LIBZIP_LINKED(name) &::name,
    LIBZIP_FUNCTIONS(LIBZIP_LINKED)
#undef LIBZIP_LINKED
};

}  // namespace

bool load_libzip() {
    return true;
}

const LibZip& libzip() {
    return linked_libzip;
}
