# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the page's files (index/page/) as C++ arrays, one a file, so that vaskol-index serve
# carries everything its page needs and reads no file of it at run time. Each array is named
# page_ and the file's name, its dots as underscores ("app.js" is page_app_js), and holds the
# file's bytes without a terminating zero.
# Usage: cmake -DOUTPUT=FILE -DINPUTS=FILE;FILE... -P cmake/embed-page.cmake
set(text "// Written by cmake/embed-page.cmake from index/page/: do not edit.\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME)
  string(MAKE_C_IDENTIFIER "page_${name}" symbol)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" digits)
  if(digits EQUAL 0)
    message(FATAL_ERROR "${input} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],)" "\\1\n" bytes "${bytes}")
  string(APPEND text "constexpr unsigned char ${symbol}[] = {\n${bytes}\n};\n")
endforeach()
file(WRITE ${OUTPUT}.new "${text}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
