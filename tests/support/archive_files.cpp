// SPDX-License-Identifier: GPL-3.0-or-later
// Making archives with ar, llvm-ar, llvm-lib, llvm-dlltool and llvm-lipo.
#include "tests/support/archive_files.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/run_program.h"

namespace {

// Runs real compilers and archivers through the shell to leave one archive of a given kind in a
// test's directory. Each maker first compiles one or both of the small C sources below, or writes
// a module definition, then runs the archiving tools and returns the result's path. Later commands
// read files that earlier ones left in the same directory, so the order of steps within a maker
// matters. made_archives lists the makers by name and builds nothing itself; mingw_libraries
// instead looks for archives already installed on the machine.
const char* const first_source =
    "int first_counter = 7;\n"
    "int first(void) { return first_counter; }\n";
const char* const second_source =
    "const char second_text[] = \"second\";\n"
    "int second(void) { return second_text[1]; }\n";

// Runs `command` in `dir`.
void run_in(const temp_dir& dir, const std::string& command) {
  // The cd lets commands name their files relative to `dir`, and && keeps the command from running
  // elsewhere if the cd fails. Only the path is quoted: `command` reaches the shell as it is, so
  // callers quote whatever needs it.
  shell_output("cd " + shell_quote(dir.path()) + " && " + command);
}

// Compiles `source` for `clang_target` into `object` in `dir`; "-shared" in `flags` makes a
// Mach-O dylib, linked by lld.
void compile(const temp_dir& dir, const char* source, const std::string& clang_target,
             const std::string& object, const std::string& flags = "-c") {
  const std::string text = source;
  // The source is named after the object, so first-x86_64.o and first-arm64.o get a source each
  // though both come from first_source. This name goes unquoted into the command below, so
  // `object` must hold no spaces or shell characters.
  const std::string file = object + ".c";
  dir.write(file, fixture::bytes(text.begin(), text.end()));
  run_in(dir, "clang --target=" + clang_target + " -O1 " + flags + " " + file + " -o " +
                  shell_quote(object));
}

std::string elf_objects_text_and_odd_names(const temp_dir& dir) {
  compile(dir, first_source, "x86_64-linux-gnu", "first.o");
  compile(dir, second_source, "i686-linux-gnu", "second.o");
  const std::string text = "a text file among objects\n";
  dir.write("notes with spaces.txt", fixture::bytes(text.begin(), text.end()));
  // The copied object's name and the spaced one both exceed ar's 16-byte name field, so GNU ar
  // stores them in its long-name table, while first.o and second.o fit in their headers.
  run_in(dir,
         "cp first.o a_member_name_longer_than_sixteen.o && ar rcs library.a first.o "
         "'notes with spaces.txt' second.o a_member_name_longer_than_sixteen.o");
  return dir.path() + "/library.a";
}

// first.o and second.o for x86-64 Linux, then `archiving` in `dir`; returns outer.a's path.
std::string archive_of_two_objects(const temp_dir& dir, const std::string& archiving) {
  compile(dir, first_source, "x86_64-linux-gnu", "first.o");
  compile(dir, second_source, "x86_64-linux-gnu", "second.o");
  run_in(dir, archiving);
  return dir.path() + "/outer.a";
}

std::string nested_archives(const temp_dir& dir) {
  // ar copies a member's bytes when it runs, so the archives are made from the inside out. outer.a
  // holds second.o and middle.a, middle.a holds inner.a and first.o, and inner.a holds both
  // objects: three levels, with the same objects met at several depths.
  return archive_of_two_objects(dir,
                                "ar rcs inner.a first.o second.o && ar rcs middle.a inner.a "
                                "first.o && ar rcs outer.a second.o middle.a");
}

std::string thin_archive_as_member(const temp_dir& dir) {
  // T makes thin.a record where second.o is instead of copying it, so second.o has to stay in
  // `dir`. outer.a is a regular archive that carries thin.a's own bytes beside a full copy of
  // first.o.
  return archive_of_two_objects(dir, "ar rcsT thin.a second.o && ar rcs outer.a thin.a first.o");
}

std::string thin_archive(const temp_dir& dir) {
  compile(dir, first_source, "x86_64-linux-gnu", "first.o");
  run_in(dir, "ar rcsT thin.a first.o");
  return dir.path() + "/thin.a";
}

// Short imports of code and data, and the import descriptor's objects that the linker
// needs beside them.
std::string import_definitions(const temp_dir& dir) {
  // DATA marks demo_table as a variable, so the library gets a data import beside demo_function's
  // code import.
  const std::string def = "LIBRARY demo.dll\nEXPORTS\n  demo_function\n  demo_table DATA\n";
  dir.write("demo.def", fixture::bytes(def.begin(), def.end()));
  // The name is relative, which works because run_in changes to `dir` first. Callers use this call
  // inside the command's text, so the file is written before the tool starts.
  return "demo.def";
}

std::string windows_library(const temp_dir& dir) {
  compile(dir, first_source, "x86_64-pc-windows-msvc", "first.obj");
  compile(dir, second_source, "x86_64-pc-windows-msvc", "second.obj");
  // demo.lib has to exist before llvm-lib runs, as llvm-lib takes the members out of it and puts
  // them beside the two COFF objects in mixed.lib.
  run_in(dir, "llvm-dlltool -m i386:x86-64 -d " + import_definitions(dir) +
                  " -l demo.lib && llvm-lib /out:mixed.lib first.obj second.obj demo.lib");
  return dir.path() + "/mixed.lib";
}

std::string i386_import_library(const temp_dir& dir) {
  run_in(dir, "llvm-dlltool -m i386 -d " + import_definitions(dir) + " -l demo32.lib");
  return dir.path() + "/demo32.lib";
}

std::string universal_objects(const temp_dir& dir) {
  compile(dir, first_source, "x86_64-apple-darwin", "first-x86_64.o");
  compile(dir, first_source, "arm64-apple-darwin", "first-arm64.o");
  run_in(dir,
         shell_quote(llvm_lipo()) + " -create first-x86_64.o first-arm64.o -output universal.o");
  return dir.path() + "/universal.o";
}

std::string universal_dylibs(const temp_dir& dir) {
  // These flags replace the default -c, so clang links too. -nostdlib leaves out the system
  // libraries, so no macOS SDK is needed.
  const std::string flags = "-shared -fuse-ld=lld -nostdlib";
  compile(dir, first_source, "x86_64-apple-macos11", "first-x86_64.dylib", flags);
  compile(dir, first_source, "arm64-apple-macos11", "first-arm64.dylib", flags);
  run_in(dir, shell_quote(llvm_lipo()) +
                  " -create first-x86_64.dylib first-arm64.dylib -output universal.dylib");
  return dir.path() + "/universal.dylib";
}

std::string universal_static_library(const temp_dir& dir) {
  // Each turn makes one architecture's library; for arm64 that is first-arm64.o and second-arm64.o
  // in lib-arm64.a. The architecture in every name keeps the second turn from overwriting the
  // first one's files, which llvm-lipo needs together afterwards.
  for (const char* arch : {"x86_64", "arm64"}) {
    const std::string target = std::string(arch) + "-apple-darwin";
    compile(dir, first_source, target, std::string("first-") + arch + ".o");
    compile(dir, second_source, target, std::string("second-") + arch + ".o");
    run_in(dir, std::string("llvm-ar rcs --format=darwin lib-") + arch + ".a first-" + arch +
                    ".o second-" + arch + ".o");
  }
  run_in(dir, shell_quote(llvm_lipo()) + " -create lib-x86_64.a lib-arm64.a -output universal.a");
  return dir.path() + "/universal.a";
}

}  // namespace

