// SPDX-License-Identifier: GPL-3.0-or-later
// Making each format's small program with clang and lld, and finding real Windows files.
#include "tests/support/format_files.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/run_program.h"

using fixture::bytes;

// Turns one version record and a few generated C sources into small programs in many object and
// image formats. The record is spelled out as numbers in each source, so its bytes should turn up
// in whatever clang and lld make of it. A row of format_cases names the clang target, the layout
// and the source generator; build_format_case runs the generator, compiles, and links only the PE
// images. The two functions at the end build nothing: they look for Windows files already
// installed, and return an empty list when there are none.
const bytes& format_version_record() {
  static const bytes record = fixture::version_record(10, 0, 19045, 3570);
  return record;
}
// The same four numbers as in format_version_record, as text; the two have to change together.
const char* const format_record_version = "10.0.19045.3570";

namespace {

std::string as_c_initialiser(const bytes& data) {
  std::string text;
  // Each byte is written in decimal with a comma after it, so 1 and 255 give "1,255,". C allows
  // the comma left at the end of an initialiser list.
  for (unsigned char byte : data) text += std::to_string(byte) + ",";
  return text;
}

// Read-only data (the record), initialised data, zero fill and code that uses them all.
// On Windows, also a section of zero fill of its own, which lld keeps apart: an image
// section that has no raw bytes.
std::string program_source() {
  // The record has to fit the 52 elements; C would fill a shorter one up with zeros. The name
  // `start` is tied to build_format_case, which gives it to the linker as the entry point. The
  // assembly goes back to .text at its end, so that what the compiler emits next doesn't land in
  // .ubss.
  return "const unsigned char version_record[52] = {" + as_c_initialiser(format_version_record()) +
         "};\n"
         "int counter = 7;\n"
         "int zeros[4096];\n"
         "#ifdef _WIN32\n"
         "__asm__(\".section .ubss,\\\"bw\\\"\\n.zero 4096\\n.text\\n\");\n"
         "#endif\n"
         "int start(void) { return counter + zeros[3] + version_record[5]; }\n";
}

// Zero fill alone, which lld puts in an image's .data: a .data marked as initialised data
// that has no raw bytes. The initialised int goes to a section of its own.
std::string zero_fill_only_source() {
  // The names and the code match program_source, so the same build steps work on both; only the
  // place of `counter` differs. Without the attribute its 7 would go to .data and give that
  // section raw bytes.
  return "const unsigned char version_record[52] = {" + as_c_initialiser(format_version_record()) +
         "};\n"
         "int zeros[4096];\n"
         "__attribute__((section(\".zdata\"))) int counter = 7;\n"
         "int start(void) { return counter + zeros[3] + version_record[5]; }\n";
}

// More sections than a COFF header can count (65279), so clang writes big-object COFF:
// the program's own, then 65300 one-byte sections .d$0 to .d$65299.
std::string many_sections_source() {
  // Opens one __asm__ statement whose text is made of adjacent string literals, one per section,
  // which the C compiler joins.
  std::string source = program_source() + "__asm__(\n";
  for (int i = 0; i < 65300; ++i) {
    // The quotes pass through three languages: this string puts \"dr\" in the C source, and the C
    // compiler hands "dr" to the assembler. The remainder by 251 keeps each value within one byte,
    // so section 250 holds 250 and section 251 holds 0 again.
    source += "\".section .d$" + std::to_string(i) + ",\\\"dr\\\"\\n.byte " +
              std::to_string(i % 251) + "\\n\"\n";
  }
  // Goes back to .text for the compiler's own output, then closes the statement opened above.
  return source + "\".text\\n\");\n";
}

std::string trimmed(const std::string& text) {
  // Only the end is trimmed, which removes the line end that a command prints after its result;
  // leading spaces stay. Text of nothing but spaces and line ends gives an empty string.
  const std::size_t end = text.find_last_not_of(" \n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace

// GoogleTest calls a function of this name and form to print a value, so a failed test shows the
// row's name and not its raw bytes.
void PrintTo(const format_case& row, std::ostream* out) { *out << row.name; }

const std::vector<format_case>& format_cases() {
  // Rows hold the generator functions, not their text, so the source with 65300 sections is built
  // only when such a row is. The table lives until the program ends, so references to its rows
  // stay valid.
  static const std::vector<format_case> cases = {
      {"ARM64 PE image", "pei-aarch64-little", "aarch64-pc-windows-msvc", layout::pe_image,
       program_source, "COFF-ARM64", false},
      {"ARM64 PE image whose data is zero fill only", "pei-aarch64-little",
       "aarch64-pc-windows-msvc", layout::pe_image, zero_fill_only_source, "COFF-ARM64", false},
      {"ARM64 COFF object", "pe-aarch64-little", "aarch64-pc-windows-msvc", layout::coff_object,
       program_source, "COFF-ARM64", false},
      {"ARMv7 PE image", "pei-arm-wince-little", "armv7-pc-windows-msvc", layout::pe_image,
       program_source, "COFF-ARM", false},
      {"ARMv7 COFF object", "pe-arm-wince-little", "armv7-pc-windows-msvc", layout::coff_object,
       program_source, "COFF-ARM", false},
      {"i386 PE image", "pei-i386", "i686-pc-windows-msvc", layout::pe_image, program_source,
       "COFF-i386", true},
      {"i386 COFF object", "pe-i386", "i686-pc-windows-msvc", layout::coff_object, program_source,
       "COFF-i386", true},
      {"i386 big-object COFF", "pe-bigobj-i386", "i686-pc-windows-msvc", layout::coff_object,
       many_sections_source, "COFF-i386", false},
      {"x86-64 PE image whose data is zero fill only", "pei-x86-64", "x86_64-pc-windows-msvc",
       layout::pe_image, zero_fill_only_source, "COFF-x86-64", true},
      {"x86-64 big-object COFF", "pe-bigobj-x86-64", "x86_64-pc-windows-msvc", layout::coff_object,
       many_sections_source, "COFF-x86-64", true},
      {"Mach-O x86-64", "mach-o-x86-64", "x86_64-apple-darwin", layout::mach_o_object,
       program_source, "Mach-O 64-bit x86-64", false},
      {"Mach-O arm64", "mach-o-arm64", "arm64-apple-darwin", layout::mach_o_object, program_source,
       "Mach-O arm64", false},
      {"Mach-O i386", "mach-o-i386", "i386-apple-darwin", layout::mach_o_object, program_source,
       "Mach-O 32-bit i386", false},
      {"ELF AArch64", "elf64-littleaarch64", "aarch64-linux-gnu", layout::elf_object,
       program_source, "elf64-littleaarch64", false},
      {"ELF ARMv7 hard-float", "elf32-littlearm", "armv7-linux-gnueabihf", layout::elf_object,
       program_source, "elf32-littlearm", false},
      {"ELF RISC-V 64", "elf64-littleriscv", "riscv64-linux-gnu", layout::elf_object,
       program_source, "elf64-littleriscv", false},
      {"ELF MIPS64 little-endian", "elf64-tradlittlemips", "mips64el-linux-gnuabi64",
       layout::elf_object, program_source, "elf64-mips", false},
      {"ELF MIPS64 big-endian", "elf64-tradbigmips", "mips64-linux-gnuabi64", layout::elf_object,
       program_source, "elf64-mips", false},
      {"ELF MIPS n32", "elf32-ntradlittlemips", "mips64el-linux-gnuabin32", layout::elf_object,
       program_source, "elf32-mips", false},
      {"ELF MIPS32 little-endian", "elf32-tradlittlemips", "mipsel-linux-gnu", layout::elf_object,
       program_source, "elf32-mips", false},
      {"ELF PowerPC64 little-endian", "elf64-powerpcle", "powerpc64le-linux-gnu",
       layout::elf_object, program_source, "elf64-powerpcle", false},
      {"ELF PowerPC64 big-endian", "elf64-powerpc", "powerpc64-linux-gnu", layout::elf_object,
       program_source, "elf64-powerpc", false},
      {"ELF PowerPC32", "elf32-powerpc", "powerpc-linux-gnu", layout::elf_object, program_source,
       "elf32-powerpc", false},
      {"ELF s390x", "elf64-s390", "s390x-linux-gnu", layout::elf_object, program_source,
       "elf64-s390", false},
  };
  return cases;
}

// The file names are the same for every row, so a second build in the same directory replaces the
// first one's files.
std::string build_format_case(const format_case& row, const temp_dir& dir) {
  const std::string text = row.source();
  const std::string source = dir.write("subject.c", bytes(text.begin(), text.end()));
  const std::string object = dir.path() + "/subject.o";
  shell_output("clang --target=" + std::string(row.clang_target) + " -O1 -c " +
               shell_quote(source) + " -o " + shell_quote(object));
  // Object rows end here. For an image the object is only the linker's input, though it stays in
  // the directory beside the image.
  if (row.kind != layout::pe_image) return object;
  const std::string image = dir.path() + "/subject.exe";
  // /nodefaultlib keeps the C runtime and the Windows libraries out, so neither has to be
  // installed. That works because the sources call nothing outside themselves, and it is why the
  // entry point must be named.
  shell_output("lld-link /entry:start /subsystem:console /nodefaultlib /out:" + shell_quote(image) +
               " " + shell_quote(object));
  return image;
}

std::vector<std::string> python_launchers(const std::vector<std::string>& names) {
  std::string directory;
  try {
    // Tries the distlib inside pip first, then a separate one, and prints the first directory that
    // holds t64.exe. A module that can't be imported, or that lacks the file, passes the turn to
    // the next. If neither has it, the script still succeeds and prints nothing. It uses only
    // double quotes, since the shell gets it in single ones.
    directory = trimmed(shell_output(
        "python3 -c 'import importlib, os, sys\n"
        "for module in (\"pip._vendor.distlib\", \"distlib\"):\n"
        "    try:\n"
        "        directory = os.path.dirname(importlib.import_module(module).__file__)\n"
        "    except ImportError:\n"
        "        continue\n"
        "    if os.path.isfile(os.path.join(directory, \"t64.exe\")):\n"
        "        print(directory)\n"
        "        sys.exit(0)\n"
        "' 2>/dev/null"));
  } catch (const std::runtime_error&) {
    // A failing python3 counts as having no launchers, so the caller gets an empty list and no
    // exception.
    return {};
  }
  std::vector<std::string> found;
  // With an empty directory the paths below would become "/t64.exe" and the like, and the search
  // would go to the file system's root.
  if (directory.empty()) return found;
  for (const std::string& name : names) {
    // Names that aren't there are left out and the rest keep the order of `names`, so a result's
    // index needn't match the index of its name.
    if (std::filesystem::is_regular_file(directory + "/" + name)) {
      found.push_back(directory + "/" + name);
    }
  }
  return found;
}

std::vector<std::string> mingw_runtime_objects() {
  std::string files;
  try {
    // When the package is missing, the exception is dropped and `files` stays empty, so the loop
    // below reads no lines and the result is empty.
    files = shell_output("dpkg -L mingw-w64-i686-dev 2>/dev/null");
  } catch (const std::runtime_error&) {
  }
  std::vector<std::string> objects;
  std::istringstream lines(files);
  for (std::string line; std::getline(lines, line);) {
    // The size test comes first because size() - 2 would wrap round for a shorter line and make
    // compare throw. "/lib/" may stand anywhere in the path, so objects in directories below lib
    // are taken too, for example ".../lib/crt2.o" and ".../lib/sub/x.o".
    if (line.find("/lib/") != std::string::npos && line.size() > 2 &&
        line.compare(line.size() - 2, 2, ".o") == 0) {
      objects.push_back(line);
    }
  }
  return objects;
}
