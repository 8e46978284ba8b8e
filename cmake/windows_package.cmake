# The Windows zip: nixbill.exe, the man page as a text file, the README and the example
# configuration, in one folder nixbill-0.93-win64/.
#
#   cmake --build build-windows --target package     build-windows/nixbill-0.93-win64.zip
#
# Included from the top-level CMakeLists.txt instead of install.cmake in a Windows build
# (the Debian package and the board's layout are Linux's).

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The man page rendered by mandoc, without the overstrike that marks bold and underline
# on a terminal, with CR LF line ends for Notepad and the DOS tools.
find_program(NIXBILL_MANDOC mandoc REQUIRED)
set(NIXBILL_MAN_TEXT ${PROJECT_BINARY_DIR}/nixbill.txt)
add_custom_command(
    OUTPUT ${NIXBILL_MAN_TEXT}
    COMMAND sh -c "'${NIXBILL_MANDOC}' -T ascii -O width=78 '${PROJECT_SOURCE_DIR}/man/nixbill.1' | sed -e 's/.\\x08//g' -e 's/$/\\r/' > '${NIXBILL_MAN_TEXT}'"
    DEPENDS ${PROJECT_SOURCE_DIR}/man/nixbill.1
    VERBATIM)
add_custom_target(nixbill_man_text ALL DEPENDS ${NIXBILL_MAN_TEXT})

install(TARGETS nixbill RUNTIME DESTINATION .)
install(FILES ${NIXBILL_MAN_TEXT} ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/examples/nixbill.cfg DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME nixbill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "NIXBILL developers")
set(CPACK_PACKAGE_FILE_NAME nixbill-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
