// SPDX-License-Identifier: GPL-3.0-or-later
// The whole input file held in memory: what every block of the report reads.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "report/handles.h"
#include "report/progress.h"

// The file's bytes in one buffer, never written after the load. `size` is the file's true
// length, 2 GiB and more included; the buffer may be longer.
struct file_image {
  malloc_handle<unsigned char> buffer;
  std::size_t size = 0;

  const unsigned char* data() const { return buffer.get(); }
};

// The input file, opened and not yet read.
struct input_file {
  const char* path = nullptr;  // as given, for messages
  descriptor_handle opened{-1};
  bool sized = false;    // a regular file whose status gives its size, which `size` holds
  std::size_t size = 0;  // as taken before the file was opened; SIZE_MAX when it is larger,
                         // which no allocation gives
  // The most that a stream (a file whose status gives no size) is read to: half the machine's
  // memory, so that an endless one (/dev/zero) ends the run as a failed allocation before it
  // takes the machine, while any stream that fits beside the rest of the system is reported.
  std::size_t stream_limit = 0;
  // Why the read failed, once it has: the error number, or 0 when the input ended after `got`
  // of its `size` bytes.
  struct {
    int error = 0;
    std::size_t got = 0;
  } failure;
};

// Why the read of `input` failed, in words without its path: the system's text for the error,
// or "the file gave 100 of its 4096 bytes".
std::string load_failure_reason(const input_file& input);

// The bytes read from a stream at most, for a machine of `memory` bytes (0: unknown, no limit).
std::size_t stream_limit_for(std::uint64_t memory);

// Queries the status of `path` and opens it for reading into `input`: status_ok, or the
// failure's one message on `out` and its status (-2 or -3). Asks the machine's memory for a
// stream's limit, so call it before the sandbox.
int open_input(const char* path, input_file* input, std::FILE* out);

// Reads the opened input into `image` and closes it, whatever the read gave: status_ok, or
// the failure's one message on `out` (the progress line erased first) and its status (-4 or
// -5); a read that fails or comes short says why in one more line, on standard error. A
// stream past its limit is a failed allocation (-4). With `out` null nothing is printed, and
// input->failure (load_failure_reason) tells what happened. Each piece raises progress->loaded once it is
// in place, and a failure raises it to loading_failed. A sized file is read to its size, so one
// that grows meanwhile is cut to it, into one buffer that never moves: another thread may follow
// the count and read what it covers. A pipe, a device or a file whose status says 0 bytes is read
// to its end, into a buffer that moves as it grows, which only this thread may read before the load
// returns.
int read_input(input_file* input, file_image* image, run_progress* progress, std::FILE* out);

// Opens and reads the file at `path` into `image` (both steps above), for callers that need
// no progress.
int load_file_image(const char* path, file_image* image, std::FILE* out);

// A 16-byte MD5 digest.
struct md5_digest {
  unsigned char bytes[16];
};

// Prints the General information block: the file's size and `digest`, the MD5 of the
// whole file, then the empty line that closes the block.
void print_general_information(std::uint64_t size, const md5_digest& digest, std::FILE* out);

// Writes a digest as 32 lowercase hexadecimal digits, first byte first.
void print_digest_text(const md5_digest& digest, std::FILE* out);
