# SPDX-License-Identifier: GPL-3.0-or-later
# Run by CPack before it builds the Debian package, in the staged tree: compresses the manual
# pages and the larger documents as Debian expects, and adds the package's copyright file and
# compressed changelog.
# gzip -9n, so that the package is reproducible.
set(prefix "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${prefix}/share/man/*")
list(FILTER staged INCLUDE REGEX "/man[1-9]/[^/]+\\.[1-9]$")
foreach(page IN LISTS staged)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not compress ${page}")
  endif()
endforeach()

# The installed documents (the README, NEWS) of more than 4 KiB are compressed, as Debian
# policy asks.
set(doc "${prefix}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(GLOB documents LIST_DIRECTORIES false "${doc}/*")
foreach(document IN LISTS documents)
  file(SIZE "${document}" size)
  if(size GREATER 4096)
    execute_process(COMMAND gzip -9nf "${document}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not compress ${document}")
    endif()
  endif()
endforeach()
file(COPY_FILE "${CPACK_VASKOL_COPYRIGHT}" "${doc}/copyright")
execute_process(COMMAND gzip -9nc "${CPACK_VASKOL_CHANGELOG}" OUTPUT_FILE "${doc}/changelog.gz"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not compress ${CPACK_VASKOL_CHANGELOG}")
endif()
file(CHMOD "${doc}/copyright" "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE
     GROUP_READ WORLD_READ)
