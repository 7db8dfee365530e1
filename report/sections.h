// The Sections block: each section that libbfd finds, with the MD5 of its bytes in the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// Opens `path` through libbfd (GNUTARGET chooses the format to try first) and prints the
// block: the column header and one line per section, or the no-section line when the
// file is not an object file. Every digest comes from `image`; the file itself is read
// only by libbfd. Returns false, after printing the open failure, when libbfd could
// not open the file; nothing of the block is printed then.
bool list_sections(const char* path, const file_image& image, std::FILE* out);
