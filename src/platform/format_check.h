// The compiler's check of printf-style formats against their arguments, for the formats
// of the C++ library's own vsnprintf. With mingw-w64 that is its C99 implementation
// (libstdc++ asks for it), not msvcrt's, whose set the plain "printf" check assumes.
#pragma once

#if defined(__MINGW32__)
#define NIXBILL_PRINTF_FORMAT(format_index, first_argument) \
    __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define NIXBILL_PRINTF_FORMAT(format_index, first_argument) \
    __attribute__((format(printf, format_index, first_argument)))
#endif
