// SPDX-License-Identifier: GPL-3.0-or-later
// The records that the section listing and the archive walk share: a section as libbfd
// reports it, and a range of the image to digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A range of the image: `length` bytes from `offset`, all of them inside the image.
struct image_range {
  std::size_t offset;
  std::size_t length;
};

// One section as libbfd reports it: its position in the whole file and its length in
// bytes, which need not lie inside the file.
struct section_entry {
  unsigned index;
  std::string name;  // as the file has it, control bytes included
  std::uint64_t start;
  std::uint64_t length;
  // False for a section that libbfd makes in memory (a short import's), which has no bytes
  // in the file: its start means nothing and it has no digest.
  bool in_file = true;
};
