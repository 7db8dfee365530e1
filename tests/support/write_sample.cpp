// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a small sample Windows executable, so a first run of vaskol has something to show.
#include <cstdio>

#include "tests/support/pe_writer.h"

// Builds a five-section image in memory and writes it to the path given as the only argument. It
// holds two version records, one inside .rdata and one as the whole of .rsrc, and a .bss with a
// size in memory but no file data. Returns 2 for wrong usage and 1 when writing fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_sample <output.exe>\n", stderr);
    return 2;
  }
  using namespace fixture;
  pe_image image;
  image.sections.push_back(
      {.name = ".text", .data = pattern_bytes(0x600, 1), .characteristics = code_section});
  bytes rdata = pattern_bytes(0x100, 2);
  const bytes record = version_record(1, 2, 3, 4);
  // Inserting grows .rdata from 0x100 to 0x134 bytes.
  rdata.insert(rdata.begin() + 0x40, record.begin(), record.end());
  image.sections.push_back({.name = ".rdata", .data = rdata, .characteristics = read_only_section});
  image.sections.push_back({.name = ".data", .data = pattern_bytes(0x80, 3)});
  image.sections.push_back({.name = ".bss", .characteristics = bss_section, .virtual_size = 0x400});
  image.sections.push_back({.name = ".rsrc",
                            .data = version_record(10, 0, 19045, 65535),
                            .characteristics = read_only_section});
  const bytes out = write_pe_image(image);

  if (!write_file(argv[1], out)) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
