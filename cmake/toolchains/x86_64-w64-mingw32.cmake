# 64-bit Windows with Debian's mingw-w64 cross compilers (posix threads:
# std::thread and std::mutex through winpthreads).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
#         -DOSTREL_WINDOWS_PREFIX=<prefix of scripts/lib/windows-deps.sh> ...
#
# Programs link the compiler's runtime (libgcc, libstdc++, winpthreads)
# statically, so an .exe needs no DLL beside it. Tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OSTREL_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER ${OSTREL_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${OSTREL_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${OSTREL_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR ${OSTREL_MINGW_TRIPLE}-gcc-ar-posix)
find_program(CMAKE_RANLIB ${OSTREL_MINGW_TRIPLE}-gcc-ranlib-posix)

# The dependencies' prefix is a second root: its include, lib and
# lib/cmake folders are searched, never the build machine's.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${OSTREL_MINGW_TRIPLE})
if(OSTREL_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${OSTREL_WINDOWS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's wine64 keeps its loader out of PATH.
find_program(OSTREL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(OSTREL_WINE64 wine64)
if(OSTREL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${OSTREL_WINE64}")
  # Wine shows this machine's root folder as drive Z:, so a path of the
  # build tree that a test program is given is "Z:" and the Unix path.
  set(OSTREL_WINDOWS_TEST_DRIVE "Z:")
endif()
