// The zlib calls of the archive layer (gzip streams: a tar.gz read and written again, a
// lone gzip file), through one table, as libzip's are (libzip.h): on Linux zlib is
// loaded when a gzip stream is first met, so that a run that meets none never loads
// it; the Windows build links it in and the table holds the functions themselves.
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
