// SPDX-License-Identifier: GPL-3.0-or-later
// Archives of every kind that the walk lists, made by the tools that make them in real life:
// ar, llvm-ar, llvm-lib, llvm-dlltool and llvm-lipo over objects that clang compiles.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_file.h"

struct made_archive {
  const char* name;
  // Makes the archive (and what it is made of) in `dir` and returns its path. Throws when a
  // tool fails.
  std::string (*make)(const temp_dir& dir);
};

// ELF objects of two machines with a text file and long and spaced names (ar); nested
// archives; a thin archive, alone and as a member; a Windows .lib of COFF objects and
// short imports, and an i386 import library (llvm-lib, llvm-dlltool); universal Mach-O
// objects, dylibs and static libraries whose slices are archives with symbol maps
// (llvm-lipo, llvm-ar).
const std::vector<made_archive>& made_archives();

// llvm-lipo's path: llvm 14 installs it only as llvm-lipo-14 and in llvm-config's
// directory. Throws, saying what to install, when there is none.
std::string llvm_lipo();

// MinGW-w64's import and static libraries for x86-64 and i386 that the machine's packages
// hold (libkernel32.a, libmingwex.a ...), real archives built by others; empty when the
// packages are missing.
std::vector<std::string> mingw_libraries(const std::vector<std::string>& names);
