// The zlib calls of the gzip streams (a tar.gz read and written again, a lone gzip
// file), through one table that holds the functions themselves: zlib is linked in, as
// the ZIP reader's inflate needs it in every build.
#pragma once

#include <zlib.h>

#define ZLIB_FUNCTIONS(X) \
    X(deflate)            \
    X(deflateEnd)         \
    X(deflateInit2_)      \
    X(deflateSetHeader)   \
    X(inflate)            \
    X(inflateEnd)         \
    X(inflateInit2_)      \
    X(inflateReset)

struct ZLib {
#define ZLIB_MEMBER(name) decltype(&::name) name;
    ZLIB_FUNCTIONS(ZLIB_MEMBER)
#undef ZLIB_MEMBER
};

// Makes the table ready, once; false when zlib or one of its functions cannot be had.
[[nodiscard]] bool load_zlib();

// The table; only once load_zlib() has said true.
const ZLib& zlib();
