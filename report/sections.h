// SPDX-License-Identifier: GPL-3.0-or-later
// The Sections block: each section that libbfd finds, with the MD5 of its bytes in the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "report/file_image.h"

// The part of a section's range that is digested: the bytes of [start, start + length)
// that lie inside an image of `image_size` bytes. A length of 2^31 or more is
// digested as the empty message, like any add longer than a signed 32-bit length.
struct image_range {
  std::size_t offset;
  std::size_t length;
};
image_range section_range_in_image(std::uint64_t start, std::uint64_t length,
                                   std::size_t image_size);

// One section as libbfd reports it: its file position and its length in bytes, which
// need not lie inside the file.
struct section_entry {
  unsigned index;
  std::string name;  // as the file has it, control bytes included
  std::uint64_t start;
  std::uint64_t length;
};

// What libbfd makes of a file: whether it is an object file, and its sections in
// libbfd's order.
struct section_table {
  bool recognised = false;
  std::vector<section_entry> sections;
};

// Has libbfd read `image` from memory (GNUTARGET chooses the format to try first) and
// fills `table`. `path` only names the file in libbfd's own diagnostics; the file is
// not opened again. Returns false when libbfd could not open the image at all, for
// instance when GNUTARGET names a target it lacks; the handle is closed before returning.
bool read_section_table(const char* path, const file_image& image, section_table* table);

// Prints the block: the column header and one line per section with its digest (one
// per section, in the table's order), or the no-section line when the file is not an
// object file.
void print_sections(const section_table& table, const std::vector<md5_digest>& digests,
                    std::FILE* out);

// Prints the one message of a file that libbfd could not open, in place of the block.
void print_open_failure(const char* path, std::FILE* out);

// A section name as the report prints it: control bytes (0x00 to 0x1f and 0x7f) as C
// escapes (\n, \t, \r, otherwise \xHH), every other byte as it is, so that no name can
// split its line or forge another.
std::string printable_section_name(const std::string& name);

// How many in-memory streams libbfd has opened on images in this process, and how many it
// has closed: equal whenever no libbfd handle is open. Kept for the tests.
struct image_stream_counts {
  unsigned long opened = 0;
  unsigned long closed = 0;
};
image_stream_counts image_stream_activity();
