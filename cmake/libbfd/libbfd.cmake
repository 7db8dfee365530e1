# SPDX-License-Identifier: GPL-3.0-or-later
# libbfd, libiberty and libsframe, built once per build directory from Debian's binutils
# source with the formats listed below, as static libraries; the program links `bfd_static`.
include(ExternalProject)
include(ProcessorCount)

set(VASKOL_BINUTILS_SOURCE /usr/src/binutils CACHE PATH
    "Directory holding binutils-<version>.tar.xz and Debian's patches/ (package binutils-source)")
file(GLOB binutils_tarball "${VASKOL_BINUTILS_SOURCE}/binutils-*.tar.xz")
list(LENGTH binutils_tarball binutils_tarball_count)
if(NOT binutils_tarball_count EQUAL 1)
  message(FATAL_ERROR "Expected one binutils-*.tar.xz in ${VASKOL_BINUTILS_SOURCE}: install "
                      "Debian's binutils-source package, or set VASKOL_BINUTILS_SOURCE.")
endif()
# The binutils release the library comes from, for the program's copyright notice.
string(REGEX MATCH "binutils-([0-9.]+)\\.tar" binutils_name "${binutils_tarball}")
set(VASKOL_BINUTILS_VERSION ${CMAKE_MATCH_1})
# And the Debian source package and version that installed the tarball, for the copyright
# notice and the Debian package's Built-Using field; both empty for a directory of one's own.
set(VASKOL_BINUTILS_DEBIAN_PACKAGE "")
set(VASKOL_BINUTILS_DEBIAN_VERSION "")
execute_process(COMMAND dpkg-query -S ${binutils_tarball} OUTPUT_VARIABLE binutils_owner
                RESULT_VARIABLE binutils_owner_status ERROR_QUIET)
if(binutils_owner_status EQUAL 0 AND binutils_owner MATCHES "^([^:, ]+): ")
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version}"
                          ${CMAKE_MATCH_1}
                  OUTPUT_VARIABLE binutils_package RESULT_VARIABLE binutils_package_status)
  if(binutils_package_status EQUAL 0 AND binutils_package MATCHES "^([^ ]+) ([^ ]+)$")
    set(VASKOL_BINUTILS_DEBIAN_PACKAGE ${CMAKE_MATCH_1})
    set(VASKOL_BINUTILS_DEBIAN_VERSION ${CMAKE_MATCH_2})
  endif()
endif()

set(libbfd_root ${CMAKE_BINARY_DIR}/libbfd)
set(libbfd_source ${libbfd_root}/source)
set(libbfd_build ${libbfd_root}/build)
set(libbfd_stage ${libbfd_root}/stage)

# The default target is that of the system's own binutils on x86-64 Debian, and its other
# targets come first in the same order: libbfd tries the default first and breaks ties by
# order, so every file the system's objdump recognises is recognised the same way here, on
# every platform the program is built for. The families after them are added as
# configuration triplets, each of which brings its whole family of targets.
set(libbfd_default_target x86_64-pc-linux-gnu)
set(libbfd_targets
    # What Debian's amd64 binutils adds to its default: x32 ELF and x86-64 PE/COFF.
    x86_64-linux-gnux32 x86_64-pep
    # Windows: i386 PE and COFF (with big-object COFF), ARM64, and ARMv7 as WinCE's ARM
    # targets, which also read Windows-on-ARM (ARMNT) programs.
    i686-w64-mingw32 aarch64-pe arm-wince-pe
    # ELF for the Linux ports people ship binaries for: ARM, AArch64, RISC-V, MIPS (both
    # ABIs, both byte orders), PowerPC (32 and 64 bit, both byte orders) and s390x.
    arm-linux-gnueabihf aarch64-linux-gnu riscv64-linux-gnu mips64el-linux-gnuabi64
    powerpc64le-linux-gnu s390x-linux-gnu
    # macOS: Mach-O for x86-64 and i386, arm64 and fat (universal) files.
    x86_64-apple-darwin aarch64-apple-darwin)
