# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix threads, for std::thread and
# std::filesystem). Libraries are looked for only in LARKMOOR_WINDOWS_PREFIX and MinGW's own tree;
# test programs run through wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

if(NOT LARKMOOR_WINDOWS_PREFIX AND DEFINED ENV{LARKMOOR_WINDOWS_PREFIX})
  set(LARKMOOR_WINDOWS_PREFIX $ENV{LARKMOOR_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH ${LARKMOOR_WINDOWS_PREFIX} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's .pc files must never leak in: only the cross prefix's.
if(LARKMOOR_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${LARKMOOR_WINDOWS_PREFIX}/lib/pkgconfig:${LARKMOOR_WINDOWS_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
