# Cross-building for 64-bit Windows on Debian with mingw-w64: the POSIX-threads g++
# (std::thread and std::mutex need it), everything linked statically, so that
# nixbill.exe runs without any DLL beside it.
#
#   cmake --preset windows     (build-windows/)
#
# The tests run under Wine: CMAKE_CROSSCOMPILING_EMULATOR starts each Windows program
# through scripts/wine-run, which uses the Wine prefix that WINEPREFIX names.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NIXBILL_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${NIXBILL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIXBILL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${NIXBILL_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${NIXBILL_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