# Not "all": with every target, i386 COFF objects are recognised by several targets at once
# and lose their sections, and every file costs two to three times the probing.
list(JOIN libbfd_targets "," libbfd_enable_targets)
# Vectors that come with those families and that no user of this program meets, each only
# more parser for a hostile file to reach; the others keep their order
# (patches/0001-config-bfd-excluded-vectors.patch).
set(libbfd_excluded_vectors
    # What the macOS triplet brings from classic Mac OS, whose programs no Mac has run since
    # Mac OS X 10.7 left out Rosetta: Apple's SYM debugging-symbol files of its development
    # tools, which have no sections and whose reader aborted on 32-byte files, and PEF
    # containers (executables and shared-library stubs) of its PowerPC programs.
    sym_vec pef_vec pef_xlib_vec)
list(JOIN libbfd_excluded_vectors "," libbfd_excluded_vectors_text)

# What libbfd, libiberty and libsframe are compiled with. The sanitizer and fuzz builds
# instrument them as the program's own code is, so that a fault in libbfd's parsers stops
# the run where it happens and the fuzzer's coverage reaches into them, with debug
# information for the sanitizers' stack traces. libbfd's assertion messages name their
# source file through __FILE__: its source directory is written as binutils-<version>, so
# messages are alike in every build and carry no path of the build machine; the release
# build maps everything else the objects record too, the instrumented builds keep the real
# paths in their debug information for debuggers.
# Every function and variable in a section of its own, so that the program's link can leave
# out what it never reaches (see the top-level build).
# The release build hardens libbfd as it does the program (cmake/hardening.cmake).
set(libbfd_cflags -O2 -ffunction-sections -fdata-sections ${VASKOL_HARDENING_LIBBFD})
if(VASKOL_SANITIZE OR VASKOL_FUZZ)
  list(APPEND libbfd_cflags -g ${VASKOL_INSTRUMENTATION})
  set(libbfd_prefix_map -fmacro-prefix-map)
else()
  set(libbfd_prefix_map -ffile-prefix-map)
endif()
list(APPEND libbfd_cflags ${libbfd_prefix_map}=${libbfd_source}=binutils-${VASKOL_BINUTILS_VERSION}
            ${libbfd_prefix_map}=${libbfd_build}=.)
list(JOIN libbfd_cflags " " libbfd_cflags_text)

# zlib: Debian's own on Linux (policy forbids embedded copies); the one in the binutils tree
# elsewhere, linked in, so the program needs nothing beside it.
if(WIN32)
  set(libbfd_zlib_option --without-system-zlib)
  set(libbfd_zlib_library)
else()
  find_package(ZLIB REQUIRED)
  set(libbfd_zlib_option --with-system-zlib)
  set(libbfd_zlib_library ZLIB::ZLIB)
endif()

set(libbfd_built
    ${libbfd_build}/bfd/.libs/libbfd.a ${libbfd_build}/libsframe/.libs/libsframe.a
    ${libbfd_build}/libiberty/libiberty.a)
if(WIN32)
  list(APPEND libbfd_built ${libbfd_build}/zlib/libz.a)
endif()
set(libbfd_archives)
foreach(archive IN LISTS libbfd_built)
  get_filename_component(name ${archive} NAME)
  list(APPEND libbfd_archives ${libbfd_stage}/lib/${name})
endforeach()

if(CMAKE_CROSSCOMPILING)
  set(libbfd_host_option --host=${VASKOL_HOST_TRIPLET})
endif()
ProcessorCount(libbfd_jobs)
if(libbfd_jobs EQUAL 0)
  set(libbfd_jobs 2)
endif()

