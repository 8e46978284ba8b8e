# The Windows zip, one folder nixbill-0.93-win64/ that starts a board where it is
# unzipped: the programs (nixbill.exe, nixbill-db.exe and nixbill-sweep.exe), the board's configuration with empty databases and a storage folder,
# the upload processor's batch file, a Windows readme, the man pages as text, and the
# bundled example in examples\. Text files get CR LF line ends for Notepad and the DOS
# tools.
#
#   cmake --build build-windows --target package     build-windows/nixbill-0.93-win64.zip
#
# Included from the top-level CMakeLists.txt instead of install.cmake in a Windows build
# (the Debian package and the board's layout in /etc and /var are Linux's). A file more
# in the zip is one line of the list at the end; tests/hook/test_windows_package.sh
# checks what a board needs from it.

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(NIXBILL_ZIP_STAGE ${PROJECT_BINARY_DIR}/zip)
set(NIXBILL_ZIP_MADE)  # the files made for the zip, which the build makes with the programs

# A text file, given CR LF line ends, as FOLDER/NAME (FOLDER "." for the top).
function(nixbill_zip_text source folder name)
    set(made ${NIXBILL_ZIP_STAGE}/${folder}/${name})
    add_custom_command(OUTPUT ${made}
        COMMAND ${CMAKE_COMMAND} -DIN=${source} -DOUT=${made} ${ARGN}
            -P ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
        DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
        VERBATIM)
    set(NIXBILL_ZIP_MADE ${NIXBILL_ZIP_MADE} ${made} PARENT_SCOPE)
    install(FILES ${made} DESTINATION ${folder})
endfunction()

# Files or folders as they are, byte for byte, into FOLDER.
function(nixbill_zip_files folder)
    foreach(item IN LISTS ARGN)
        if(IS_DIRECTORY ${item})
            install(DIRECTORY ${item} DESTINATION ${folder} PATTERN ".keep" EXCLUDE)
        else()
            install(FILES ${item} DESTINATION ${folder})
        endif()
    endforeach()
endfunction()

# An ads database without records ("AD01" and a count of 0) as FOLDER/NAME.
function(nixbill_zip_empty_database folder name)
    set(made ${NIXBILL_ZIP_STAGE}/${folder}/${name})
    add_custom_command(OUTPUT ${made}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${NIXBILL_ZIP_STAGE}/${folder}
        COMMAND sh -c "printf 'AD01\\000\\000' >'${made}'"
        VERBATIM)
    set(NIXBILL_ZIP_MADE ${NIXBILL_ZIP_MADE} ${made} PARENT_SCOPE)
    install(FILES ${made} DESTINATION ${folder})
endfunction()

# Each man page rendered by mandoc, without the overstrike that marks bold and underline
# on a terminal.
function(nixbill_zip_man_page program)
    set(made ${NIXBILL_ZIP_STAGE}/${program}.txt)
    set(page ${PROJECT_SOURCE_DIR}/man/${program}.1)
    add_custom_command(
        OUTPUT ${made}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${NIXBILL_ZIP_STAGE}
        COMMAND sh -c "'${NIXBILL_MANDOC}' -T ascii -O width=78 '${page}' | sed -e 's/.\\x08//g' -e 's/$/\\r/' > '${made}'"
        DEPENDS ${page}
        VERBATIM)
    set(NIXBILL_ZIP_MADE ${NIXBILL_ZIP_MADE} ${made} PARENT_SCOPE)
    install(FILES ${made} DESTINATION .)
endfunction()

find_program(NIXBILL_MANDOC mandoc REQUIRED)
set(source ${PROJECT_SOURCE_DIR})
foreach(program nixbill nixbill-db nixbill-sweep)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION .)
        nixbill_zip_man_page(${program})
    endif()
endforeach()

# The board: its configuration is the Debian package's with the paths of this folder.
nixbill_zip_text(${source}/packaging/nixbill.cfg . nixbill.cfg
    -DBOARD_HEADER=${source}/packaging/windows/nixbill-header.cfg)
nixbill_zip_empty_database(. ads.db)
nixbill_zip_empty_database(. allow.db)
install(DIRECTORY DESTINATION ads)
nixbill_zip_text(${source}/packaging/windows/nixbill-upload.bat . nixbill-upload.bat)
nixbill_zip_text(${source}/packaging/windows/readme.txt . readme.txt)
# The bundled example, whose files keep their bytes (ads.db holds their fingerprints).
nixbill_zip_files(examples ${source}/examples/nixbill.cfg ${source}/examples/ads.db
    ${source}/examples/allow.db ${source}/examples/friend.db ${source}/examples/upload
    ${source}/examples/door ${source}/examples/ads)

add_custom_target(nixbill_zip_files ALL DEPENDS ${NIXBILL_ZIP_MADE})

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME nixbill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "NIXBILL developers")
set(CPACK_PACKAGE_FILE_NAME nixbill-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