const std::vector<made_archive>& made_archives() {
  // Built on the first call and kept until the program ends, so callers may hold the reference. A
  // row's tools run only when its `make` is called.
  static const std::vector<made_archive> archives = {
      {"ELF objects, a text file and odd names", elf_objects_text_and_odd_names},
      {"nested archives", nested_archives},
      {"thin archive as a member", thin_archive_as_member},
      {"thin archive", thin_archive},
      {"Windows library of objects and short imports", windows_library},
      {"i386 import library", i386_import_library},
      {"universal objects", universal_objects},
      {"universal dylibs", universal_dylibs},
      {"universal static library", universal_static_library},
  };
  return archives;
}

std::string llvm_lipo() {
  // The candidates are tried in order and the first hit wins. The final `true` makes the command
  // succeed when none is found, so the empty output leads to the message below and not to
  // shell_output's own failure.
  const std::string found = shell_output(
      "command -v llvm-lipo || command -v \"$(llvm-config --bindir 2>/dev/null)/llvm-lipo\" || "
      "command -v llvm-lipo-14 || true");
  if (found.empty()) {
    throw std::runtime_error("no llvm-lipo: install llvm (scripts/install-deps tests does)");
  }
  // Keeps the first line without its line end; with no line end, find gives npos and the whole
  // text is kept.
  return found.substr(0, found.find('\n'));
}

// Paths come out package by package in dpkg's order, not in the order of `names`, and a name that
// both packages hold gives two paths.
std::vector<std::string> mingw_libraries(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const char* package : {"mingw-w64-x86-64-dev", "mingw-w64-i686-dev"}) {
    std::string files;
    try {
      files = shell_output(std::string("dpkg -L ") + package + " 2>/dev/null");
    } catch (const std::runtime_error&) {
      // A package that isn't installed makes the command fail; skipping it still lets the other
      // one contribute.
      continue;
    }
    std::istringstream lines(files);
    for (std::string line; std::getline(lines, line);) {
      for (const std::string& name : names) {
        // The "/lib/" before the name demands a whole file name directly in a lib directory:
        // libkernel32.a matches ".../lib/libkernel32.a" but not a file in a directory below lib.
        if (line.ends_with("/lib/" + name) && std::filesystem::is_regular_file(line)) {
          found.push_back(line);
        }
      }
    }
  }
  return found;
}
