# The Windows zip: the programs (nixbill.exe, and nixbill-db.exe where the build has the
# database tool), their man pages as text files, the README, the example
# configuration and a board's configuration with the tuned keyword sets (board.cfg),
# in one folder nixbill-0.93-win64/.
#
#   cmake --build build-windows --target package     build-windows/nixbill-0.93-win64.zip
#
# Included from the top-level CMakeLists.txt instead of install.cmake in a Windows build
# (the Debian package and the board's layout are Linux's).

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Each man page rendered by mandoc, without the overstrike that marks bold and underline
# on a terminal, with CR LF line ends for Notepad and the DOS tools.
find_program(NIXBILL_MANDOC mandoc REQUIRED)
set(NIXBILL_WINDOWS_PROGRAMS)
set(NIXBILL_MAN_TEXTS)
foreach(program nixbill nixbill-db)
    if(NOT TARGET ${program})
        continue()
    endif()
    list(APPEND NIXBILL_WINDOWS_PROGRAMS ${program})
    set(page ${PROJECT_SOURCE_DIR}/man/${program}.1)
    set(text ${PROJECT_BINARY_DIR}/${program}.txt)
    add_custom_command(
        OUTPUT ${text}
        COMMAND sh -c "'${NIXBILL_MANDOC}' -T ascii -O width=78 '${page}' | sed -e 's/.\\x08//g' -e 's/$/\\r/' > '${text}'"
        DEPENDS ${page}
        VERBATIM)
    list(APPEND NIXBILL_MAN_TEXTS ${text})
endforeach()
add_custom_target(nixbill_man_texts ALL DEPENDS ${NIXBILL_MAN_TEXTS})

install(TARGETS ${NIXBILL_WINDOWS_PROGRAMS} RUNTIME DESTINATION .)
install(FILES ${NIXBILL_MAN_TEXTS} ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/examples/nixbill.cfg ${PROJECT_SOURCE_DIR}/examples/board.cfg DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME nixbill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "NIXBILL developers")
set(CPACK_PACKAGE_FILE_NAME nixbill-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
