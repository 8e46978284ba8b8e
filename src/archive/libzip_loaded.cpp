/*
 * Looks up each listed libzip function by name through the platform and keeps the addresses.
 */
#include "archive/libzip.h"

#include "platform/platform.h"

namespace {

LibZip loaded_libzip;

bool load_functions() {
    bool whole = true;
#define LIBZIP_LOAD(name)                                           \
    loaded_libzip.name = reinterpret_cast<decltype(&::name)>(       \
        platform().library_function(NIXBILL_LIBZIP_SONAME, #name)); \
    whole = whole && loaded_libzip.name != nullptr;
    LIBZIP_FUNCTIONS(LIBZIP_LOAD)
#undef LIBZIP_LOAD
    return whole;
}

}  // namespace

bool load_libzip() {
    // The lookup runs on the first call only; later calls repeat its answer, failure included.
    static const bool loaded = load_functions();
    return loaded;
}

const LibZip& libzip() {
    return loaded_libzip;
}
