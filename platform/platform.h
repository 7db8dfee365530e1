// SPDX-License-Identifier: GPL-3.0-or-later
// What the loading road needs from the operating system; one source per system implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What the file-status query tells about a path, before the file is opened.
struct file_status {
  bool regular;        // a regular file, whose status gives its length
  std::uint64_t size;  // the size the status gives: 0 for pipes and for many pseudo-files
};

// Queries the status of `path`, following symbolic links. Returns false with errno set
// when the query fails; the path is passed to the system unchanged.
bool query_file_status(const char* path, file_status* status);

// Opens `path` for reading in binary mode; null with errno set when that fails.
// A named pipe without a writer blocks here until one comes.
std::FILE* open_for_reading(const char* path);

// One buffer of at least `size` bytes (at least 1, so an empty file has a buffer too),
// released with std::free. Null with errno set when it cannot be had.
unsigned char* allocate_image_buffer(std::size_t size);
