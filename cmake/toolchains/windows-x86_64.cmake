# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds the program for 64-bit Windows with Debian's mingw-w64 toolchain (the
# win32-threads compilers: the program starts no threads, and this flavour needs no
# winpthread DLL). Usage: cmake -S . -B build-windows --toolchain cmake/toolchains/windows-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# libbfd's configure gets this as --host.
set(VASKOL_HOST_TRIPLET x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${VASKOL_HOST_TRIPLET}-gcc-win32 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VASKOL_HOST_TRIPLET}-g++-win32 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VASKOL_HOST_TRIPLET}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${VASKOL_HOST_TRIPLET}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${VASKOL_HOST_TRIPLET}-ranlib REQUIRED)

# Headers and libraries come from the cross compiler's own directories, programs from
# the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
