# The program's layers, each a static library of one folder of src/, linked in one
# direction only:
#
#   platform -> session -> config -> fingerprint -> adsdb -> detect -> archive -> run
#                                                       \-> dbtool
#
# (each may use those to its left; dbtool, the database tool's layer, stands on adsdb
# beside detect, archive and run, and none of them uses another). A layer's headers are found through a folder of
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
    platform.cpp ${NIXBILL_HOST_PLATFORM} dos_path.cpp stream.cpp file_replacement.cpp
    temporary_name.cpp)
nixbill_layer(session SOURCES console.cpp finish.cpp disk_buffer.cpp json_text.cpp report_file.cpp
    DEPENDS platform)
nixbill_layer(config SOURCES configuration.cpp DEPENDS session)
nixbill_layer(fingerprint SOURCES crc32.cpp DEPENDS platform)
nixbill_layer(adsdb SOURCES ads_table.cpp database_rewrite.cpp database_update.cpp DEPENDS fingerprint session)
nixbill_layer(detect SOURCES keyword_match.cpp keyword_prefilter.cpp disposal.cpp exemptions.cpp scan_state.cpp
    examination.cpp directory_examination.cpp examination_pipeline.cpp scan.cpp directory_source.cpp
    scan_report.cpp
    DEPENDS adsdb config)
# The scan's workers are standard library threads.
find_package(Threads REQUIRED)
target_link_libraries(nixbill_detect PUBLIC Threads::Threads)
# libzip for upload archives, reached only from this layer; its file I/O goes through
# the platform (archive_source.cpp). Found by hand: the CMake package of Debian's
# libzip-dev names the programs of another package (zipcmp) and fails without them.
# On Linux the program loads libzip only for an archive (src/archive/libzip.h), by the
# file name that the dynamic linker knows it by; the Windows build links it in.
find_path(NIXBILL_LIBZIP_INCLUDE zip.h REQUIRED)
find_library(NIXBILL_LIBZIP zip REQUIRED)
if(WIN32)
    set(libzip_calls libzip_linked.cpp)
else()
    set(NIXBILL_LIBZIP_SONAME libzip.so.4 CACHE STRING "libzip's shared library, as loaded")
    find_library(NIXBILL_LIBZIP_SHARED NAMES ${NIXBILL_LIBZIP_SONAME} REQUIRED)
    set(libzip_calls libzip_loaded.cpp)
endif()
nixbill_layer(archive SOURCES
    archive_io.cpp archive_source.cpp archive_layout.cpp archive.cpp archive_scan.cpp ${libzip_calls}
    DEPENDS detect)
target_include_directories(nixbill_archive SYSTEM PUBLIC ${NIXBILL_LIBZIP_INCLUDE})
if(WIN32)
    target_link_libraries(nixbill_archive PUBLIC ${NIXBILL_LIBZIP})
else()
    target_compile_definitions(nixbill_archive PRIVATE
        NIXBILL_LIBZIP_SONAME="${NIXBILL_LIBZIP_SONAME}")
endif()
nixbill_layer(run SOURCES options.cpp run.cpp DEPENDS archive)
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

set(NIXBILL_LAYERS platform session config fingerprint adsdb detect archive run dbtool)