# Everything the program does not use is off, so that nothing in the library loads code at
# run time (plugins, debuginfod) or reads message catalogues (native language support).
set(libbfd_configure
    ${libbfd_source}/configure ${libbfd_host_option} --target=${libbfd_default_target}
    --enable-targets=${libbfd_enable_targets}
    --enable-excluded-vectors=${libbfd_excluded_vectors_text} --enable-64-bit-bfd
    --disable-shared --enable-static --disable-nls --disable-plugins --without-debuginfod
    --without-zstd ${libbfd_zlib_option} --disable-werror --disable-silent-rules
    CC=${CMAKE_C_COMPILER} AR=${CMAKE_AR} RANLIB=${CMAKE_RANLIB} "CFLAGS=${libbfd_cflags_text}")

# make rebuilds only what is older than its source, and unpacked sources keep the
# tarball's dates: so whenever a patch, the unpacking or the configuration changes, the
# library is built again from a fresh source and an empty build directory; otherwise
# nothing of it is redone.
file(GLOB libbfd_patches CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/patches/*)
set(libbfd_configuration ${libbfd_root}/configuration.txt)
list(JOIN libbfd_configure "\n" libbfd_configure_lines)
file(CONFIGURE OUTPUT ${libbfd_configuration} CONTENT "${libbfd_configure_lines}\n" @ONLY)

ExternalProject_Add(libbfd_build
  PREFIX ${libbfd_root}
  SOURCE_DIR ${libbfd_source}
  BINARY_DIR ${libbfd_build}
  DOWNLOAD_COMMAND ${CMAKE_CURRENT_LIST_DIR}/prepare-source ${VASKOL_BINUTILS_SOURCE}
                   ${libbfd_source}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${libbfd_build}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${libbfd_build}
  CONFIGURE_COMMAND ${libbfd_configure}
  BUILD_COMMAND make -j${libbfd_jobs} all-bfd all-libiberty all-libsframe
  INSTALL_COMMAND
    ${CMAKE_COMMAND} -E make_directory ${libbfd_stage}/include ${libbfd_stage}/lib
    COMMAND ${CMAKE_COMMAND} -E copy ${libbfd_build}/bfd/bfd.h ${libbfd_source}/include/ansidecl.h
            ${libbfd_source}/include/symcat.h ${libbfd_source}/include/diagnostics.h
            ${libbfd_stage}/include
    COMMAND ${CMAKE_COMMAND} -E copy ${libbfd_built} ${libbfd_stage}/lib
  BUILD_BYPRODUCTS ${libbfd_archives}
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
ExternalProject_Add_StepDependencies(libbfd_build download ${libbfd_patches}
                                     ${CMAKE_CURRENT_LIST_DIR}/prepare-source
                                     ${libbfd_configuration})

# The header as built asks for its user's config.h, which a program of its own has not:
# PACKAGE stands in for it.
file(MAKE_DIRECTORY ${libbfd_stage}/include)
add_library(bfd_static INTERFACE)
add_dependencies(bfd_static libbfd_build)
target_include_directories(bfd_static SYSTEM INTERFACE ${libbfd_stage}/include)
target_compile_definitions(bfd_static INTERFACE PACKAGE="vaskol")
target_link_libraries(bfd_static INTERFACE ${libbfd_archives} ${libbfd_zlib_library})

# libbfd's configure turns 64-bit file offsets on where off_t is 32 bits, as on Windows, and
# there that also makes `struct stat` the one with a 64-bit st_size, which the program's
# in-memory stream fills: the program is compiled the same way, and the build stops if
# libbfd's config.h ever says otherwise.
if(WIN32)
  set(libbfd_file_offset_bits 64)
  target_compile_definitions(bfd_static INTERFACE _FILE_OFFSET_BITS=${libbfd_file_offset_bits})
  ExternalProject_Add_Step(libbfd_build check_file_offset_bits
    COMMAND ${CMAKE_COMMAND} -DCONFIG_H=${libbfd_build}/bfd/config.h
            -DEXPECTED=${libbfd_file_offset_bits}
            -P ${CMAKE_CURRENT_LIST_DIR}/check-file-offset-bits.cmake
    DEPENDEES build DEPENDERS install)
endif()
