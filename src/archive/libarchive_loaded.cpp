/*
 * Looks up libarchive's functions by name into one shared table of pointers, which are null until
 * load_libarchive() has run.
 */
#include "archive/libarchive_calls.h"

#include "platform/platform.h"

namespace {

LibArchive loaded_libarchive;

bool load_functions() {
    bool whole = true;
#define LIBARCHIVE_LOAD(name)                                           \
    loaded_libarchive.name = reinterpret_cast<decltype(&::name)>(       \
        platform().library_function(NIXBILL_LIBARCHIVE_SONAME, #name)); \
    whole = whole && loaded_libarchive.name != nullptr;
    LIBARCHIVE_FUNCTIONS(LIBARCHIVE_LOAD)
#undef LIBARCHIVE_LOAD
    return whole;
}

}  // namespace

bool load_libarchive() {
    // The static is initialised once, so a failed load is remembered and not tried again.
    static const bool loaded = load_functions();
    return loaded;
}

const LibArchive& libarchive() {
    return loaded_libarchive;
}
