// SPDX-License-Identifier: GPL-3.0-or-later
// Files of other machines and formats for the tests: small programs that clang and lld make
// for each format, and real Windows files that the machine's own packages hold.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/pe_writer.h"
#include "tests/support/temp_file.h"

// The version record that every made program holds as initialised data, and its version
// as the report prints it.
const fixture::bytes& format_version_record();
extern const char* const format_record_version;

enum class layout { pe_image, coff_object, elf_object, mach_o_object };

struct format_case {
  const char* name;
  const char* target;        // libbfd's name for the file's format, as GNUTARGET takes it
  const char* clang_target;  // clang's --target; images are then linked by lld-link
  layout kind;
  std::string (*source)();
  const char* readobj_format;  // what llvm-readobj calls such a file
  bool system_knows;           // the system's objdump reads it, so its listing must be kept
};

// Names a row in GoogleTest's messages and CTest's list.
void PrintTo(const format_case& row, std::ostream* out);

// One row per format: Windows on ARM, i386 and x86-64 PE and COFF (big-object COFF among
// them), Mach-O and the ELF families.
const std::vector<format_case>& format_cases();

// Compiles the row's source with clang in `dir` and, for an image, links it with lld's PE
// linker; returns the file's path. Throws when a tool fails.
std::string build_format_case(const format_case& row, const temp_dir& dir);

// pip's vendored distlib ships Windows launcher stubs (t32.exe, t64.exe, w64-arm.exe ...):
// real programs built by others. Returns the paths of those of `names` that python3 finds,
// in pip's copy of distlib or, where Debian's pip leaves them out, in Debian's distlib.
std::vector<std::string> python_launchers(const std::vector<std::string>& names);

// The MinGW-w64 i386 runtime's objects (crt2.o, crtbegin.o, CRT_glob.o ...): i386 COFF
// files that GCC and binutils made, as the package mingw-w64-i686-dev installs them.
// Empty when the package is missing.
std::vector<std::string> mingw_runtime_objects();
