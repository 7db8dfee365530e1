# SPDX-License-Identifier: GPL-3.0-or-later
# The hardening of the release build, for the program's own code and libbfd's alike: the
# program is made to read hostile files, and libbfd is a large parser. Sets
#   VASKOL_HARDENING_COMPILE  the flags of the program's own compilations;
#   VASKOL_HARDENING_LIBBFD   the same for libbfd, libiberty and libsframe, which are always
#                             built optimised;
#   VASKOL_HARDENING_LINK     the flags of the program's link.
# On Linux these are Debian's: what `dpkg-buildflags` gives with hardening=+all, as a Debian
# package build has them, so `make package`, `make` and a plain `cmake -S . -B build` build
# alike. Debian 12's dpkg does not give stack-clash protection and control-flow protection
# yet (later dpkg releases add them as features of their own): they are added where the
# compiler takes them, as is whatever else of the set a machine without dpkg lacks.
include(CheckCCompilerFlag)

set(VASKOL_HARDENING_COMPILE)
set(VASKOL_HARDENING_LIBBFD)
set(VASKOL_HARDENING_LINK)

# The sanitizer and fuzz builds go without: AddressSanitizer guards the stack and the C
# library's string and memory calls itself, and reports an overflow where it happens, with
# its stack; _FORTIFY_SOURCE would route those calls past its interceptors to the C
# library's checked copies, which only abort, and the stack protector would only check
# again what AddressSanitizer checks.
if(VASKOL_SANITIZE OR VASKOL_FUZZ)
  return()
endif()

set(protection)
set(fortify -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
set(link_flags)
if(WIN32)
  # mingw-w64 has the stack protector and _FORTIFY_SOURCE's checked functions through GCC's
  # libssp, which -static links in rather than importing libssp-0.dll (libstdc++ and libgcc
  # are linked in already). Its ld marks the program for address randomisation, with
  # high-entropy addresses and relocations to move it, and for no execution of data, by
  # default since binutils 2.36: said here so that an older ld does the same. What the
  # program does not have on Windows: Control Flow Guard, which needs GCC 13 and mingw-w64
  # 11; a CET shadow-stack mark, which binutils 2.40's ld cannot write (and -fcf-protection's
  # ENDBR64 markers, which Windows does not check, are left out); stack-clash probes, which Windows
  # has anyway (___chkstk_ms touches every page of a frame larger than one); and read-only
  # relocations and immediate binding, which are ELF's.
  set(protection -fstack-protector-strong)
  # The stack protector at the link is what has GCC link libssp.
  set(link_flags -fstack-protector-strong -static -Wl,--dynamicbase -Wl,--high-entropy-va
                 -Wl,--nxcompat)
else()
  # Debian's set. What dpkg-buildflags gives beside hardening (-g, -O2, its own
  # -ffile-prefix-map) is left out: the build has its own.
  set(dpkg_fortify)
  find_program(VASKOL_DPKG_BUILDFLAGS dpkg-buildflags)
  if(VASKOL_DPKG_BUILDFLAGS)
    foreach(variable CPPFLAGS CFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${VASKOL_DPKG_BUILDFLAGS} --get ${variable}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      foreach(flag IN LISTS flags)
        if(flag MATCHES "^-D_FORTIFY_SOURCE=")
          set(dpkg_fortify -U_FORTIFY_SOURCE ${flag})
        elseif(flag MATCHES "^-Wl,-z,(relro|now)$")
          list(APPEND link_flags ${flag})
        elseif(flag MATCHES "^(-fstack-protector|-fstack-clash-protection|-fcf-protection)"
               OR flag MATCHES "^(-mbranch-protection|-Wformat|-Werror=format-security)")
          list(APPEND protection ${flag})
        endif()
      endforeach()
    endforeach()
  endif()
  if(dpkg_fortify)
    set(fortify ${dpkg_fortify})
  endif()

  # The rest of the set where dpkg gave no flag of its kind and the compiler takes it.
  function(vaskol_add_protection kind flag)
    foreach(given IN LISTS protection)
      if(given MATCHES "^${kind}")
        return()
      endif()
    endforeach()
    string(MAKE_C_IDENTIFIER "VASKOL_CC_TAKES${flag}" takes)
    check_c_compiler_flag("${flag}" ${takes})
    if(${takes})
      set(protection ${protection} ${flag} PARENT_SCOPE)
    endif()
  endfunction()
  vaskol_add_protection(-fstack-protector -fstack-protector-strong)
  vaskol_add_protection(-Wformat -Wformat)
  vaskol_add_protection(-Werror=format-security -Werror=format-security)
  vaskol_add_protection(-fstack-clash-protection -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    vaskol_add_protection(-fcf-protection -fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    vaskol_add_protection(-mbranch-protection -mbranch-protection=standard)
  endif()
  # Immediate binding (-z now) has the dynamic loader resolve every import (103 functions of
  # the C library and zlib) before main, where lazy binding resolves those a run calls: about
  # 0.02 ms of a run of 1.1 to 1.7 ms on a small program, measured build against build. It
  # stays, for the table of imports is then read-only for the whole run.
  foreach(flag -Wl,-z,relro -Wl,-z,now)
    if(NOT flag IN_LIST link_flags)
      list(APPEND link_flags ${flag})
    endif()
  endforeach()
endif()

# _FORTIFY_SOURCE's checks need the optimiser; without it glibc's headers only warn. libbfd
# is built optimised in every build type.
set(VASKOL_HARDENING_COMPILE ${protection})
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND VASKOL_HARDENING_COMPILE ${fortify})
endif()
set(VASKOL_HARDENING_LIBBFD ${protection} ${fortify})
set(VASKOL_HARDENING_LINK ${link_flags})
