/*
 * Fills the zlib table with the linked functions' own addresses, so loading cannot fail.
 */
#include "archive/zlib_calls.h"

namespace {

const ZLib linked_zlib = {
#define ZLIB_LINKED(name) &::name,
    ZLIB_FUNCTIONS(ZLIB_LINKED)
#undef ZLIB_LINKED
};

}  // namespace

bool load_zlib() {
    return true;
}

const ZLib& zlib() {
    return linked_zlib;
}
