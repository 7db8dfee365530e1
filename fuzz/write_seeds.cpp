// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the fuzzers' seed inputs, made by the tests' fixture writer, into a directory.
#include <cstdio>
#include <string>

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
  const bool ok =
      write_file(dir + "/executable", write_pe_image(image)) &&
      write_file(dir + "/object",
                 write_coff_object({{.name = ".text", .data = pattern_bytes(24, 4)},
                                    {.name = ".data$long_name", .data = pattern_bytes(8, 5)}})) &&
      write_file(dir + "/records", records);
  if (!ok) std::perror(argv[1]);
  return ok ? 0 : 1;
}
