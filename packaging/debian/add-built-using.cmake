# SPDX-License-Identifier: GPL-3.0-or-later
# Run by CPack after it builds the Debian package: adds the Built-Using field, which CPack
# cannot write, naming the binutils source package whose code is linked in statically
# (Debian policy 7.8). The package is unpacked and built again with dpkg-deb, files owned
# by root as before.
if(NOT CPACK_VASKOL_BUILT_USING)
  message(WARNING "No Built-Using field: the binutils source comes from no Debian package")
  return()
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/built-using")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not unpack ${deb}")
  endif()
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nBuilt-Using: [^\n]*" "" control "${control}")
  string(REGEX REPLACE "(\nDepends: [^\n]*)" "\\1\nBuilt-Using: ${CPACK_VASKOL_BUILT_USING}"
         with_field "${control}")
  if(with_field STREQUAL control)
    message(FATAL_ERROR "no Depends field in ${deb} to put Built-Using after")
  endif()
  file(WRITE "${tree}/DEBIAN/control" "${with_field}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${deb}"
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not build ${deb} again")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
