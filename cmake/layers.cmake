# The program's layers, each a static library of one folder of src/, linked in one
# direction only:
#
#   platform -> session -> config -> fingerprint -> adsdb -> detect -> archive -> run
#                                                       \-> dbtool           \-> sweep
#
# (each may use those to its left; dbtool, the database tool's layer, stands on adsdb
# beside detect, archive and run, and sweep, nixbill-sweep's, on archive beside run;
# none of them uses another). A layer's headers are found through a folder of
# its own in the build tree that holds only a link to the layer's source folder, and a
# layer sees only its own folder and those of the layers it links: an include of a
# higher layer's header does not compile.
#
#   nixbill_layer(NAME SOURCES files... [DEPENDS layers...])

function(nixbill_layer name)
    cmake_parse_arguments(LAYER "" "" "SOURCES;DEPENDS" ${ARGN})
    set(root ${PROJECT_BINARY_DIR}/layers/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
    list(TRANSFORM LAYER_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/${name}/)
    add_library(nixbill_${name} STATIC ${LAYER_SOURCES})
    target_include_directories(nixbill_${name} PUBLIC ${root})
    foreach(lower IN LISTS LAYER_DEPENDS)
        target_link_libraries(nixbill_${name} PUBLIC nixbill_${lower})
    endforeach()
endfunction()

# The host's implementation of the platform is the one file that differs between builds.
if(WIN32)
    set(NIXBILL_HOST_PLATFORM windows_platform.cpp)
else()
    set(NIXBILL_HOST_PLATFORM linux_platform.cpp)
endif()
nixbill_layer(platform SOURCES
    platform.cpp ${NIXBILL_HOST_PLATFORM} dos_path.cpp text_encoding.cpp stream.cpp
    file_replacement.cpp temporary_name.cpp removal_name.cpp)
nixbill_layer(session SOURCES console.cpp finish.cpp disk_buffer.cpp memory_reserve.cpp json_text.cpp
    report_file.cpp
    DEPENDS platform)
nixbill_layer(config SOURCES configuration.cpp DEPENDS session)
nixbill_layer(fingerprint SOURCES crc32.cpp DEPENDS platform)
nixbill_layer(adsdb SOURCES ads_table.cpp database_rewrite.cpp database_update.cpp DEPENDS fingerprint session)
nixbill_layer(detect SOURCES keyword_text.cpp keyword_pattern.cpp keyword_match.cpp keyword_prefilter.cpp
    disposal.cpp exemptions.cpp scan_state.cpp examination.cpp directory_examination.cpp
    examination_pipeline.cpp scan.cpp directory_source.cpp scan_report.cpp
    DEPENDS adsdb config)
# The scan's workers are standard library threads.
find_package(Threads REQUIRED)
target_link_libraries(nixbill_detect PUBLIC Threads::Threads)
# Upload archives are read and rewritten by the archive layer's own readers (ZIP, ARJ,
# LHA, tar); the members' data are decoded by zlib (raw inflate, and gzip streams) and,
# where the build has them, libbz2, liblzma (LZMA and xz) and libzstd. libarchive
# (Debian's libarchive-dev) reads 7z, RAR and the bzip2, xz and zstd streams around a
# tar, reached only from this layer and on Linux loaded when first needed
# (libarchive_calls.h), its file I/O through the platform (libarchive_input.cpp). The
# Windows build has mingw-w64's zlib alone: its members in the other methods are named
# as not read, and it tells 7z and RAR by their signatures and refuses them as not read
# on that system (docs/windows.md).
find_path(NIXBILL_ZLIB_INCLUDE zlib.h REQUIRED)
if(WIN32)
    set(stream_calls libarchive_absent.cpp)
else()
    find_path(NIXBILL_LIBARCHIVE_INCLUDE archive.h archive_entry.h REQUIRED)
    set(NIXBILL_LIBARCHIVE_SONAME libarchive.so.13 CACHE STRING "libarchive's shared library, as loaded")
    find_library(NIXBILL_LIBARCHIVE_SHARED NAMES ${NIXBILL_LIBARCHIVE_SONAME} REQUIRED)
    set(stream_calls libarchive_loaded.cpp libarchive_input.cpp
        libarchive_stream.cpp libarchive_format.cpp)
endif()
nixbill_layer(archive SOURCES
    archive_io.cpp zip_decode.cpp zip_format.cpp zip_write.cpp upload_scan.cpp lzh_decoder.cpp
    arj_format.cpp lha_format.cpp
    archive_signature.cpp tar_format.cpp compressed_stream.cpp compressed_tar.cpp ${stream_calls}
    DEPENDS detect)
target_include_directories(nixbill_archive SYSTEM PRIVATE ${NIXBILL_ZLIB_INCLUDE})
if(WIN32)
    target_compile_definitions(nixbill_archive PRIVATE NIXBILL_NO_LIBARCHIVE)
else()
    target_include_directories(nixbill_archive SYSTEM PRIVATE ${NIXBILL_LIBARCHIVE_INCLUDE})
    target_compile_definitions(nixbill_archive PRIVATE
        NIXBILL_LIBARCHIVE_SONAME="${NIXBILL_LIBARCHIVE_SONAME}")
endif()
if(WIN32)
    find_library(NIXBILL_MINGW_ZLIB libz.a REQUIRED)
    target_link_libraries(nixbill_archive PUBLIC ${NIXBILL_MINGW_ZLIB})
    target_compile_definitions(nixbill_archive PRIVATE
        NIXBILL_HAVE_BZIP2=0 NIXBILL_HAVE_LZMA=0 NIXBILL_HAVE_ZSTD=0)
else()
    find_package(ZLIB REQUIRED)
    find_package(BZip2 REQUIRED)
    find_package(LibLZMA REQUIRED)
    find_path(NIXBILL_ZSTD_INCLUDE zstd.h REQUIRED)
    find_library(NIXBILL_ZSTD zstd REQUIRED)
    target_include_directories(nixbill_archive SYSTEM PRIVATE ${NIXBILL_ZSTD_INCLUDE})
    target_link_libraries(nixbill_archive PUBLIC
        ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA ${NIXBILL_ZSTD})
    target_compile_definitions(nixbill_archive PRIVATE
        NIXBILL_HAVE_BZIP2=1 NIXBILL_HAVE_LZMA=1 NIXBILL_HAVE_ZSTD=1)
endif()
nixbill_layer(run SOURCES options.cpp run.cpp DEPENDS archive)
nixbill_layer(sweep SOURCES sweep_options.cpp sweep_engine.cpp sweep_output.cpp sweep.cpp
    DEPENDS archive)
nixbill_layer(dbtool SOURCES
    database_tool.cpp tool_output.cpp record_text.cpp database_check.cpp database_access.cpp
    reading_commands.cpp update_commands.cpp
    DEPENDS adsdb)

# The plain implementations that the fast paths must agree with: for the tests, the
# fuzz targets and the benchmarks, never for the program.
add_library(nixbill_reference STATIC
    ${PROJECT_SOURCE_DIR}/src/fingerprint/crc32_reference.cpp
    ${PROJECT_SOURCE_DIR}/src/detect/keyword_match_reference.cpp)
target_link_libraries(nixbill_reference PUBLIC nixbill_detect)

set(NIXBILL_LAYERS platform session config fingerprint adsdb detect archive run dbtool sweep)
