# SPDX-License-Identifier: GPL-3.0-or-later
# The sandbox's system-call filter on Linux: libseccomp builds it when the program is built, and
# the program loads the result. libseccomp (Debian's libseccomp-dev) is needed to build, not to
# run. The writer is built for the program's machine and builds the filter for its own, so a
# cross build runs it under CMAKE_CROSSCOMPILING_EMULATOR.
find_path(VASKOL_SECCOMP_INCLUDE_DIR seccomp.h)
find_library(VASKOL_SECCOMP_LIBRARY seccomp)
if(NOT VASKOL_SECCOMP_INCLUDE_DIR OR NOT VASKOL_SECCOMP_LIBRARY)
  message(FATAL_ERROR "No libseccomp to build the sandbox's filter with: install libseccomp-dev "
                      "(scripts/install-deps)")
endif()

add_executable(write_sandbox_filter platform/write_sandbox_filter.cpp)
target_include_directories(write_sandbox_filter PRIVATE ${VASKOL_SECCOMP_INCLUDE_DIR})
target_link_libraries(write_sandbox_filter PRIVATE ${VASKOL_SECCOMP_LIBRARY})

set(VASKOL_SANDBOX_FILTER ${PROJECT_BINARY_DIR}/platform/sandbox_filter.inc)
add_custom_command(OUTPUT ${VASKOL_SANDBOX_FILTER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/platform
  COMMAND write_sandbox_filter ${VASKOL_SANDBOX_FILTER}
  DEPENDS write_sandbox_filter
  COMMENT "Writing the sandbox's system-call filter"
  VERBATIM)
