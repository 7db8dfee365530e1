// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the fuzzers' seed inputs into a directory: the fixture writer's files, every
// format the format tests make, linked ELF programs, S-record, Intel and Tektronix hex, and
// the files that reached a fault in libbfd, and the identifiers' hostile images.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/archive_files.h"
#include "tests/support/archive_writer.h"
#include "tests/support/format_files.h"
#include "tests/support/hostile_files.h"
#include "tests/support/identifier_files.h"
#include "tests/support/pe_writer.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

using namespace fixture;

// The fixture writer's files: a PE image with code, a version record, zero fill and a long
// name, a COFF object, version records in plain data, and archives of every kind.
void write_fixture_seeds(const std::string& dir) {
  pe_image image;
  image.sections.push_back(
      {.name = ".text", .data = pattern_bytes(0x80, 1), .characteristics = code_section});
  image.sections.push_back(
      {.name = ".rsrc", .data = version_record(1, 2, 3, 4), .characteristics = read_only_section});
  image.sections.push_back({.name = ".bss", .characteristics = bss_section, .virtual_size = 0x100});
  image.sections.push_back({.name = ".a_long_section_name", .data = pattern_bytes(0x10, 2)});

  bytes records = pattern_bytes(40, 3);
  for (const bytes& record : {version_record(5, 6, 7, 8), version_record(65535, 1, 2, 3)}) {
    records.insert(records.end(), record.begin(), record.end());
  }
  // Archives of every kind the walk follows, each with members of its own to damage.
  const bytes object = write_coff_object({{.name = ".text", .data = pattern_bytes(24, 6)}});
  const bytes archive = write_ar_archive(
      {{"one.o", object}, {"a_name_longer_than_sixteen.o", object}, {"text", pattern_bytes(7)}});
  const bytes imports =
      write_ar_archive({{"demo.dll", short_import(0x8664, "demo_function", "demo.dll")},
                        {"demo.dll", short_import(0x014c, "demo_table", "demo.dll", true)}});
  const bool ok =
      write_file(dir + "/archive", archive) &&
      write_file(dir + "/nested-archive",
                 write_ar_archive({{"inner.a", archive}, {"o", object}})) &&
      write_file(dir + "/import-library", imports) &&
      write_file(dir + "/universal", write_universal({{mach_o_cpu_i386, 3, object},
                                                      {mach_o_cpu_x86_64, 3, archive}})) &&
      write_file(dir + "/aix-archive", write_aix_archive({{"one.o", object}, {"two.o", object}})) &&
      write_file(dir + "/executable", write_pe_image(image)) &&
      write_file(dir + "/object",
                 write_coff_object({{.name = ".text", .data = pattern_bytes(24, 4)},
                                    {.name = ".data$long_name", .data = pattern_bytes(8, 5)}})) &&
      write_file(dir + "/records", records);
  if (!ok) throw std::runtime_error("cannot write the fixture seeds in " + dir);
}

// A row's name as a file name, each run of other characters than letters, digits and dots
// one dash: "ELF objects, a text file" is ELF-objects-a-text-file.
std::string file_name(const std::string& name) {
  std::string file;
  for (const char c : name) {
    const bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '.';
    if (kept) {
      file += c;
    } else if (file.empty() || file.back() != '-') {
      file += '-';
    }
  }
  return file;
}

void copy_seed(const std::string& from, const std::string& dir, const std::string& name) {
  std::filesystem::copy_file(from, dir + "/" + name,
                             std::filesystem::copy_options::overwrite_existing);
}

// ELF for x86, which the format tests take from the system instead: what GNU/Linux ships.
const std::vector<format_case>& x86_elf_cases() {
  const format_case& any = format_cases().front();
  static const std::vector<format_case> cases = {
      {"ELF x86-64", "elf64-x86-64", "x86_64-linux-gnu", layout::elf_object, any.source, "", true},
      {"ELF i386", "elf32-i386", "i686-linux-gnu", layout::elf_object, any.source, "", true},
      {"ELF x32", "elf32-x86-64", "x86_64-linux-gnux32", layout::elf_object, any.source, "", true},
      {"ELF IAMCU", "elf32-iamcu", "i386-pc-elfiamcu", layout::elf_object, any.source, "", true},
  };
  return cases;
}

