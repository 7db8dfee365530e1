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

// Opens `path` for reading, in binary mode where the system has a text mode: a descriptor,
// or -1 with errno set. A named pipe without a writer blocks here until one comes.
int open_for_reading(const char* path);

// Reads up to `count` bytes from `descriptor` into `buffer`: how many it read, 0 at the end
// of the input, or -1 with errno set. Fewer bytes than asked are no error (a pipe gives
// what it holds), and a read that a signal interrupts is tried again.
std::ptrdiff_t read_some(int descriptor, unsigned char* buffer, std::size_t count);

// Closes a descriptor that open_for_reading gave.
void close_descriptor(int descriptor);

// One buffer of at least `size` bytes (at least 1, so an empty file has a buffer too),
// released with std::free. Null with errno set when it cannot be had.
unsigned char* allocate_image_buffer(std::size_t size);

// The machine's physical memory in bytes, asked of the system (which the sandbox does not
// allow: ask before it); 0 when the system cannot tell.
std::uint64_t physical_memory();

// Points the C library's standard error stream at memory, so that what a library writes there
// through stdio can be looked at before it goes out: the stream as it was, for
// give_back_standard_error, or null when the system cannot (Windows, whose stderr is no
// variable) or no memory is left, and standard error is left as it was.
std::FILE* hold_standard_error(char** text, std::size_t* length);

// Points standard error back at `terminal` and closes the memory stream: `*text` then holds
// what was written (`*length` bytes and a NUL), to release with std::free.
void give_back_standard_error(std::FILE* terminal);
