# Installation and the Debian package.
#
#   cmake --install build --prefix /usr/local --strip   the programs, man pages, documentation
#   cpack -G DEB --config build/CPackConfig.cmake       nixbill_0.93_<arch>.deb
#
# Two components: "program" (the programs, man pages and documentation), which a
# plain "cmake --install" installs under its prefix, and "board", the layout of a
# board in /etc and /var (configuration, log rotation, state and log directories),
# which only the package installs: it holds absolute paths that a prefix install
# has no business writing to.  Each component keeps its own install manifest, so
# cpack never touches the build/install_manifest.txt of a "cmake --install".
#
# Included from the top-level CMakeLists.txt, after the nixbill, nixbill-db and
# nixbill-sweep targets are defined.

include(GNUInstallDirs)

# Installing (and so cpack) takes what the build made and builds nothing itself:
# build first.  A package test running beside other tests then never recompiles
# the tree under them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)
# Directories are made 0755 whatever the umask of whoever installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(NIXBILL_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS nixbill nixbill-db nixbill-sweep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cpack, "cmake --install --strip") also drops the compiler's
# notes, as Debian's own packages do: the .comment section only names the
# compiler versions.
foreach(program nixbill nixbill-db nixbill-sweep)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()")
endforeach()
# The upload processor, named for what an upload processor runs, without the
# language extension that Debian keeps out of program names.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/upload-hook.sh
    DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME nixbill-upload)

# Man pages and documentation go in compressed, as Debian policy asks (gzip -9n:
# best compression, no name or time stamp, so the package is reproducible).  The
# copyright file is the one that policy wants as it is.
find_program(NIXBILL_GZIP gzip REQUIRED)
set(NIXBILL_COMPRESSED)
function(nixbill_compressed source output)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${NIXBILL_GZIP} -9n -c ${source} > ${output}
        DEPENDS ${source}
        VERBATIM)
    set(NIXBILL_COMPRESSED ${NIXBILL_COMPRESSED} ${output} PARENT_SCOPE)
endfunction()
set(NIXBILL_COMPRESSED_DIR ${PROJECT_BINARY_DIR}/compressed)
file(MAKE_DIRECTORY ${NIXBILL_COMPRESSED_DIR})
foreach(page nixbill nixbill-db nixbill-upload nixbill-sweep)
    nixbill_compressed(${PROJECT_SOURCE_DIR}/man/${page}.1 ${NIXBILL_COMPRESSED_DIR}/${page}.1.gz)
    install(FILES ${NIXBILL_COMPRESSED_DIR}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
nixbill_compressed(${PROJECT_SOURCE_DIR}/README.md ${NIXBILL_COMPRESSED_DIR}/README.md.gz)
nixbill_compressed(${NIXBILL_PACKAGING}/changelog ${NIXBILL_COMPRESSED_DIR}/changelog.gz)
# The README's links to docs/ hold where both are installed: docs/ beside it.
file(GLOB NIXBILL_DOCS RELATIVE ${PROJECT_SOURCE_DIR}/docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
file(MAKE_DIRECTORY ${NIXBILL_COMPRESSED_DIR}/docs)
set(NIXBILL_COMPRESSED_DOCS)
foreach(doc IN LISTS NIXBILL_DOCS)
    nixbill_compressed(${PROJECT_SOURCE_DIR}/docs/${doc} ${NIXBILL_COMPRESSED_DIR}/docs/${doc}.gz)
    list(APPEND NIXBILL_COMPRESSED_DOCS ${NIXBILL_COMPRESSED_DIR}/docs/${doc}.gz)
endforeach()
add_custom_target(nixbill_compressed_docs ALL DEPENDS ${NIXBILL_COMPRESSED})
# CMAKE_INSTALL_DOCDIR is share/doc/nixbill.
install(FILES
    ${NIXBILL_COMPRESSED_DIR}/README.md.gz
    ${NIXBILL_COMPRESSED_DIR}/changelog.gz
    ${NIXBILL_PACKAGING}/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${NIXBILL_COMPRESSED_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The board's layout, in the package only.
install(FILES ${NIXBILL_PACKAGING}/nixbill.cfg DESTINATION /etc/nixbill
    COMPONENT board EXCLUDE_FROM_ALL)
install(FILES ${NIXBILL_PACKAGING}/logrotate DESTINATION /etc/logrotate.d RENAME nixbill
    COMPONENT board EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION /var/lib/nixbill/ads COMPONENT board EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION /var/log/nixbill COMPONENT board EXCLUDE_FROM_ALL)

# The Debian package: one package of both components.
set(CPACK_PACKAGE_NAME nixbill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "NIXBILL developers")
set(CPACK_PACKAGE_CONTACT "NIXBILL developers <nixbill@nixbill.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BBS ads detection and removal for upload areas")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL program board)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# conffiles: both files in /etc, so that an upgrade keeps the sysop's changes.
# postinst provides the empty databases and log, postrm removes the board's files on
# purge; both work in the board's directories only through as-owner.sh, which is put
# into each of them here.
file(READ ${NIXBILL_PACKAGING}/deb/as-owner.sh NIXBILL_AS_OWNER)
string(STRIP "${NIXBILL_AS_OWNER}" NIXBILL_AS_OWNER)
foreach(script postinst postrm)
    configure_file(${NIXBILL_PACKAGING}/deb/${script} ${PROJECT_BINARY_DIR}/deb/${script} @ONLY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NIXBILL_PACKAGING}/deb/as-owner.sh)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${NIXBILL_PACKAGING}/deb/conffiles
    ${PROJECT_BINARY_DIR}/deb/postinst
    ${PROJECT_BINARY_DIR}/deb/postrm)
# The long description; CPack puts the summary above it and indents it for the
# control file (the empty line becomes the " ." paragraph separator).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "nixbill is a sysop's batch utility for bulletin-board systems. It examines
the files of one directory, such as a freshly extracted upload, and
recognises BBS advertisement files by fingerprint (CRC-32 and size, from a
small database of known ads) or by keyword sets from its configuration.
Detected ads are stored as numbered copies and deleted, or listed for the
caller to act on; the outcome is reported as the exit code.

It also adds fingerprints to its database and merges databases; the
database tool nixbill-db lists, checks, repairs, changes, exports and
imports databases, among them the allow database of known-good files.
DOS paths, case-insensitive names and DOS file sharing are mapped onto
Linux. The members of an uploaded ZIP archive are examined where they are,
and the ads removed from it without recompressing the rest; the upload
processor nixbill-upload does that for an upload, and nixbill-sweep cleans a
whole file base, its directories and archives examined on all processors.")

# dpkg-shlibdeps works out the library dependencies from the binary; without
# it (dpkg-dev not installed), name the libraries that a g++ build links, the
# archive layer's decoders among them. libarchive is loaded only for a 7z, a RAR or a
# tar in bzip2, xz or zstd, so no binary names it: it is named here, beside the
# libraries found; 7-Zip cleans a 7z upload.
set(NIXBILL_LOADED_DEPENDS "libarchive13 (>= 3.6)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "p7zip-full")
find_program(NIXBILL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NIXBILL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${NIXBILL_LOADED_DEPENDS}")
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), zlib1g (>= 1:1.2.13), "
        "libbz2-1.0 (>= 1.0.8), liblzma5 (>= 5.4.1), libzstd1 (>= 1.5.4), "
        "${NIXBILL_LOADED_DEPENDS}")
    string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()

set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/scratch/")

include(CPack)
