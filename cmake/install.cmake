# Installation and the Debian package.
#
#   cmake --install build --prefix /usr/local    the program, man page and examples
#   cpack -G DEB --config build/CPackConfig.cmake   nixbill_0.93_<arch>.deb
#
# Included from the top-level CMakeLists.txt, after the nixbill target is defined.

include(GNUInstallDirs)

# Installing (and so cpack) takes what the build made and builds nothing itself:
# build first.  A package test running beside other tests then never recompiles
# the tree under them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS nixbill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page goes in compressed, as Debian policy asks (gzip -9n: best
# compression, no name or time stamp, so the package is reproducible).
set(NIXBILL_MAN_SOURCE ${PROJECT_SOURCE_DIR}/man/nixbill.1)
find_program(NIXBILL_GZIP gzip)
if(NIXBILL_GZIP)
    set(NIXBILL_MAN_PAGE ${PROJECT_BINARY_DIR}/man/nixbill.1.gz)
    add_custom_command(
        OUTPUT ${NIXBILL_MAN_PAGE}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${NIXBILL_GZIP} -9n -c ${NIXBILL_MAN_SOURCE} > ${NIXBILL_MAN_PAGE}
        DEPENDS ${NIXBILL_MAN_SOURCE}
        COMMENT "Compressing the man page"
        VERBATIM)
    add_custom_target(nixbill_man_page ALL DEPENDS ${NIXBILL_MAN_PAGE})
else()
    set(NIXBILL_MAN_PAGE ${NIXBILL_MAN_SOURCE})
endif()
install(FILES ${NIXBILL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# CMAKE_INSTALL_DOCDIR is share/doc/nixbill.
install(FILES
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/examples/nixbill.cfg
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/upload-hook.sh
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(CPACK_PACKAGE_NAME nixbill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "NIXBILL developers")
set(CPACK_PACKAGE_CONTACT "NIXBILL developers <nixbill@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BBS ads detection and removal for upload areas")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "NIXBILL developers <nixbill@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description; CPack puts the summary above it and indents it for the
# control file (the empty line becomes the " ." paragraph separator).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "nixbill is a sysop's batch utility for bulletin-board systems. It examines
the files of one directory, such as a freshly extracted upload, and
recognises BBS advertisement files by fingerprint (CRC-32 and size, from a
small database of known ads) or by keyword sets from its configuration.
Detected ads are stored as numbered copies and deleted, or listed for the
caller to act on; the outcome is reported as the exit code.

It also adds fingerprints to its database and merges databases. DOS paths,
case-insensitive names and DOS file sharing are mapped onto Linux. An
example upload processor for ZIP archives is included.")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zip, unzip")

# dpkg-shlibdeps works out the library dependencies from the binary; without
# it (dpkg-dev not installed), name the libraries that a g++ build links.
find_program(NIXBILL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NIXBILL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
endif()

set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/scratch/")

include(CPack)
