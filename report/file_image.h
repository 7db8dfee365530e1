// SPDX-License-Identifier: GPL-3.0-or-later
// The whole input file held in memory: what every block of the report reads.
#pragma once

#include <cstddef>
#include <cstdio>

#include "report/handles.h"

// The file's bytes in one buffer, never written after the load. `size` is the file's true
// length, 2 GiB and more included; the buffer may be longer.
struct file_image {
  malloc_handle<unsigned char> buffer;
  std::size_t size = 0;

  const unsigned char* data() const { return buffer.get(); }
};

// Loads the file at `path` into `image` and returns status_ok, or prints the failure's one
// message to `out` and returns its status (-2 to -5). A regular file is read at the size
// its status gives, taken before it is opened, so a file that grows meanwhile is cut to
// it; a pipe, a device or a file whose status says 0 bytes is read to its end.
int load_file_image(const char* path, file_image* image, std::FILE* out);

// A 16-byte MD5 digest.
struct md5_digest {
  unsigned char bytes[16];
};

// Prints the General information block: the image's size and `digest`, the MD5 of the
// whole image, then the empty line that closes the block.
void print_general_information(const file_image& image, const md5_digest& digest, std::FILE* out);

// Writes a digest as 32 lowercase hexadecimal digits, first byte first.
void print_digest_text(const md5_digest& digest, std::FILE* out);
