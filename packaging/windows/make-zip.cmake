# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the Windows zip: one folder holding the program, the user's README for Windows, the
# manual page rendered as plain text, the release notes, and the licences of the program and
# of what is linked into it, the text files with CR LF line ends for the editors of Windows.
# The same source makes the same zip, byte for byte: its entries are dated by
# SOURCE_DATE_EPOCH where the builder sets it, else by the commit's time. Usage:
#   cmake -DPROGRAM=vaskol.exe -DSTRIP=<the toolchain's strip> -DSOURCE=<source tree>
#         -DREADME=<configured README.txt> -DFOLDER=<the folder's name>
#         -DMANUAL=<configured vaskol.1> -DBINUTILS=<unpacked binutils tree>
#         -DCOPYRIGHT=<configured copyright notice> -DMINGW_NOTICE=<mingw-w64's notice>
#         -DSTAGE=<scratch directory> -DZIP=<zip> -P make-zip.cmake
foreach(input PROGRAM STRIP SOURCE README FOLDER MANUAL BINUTILS COPYRIGHT MINGW_NOTICE STAGE ZIP)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "make-zip.cmake: ${input} is not set")
  endif()
endforeach()

# Unpacked, the zip makes one folder rather than scattering files over the current one.
file(REMOVE_RECURSE "${STAGE}")
set(folder "${STAGE}/${FOLDER}")
file(MAKE_DIRECTORY "${folder}")

function(write_text name text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${folder}/${name}" "${text}")
endfunction()

function(copy_text from name)
  file(READ "${from}" text)
  write_text(${name} "${text}")
endfunction()

# The zip's date, that of its entries and of the stripped program's header: SOURCE_DATE_EPOCH,
# else the commit's time: HEAD's in a git checkout, or the one that an unpacked source
# tarball records in packaging/source-date-epoch (git archive writes it there).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(epoch "")
  file(REAL_PATH "${SOURCE}" source_path)
  execute_process(COMMAND git -C "${SOURCE}" rev-parse --show-toplevel OUTPUT_VARIABLE top
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND NOT top STREQUAL "")
    file(REAL_PATH "${top}" top)
  endif()
  if(status EQUAL 0 AND top STREQUAL source_path)
    execute_process(COMMAND git -C "${SOURCE}" log -1 --format=%ct OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    file(STRINGS "${SOURCE}/packaging/source-date-epoch" epoch REGEX "^[0-9]+$")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No date for the zip's entries: set SOURCE_DATE_EPOCH (seconds since 1970)")
endif()

# Without its symbols and debugging sections, which users have no use for. strip writes a time
# into the program's header: the zip's, which it takes from SOURCE_DATE_EPOCH.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=${epoch}
                        "${STRIP}" --strip-all -o "${folder}/vaskol.exe" "${PROGRAM}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not strip ${PROGRAM}")
endif()
copy_text("${README}" README.txt)
copy_text("${SOURCE}/NEWS" NEWS.txt)

# Plain text: no SGR escapes (-c), no overstriking for bold (-b), underlining (-u) or
# anything else (-o).
find_program(GROFF groff REQUIRED)
execute_process(COMMAND "${GROFF}" -man -Tascii -P-cbuo "${MANUAL}" OUTPUT_VARIABLE manual
                ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff could not render ${MANUAL}: ${warnings}")
endif()
write_text(vaskol.txt "${manual}")

# COPYRIGHT.txt says what is linked in, under which licence, and where the source is. The
# GNU GPL v3 covers the program, libbfd and libsframe; libiberty is under the GNU LGPL 2.1;
# zlib's notice is the "Copyright notice" part of its README; mingw-w64's is its copyright
# file.
copy_text("${COPYRIGHT}" COPYRIGHT.txt)
copy_text("${MINGW_NOTICE}" mingw-w64.txt)
copy_text("${SOURCE}/COPYING" COPYING.txt)
copy_text("${BINUTILS}/libiberty/COPYING.LIB" COPYING.LIB.txt)
file(READ "${BINUTILS}/zlib/README" zlib_readme)
string(FIND "${zlib_readme}" "Copyright notice:" notice_start)
if(notice_start LESS 0)
  message(FATAL_ERROR "no copyright notice in ${BINUTILS}/zlib/README")
endif()
string(SUBSTRING "${zlib_readme}" ${notice_start} -1 zlib_notice)
write_text(zlib.txt "zlib, linked into vaskol.exe, is distributed under this notice:\n\n${zlib_notice}")

# Info-ZIP's zip with no extra fields (-X: no owner, no times but the entry's own), the files
# in a fixed order with fixed modes and the epoch's time, which zip writes as the time of
# day in its time zone: UTC here.
set(files vaskol.exe README.txt NEWS.txt vaskol.txt COPYRIGHT.txt COPYING.txt COPYING.LIB.txt
          zlib.txt mingw-w64.txt)
list(TRANSFORM files PREPEND "${FOLDER}/")
foreach(file IN LISTS files)
  if(file MATCHES "\\.exe$")
    file(CHMOD "${STAGE}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${STAGE}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
execute_process(COMMAND touch -d "@${epoch}" -- ${files} WORKING_DIRECTORY "${STAGE}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not date the zip's files")
endif()
find_program(ZIP_PROGRAM zip REQUIRED)
file(REMOVE "${ZIP}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC0
                        "${ZIP_PROGRAM}" -X -D -q "${ZIP}" -- ${files}
                WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write ${ZIP}")
endif()
