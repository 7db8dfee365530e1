# SPDX-License-Identifier: GPL-3.0-or-later
# Fails unless libbfd's config.h sets _FILE_OFFSET_BITS to what the program is compiled with.
# The program's in-memory stream fills libbfd's `struct stat`, whose layout that macro
# chooses on some systems (on MinGW-w64, 64 makes it the 64-bit _stat64).
# Usage: cmake -DCONFIG_H=<bfd/config.h> -DEXPECTED=<64, or empty for none> -P <this file>
file(STRINGS "${CONFIG_H}" lines REGEX "^#define _FILE_OFFSET_BITS ")
set(found)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^#define _FILE_OFFSET_BITS +" "" found "${line}")
endforeach()
if(NOT "${found}" STREQUAL "${EXPECTED}")
  message(FATAL_ERROR "libbfd's ${CONFIG_H} sets _FILE_OFFSET_BITS to '${found}', the program "
                      "is compiled with '${EXPECTED}': their struct stat would differ.")
endif()
