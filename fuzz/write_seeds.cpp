// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the fuzzers' seed inputs, made by the tests' fixture writer, into a directory.
#include <cstdio>
#include <string>

#include "tests/support/archive_writer.h"
#include "tests/support/pe_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_seeds <directory>\n", stderr);
    return 2;
  }
  using namespace fixture;
  const std::string dir = argv[1];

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
  if (!ok) std::perror(argv[1]);
  return ok ? 0 : 1;
}
