// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the benchmarks' typical files.
#include "bench/report_fixtures.h"

#include <string>
#include <vector>

#include "tests/support/archive_writer.h"

using namespace fixture;

// Builds the image in memory from fixed arguments, with sections in the order they are pushed; one
// version record sits inside .rdata and the other makes up .rsrc.
bytes pe_of_5_sections() {
  pe_image image;
  image.sections.push_back(
      {.name = ".text", .data = pattern_bytes(0x600, 1), .characteristics = code_section});
  bytes rdata = pattern_bytes(0x100, 2);
  const bytes record = fixture::version_record(1, 2, 3, 4);
  // Inserting, not overwriting, moves the pattern bytes from 0x40 on behind the record, so .rdata
  // ends up longer than 0x100 by the record's size.
  rdata.insert(rdata.begin() + 0x40, record.begin(), record.end());
  image.sections.push_back({.name = ".rdata", .data = rdata, .characteristics = read_only_section});
  image.sections.push_back({.name = ".data", .data = pattern_bytes(0x80, 3)});
  // No data is given here, only a size in memory of 0x400 bytes.
  image.sections.push_back({.name = ".bss", .characteristics = bss_section, .virtual_size = 0x400});
  image.sections.push_back({.name = ".rsrc",
                            .data = fixture::version_record(10, 0, 19045, 65535),
                            .characteristics = read_only_section});
  return write_pe_image(image);
}

bytes archive_of_100_members() {
  std::vector<ar_member> members;
  for (unsigned i = 0; i < 100; ++i) {
    // The .text size grows by one byte per member, from 0x40 in module0.o to 0xa3 in module99.o;
    // names reach 10 characters at most, within ar's 16-byte name field.
    members.push_back({"module" + std::to_string(i) + ".o",
                       write_coff_object({{.name = ".text",
                                           .data = pattern_bytes(0x40 + i, i),
                                           .characteristics = code_section},
                                          {.name = ".data", .data = pattern_bytes(0x10, i + 1)},
                                          {.name = ".rdata",
                                           .data = pattern_bytes(0x20, i + 2),
                                           .characteristics = read_only_section}})});
  }
  return write_ar_archive(members);
}
