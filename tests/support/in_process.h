// SPDX-License-Identifier: GPL-3.0-or-later
// For tests that call the report's routines in this process: an image made from bytes, and
// what a routine prints.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/file_image.h"
#include "tests/support/pe_writer.h"

// An image holding exactly `contents`, in a buffer of that size (one byte when empty), so
// that AddressSanitizer sees any read past its end.
inline file_image image_of(const fixture::bytes& contents) {
  file_image image;
  image.size = contents.size();
  image.buffer.reset(
      static_cast<unsigned char*>(std::malloc(contents.empty() ? 1 : contents.size())));
  if (!contents.empty()) std::memcpy(image.buffer.get(), contents.data(), contents.size());
  return image;
}

// Runs `print` with a stream into memory and returns what it wrote.
template <typename Print>
std::string captured_output(Print print) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  print(out);
  std::fclose(out);
  std::string written(text, size);
  std::free(text);
  return written;
}