// The row's program linked by lld: an executable, and a shared object from position-
// independent code, with the program headers and dynamic sections an object lacks.
void write_linked_seeds(const format_case& row, const temp_dir& work, const std::string& dir) {
  const std::string text = row.source();
  const std::string source = work.write("linked.c", bytes(text.begin(), text.end()));
  const std::string name = file_name(row.name);
  for (const bool shared : {false, true}) {
    const std::string object = work.path() + "/linked.o";
    const std::string linked = dir + "/" + name + (shared ? "-shared" : "-program");
    shell_output("clang --target=" + std::string(row.clang_target) + " -O1" +
                 (shared ? " -fPIC" : "") + " -c " + shell_quote(source) + " -o " +
                 shell_quote(object));
    shell_output("ld.lld " + std::string(shared ? "-shared" : "-e start") + " -o " +
                 shell_quote(linked) + " " + shell_quote(object));
  }
}

// The x86-64 program in each text format that objcopy writes and libbfd reads, without
// .comment, which has no address to be written at. Tektronix hex also without symbols: the
// local ones land in *ABS*, which libbfd's reader cannot make a section of, so that file
// is not recognised, and its symbol records are parsed only up to there.
void write_text_format_seeds(const std::string& program, const std::string& dir) {
  struct text_format {
    const char* name;
    const char* format;
    const char* options;
  };
  for (const text_format& text :
       {text_format{"srec", "srec", ""}, text_format{"symbolsrec", "symbolsrec", ""},
        text_format{"ihex", "ihex", ""}, text_format{"tekhex", "tekhex", " --strip-all"},
        text_format{"tekhex-symbols", "tekhex", ""}}) {
    shell_output("objcopy -O " + std::string(text.format) + " -R .comment" + text.options + " " +
                 shell_quote(program) + " " + shell_quote(dir + "/" + text.name));
  }
}

// Archives of every kind as the archive tests make them with ar and llvm's tools.
void write_archive_seeds(const std::string& dir) {
  for (const made_archive& archive : made_archives()) {
    const temp_dir work;
    copy_seed(archive.make(work), dir, "archive-" + file_name(archive.name));
  }
}

// Real Windows files made by others' tools: pip's launcher stubs, MinGW-w64's objects, and
// two of its libraries, an import library and a static one (whose first 64 KiB the fuzzers
// take).
void write_real_file_seeds(const std::string& dir) {
  for (const std::string& path : python_launchers(
           {"t32.exe", "w32.exe", "t64.exe", "w64.exe", "t64-arm.exe", "w64-arm.exe"})) {
    copy_seed(path, dir, "launcher-" + std::filesystem::path(path).filename().string());
  }
  for (const std::string& path : mingw_runtime_objects()) {
    copy_seed(path, dir, "mingw-" + std::filesystem::path(path).filename().string());
  }
  for (const std::string& path : mingw_libraries({"libkernel32.a", "libmoldname.a"})) {
    const std::string machine = path.find("x86_64") != std::string::npos ? "x86-64-" : "i386-";
    copy_seed(path, dir, "mingw-" + machine + std::filesystem::path(path).filename().string());
  }
}

void write_seeds(const std::string& dir) {
  write_fixture_seeds(dir);
  std::vector<format_case> rows = format_cases();
  rows.insert(rows.end(), x86_elf_cases().begin(), x86_elf_cases().end());
  for (const format_case& row : rows) {
    const temp_dir work;
    copy_seed(build_format_case(row, work), dir, file_name(row.name));
    // lld links neither s390x nor IAMCU programs.
    const std::string target = row.target;
    if (row.kind == layout::elf_object && target != "elf64-s390" && target != "elf32-iamcu") {
      write_linked_seeds(row, work, dir);
    }
  }
  write_text_format_seeds(dir + "/" + file_name("ELF x86-64") + "-program", dir);
  write_archive_seeds(dir);
  write_real_file_seeds(dir);
  // Run first by every fuzzing run, so clang's sanitizers check each fix, GCC's missing some.
  std::vector<hostile::named_file> hostile_files = hostile::all_files();
  for (hostile::named_file& file : hostile_identifier_files()) {
    hostile_files.push_back(std::move(file));
  }
  for (const hostile::named_file& file : hostile_files) {
    if (!write_file(dir + "/hostile-" + file.name, file.contents)) {
      throw std::runtime_error("cannot write the seeds in " + dir);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_seeds <directory>\n", stderr);
    return 2;
  }
  try {
    write_seeds(argv[1]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "write_seeds: %s\n", failure.what());
    return 1;
  }
  return 0;
}
