/*
 * Fills the zlib table at run time, looking up each function by name in the shared library.
 */
#include "archive/zlib_calls.h"

#include "platform/platform.h"

namespace {

ZLib loaded_zlib;

bool load_functions() {
    bool whole = true;
#define ZLIB_LOAD(name)                                           \
    loaded_zlib.name = reinterpret_cast<decltype(&::name)>(       \
        platform().library_function(NIXBILL_ZLIB_SONAME, #name)); \
    whole = whole && loaded_zlib.name != nullptr;
    ZLIB_FUNCTIONS(ZLIB_LOAD)
#undef ZLIB_LOAD
    return whole;
}

}  // namespace

bool load_zlib() {
    // The static runs the lookups on the first call only; a failure is kept too, not retried.
    static const bool loaded = load_functions();
    return loaded;
}

const ZLib& zlib() {
    return loaded_zlib;
}
