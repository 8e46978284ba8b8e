# libzip for the Windows build. Debian ships libzip for Linux only, so its Debian source
# package (which scripts/install-deps unpacks into NIXBILL_LIBZIP_SOURCE) is cross-built
# here, once per build tree and while the project is configured, because the archive
# layer looks the library up then: a static library without the tools, the tests and
# the optional compressions and encryptions, on mingw-w64's zlib. The archive layer's
# lookups then find it (NIXBILL_LIBZIP_INCLUDE, NIXBILL_LIBZIP).
#
# Included from the top-level CMakeLists.txt in a Windows build, before the layers.

set(NIXBILL_LIBZIP_SOURCE /usr/local/src/nixbill/libzip CACHE PATH
    "libzip's sources (Debian's source package), cross-built for Windows")
set(prefix ${PROJECT_BINARY_DIR}/libzip)
set(library ${prefix}/lib/libzip.a)
if(NOT EXISTS ${library})
    if(NOT EXISTS ${NIXBILL_LIBZIP_SOURCE}/CMakeLists.txt)
        message(FATAL_ERROR "libzip's sources are not in ${NIXBILL_LIBZIP_SOURCE}: "
            "run scripts/install-deps, which unpacks Debian's source package there")
    endif()
    message(STATUS "Cross-building libzip from ${NIXBILL_LIBZIP_SOURCE}")
    set(build ${PROJECT_BINARY_DIR}/libzip-build)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${NIXBILL_LIBZIP_SOURCE} -B ${build}
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${prefix}
            -DBUILD_SHARED_LIBS=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF
            -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
            -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
            -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF
            -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF
        OUTPUT_QUIET
        COMMAND_ERROR_IS_FATAL ANY)
    execute_process(
        COMMAND ${CMAKE_COMMAND} --build ${build} --target install --parallel
        OUTPUT_QUIET
        COMMAND_ERROR_IS_FATAL ANY)
endif()

find_library(NIXBILL_MINGW_ZLIB libz.a REQUIRED)
set(NIXBILL_LIBZIP_INCLUDE ${prefix}/include CACHE PATH "libzip's headers" FORCE)
# The static library needs zlib after it.
set(NIXBILL_LIBZIP "${library};${NIXBILL_MINGW_ZLIB}" CACHE STRING "libzip and zlib" FORCE)
