// SPDX-License-Identifier: GPL-3.0-or-later
// Loading the input file and the General information block.
#include "report/file_image.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "report/printable.h"
#include "report/status.h"

namespace {

// A failed load tells whoever follows it that no image will come, and takes the progress line
// away before its message.
void end_failed_load(run_progress* progress) {
  note_loaded(progress, loading_failed);
  erase_progress(progress);
}

int report_no_memory(input_file* input, run_progress* progress, std::FILE* out) {
  const int error = errno;
  end_failed_load(progress);
  input->failure = {error, 0};
  if (out == nullptr) return status_no_memory;
  std::fprintf(out, "could not allocate space for file contents: %s\n", std::strerror(error));
  return status_no_memory;
}

// The message of a read that failed or came short, and on standard error what happened:
// `error` when the read failed (a directory's EISDIR), else how many of the bytes came.
int report_short_read(input_file* input, std::size_t got, int error, run_progress* progress,
                      std::FILE* out) {
  end_failed_load(progress);
  input->failure = {error, got};
  if (out == nullptr) return status_short_read;
  std::fputs("could not read file into buffer\n", out);
  const std::string path = printable_name(input->path);
  if (error != 0) {
    std::fprintf(stderr, "vaskol: reading '%s' failed: %s\n", path.c_str(), std::strerror(error));
  } else {
    std::fprintf(stderr, "vaskol: '%s' gave %" PRIu64 " of its %" PRIu64 " bytes\n", path.c_str(),
                 static_cast<std::uint64_t>(got), static_cast<std::uint64_t>(input->size));
  }
  return status_short_read;
}

// The load reads in pieces of this size. Each piece is in the image once its read returns,
// and raises the loaded count, which the whole file's digest follows on a second thread and
// the progress line shows. One read of the whole file was no faster.
constexpr std::size_t load_piece = std::size_t{8} << 20;

// Reads `size` bytes into `buffer`, piece by piece: how many came before the input ended or
// failed (with `*error` set to the failure's error number, else 0).
std::size_t read_exactly(int descriptor, unsigned char* buffer, std::size_t size,
                         run_progress* progress, int* error) {
  *error = 0;
  std::size_t done = 0;
  while (done < size) {
    const std::ptrdiff_t got =
        read_some(descriptor, buffer + done, std::min(load_piece, size - done));
    if (got < 0) *error = errno;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    note_loaded(progress, done);
  }
  return done;
}

// A file whose status gives its size: one buffer of exactly that size, read to that size.
// A file that grows meanwhile is cut to the size; one that shrinks is a short read.
int read_known_size(input_file* input, int descriptor, file_image* image,
                    run_progress* progress, std::FILE* out) {
  image->size = input->size;
  image->buffer.reset(allocate_image_buffer(image->size));
  if (!image->buffer) return report_no_memory(input, progress, out);
  int error;
  const std::size_t got =
      read_exactly(descriptor, image->buffer.get(), image->size, progress, &error);
  return got == image->size ? status_ok : report_short_read(input, got, error, progress, out);
}

// A pipe, a device or a pseudo-file, whose status gives no size: read to its end into a
// buffer that doubles as it fills, up to the input's stream_limit.
int read_to_end(input_file* input, int descriptor, file_image* image, run_progress* progress,
                std::FILE* out) {
  const std::size_t most =
      input->stream_limit != 0 ? input->stream_limit : std::numeric_limits<std::size_t>::max();
  std::size_t capacity = std::min(std::size_t{64} << 10, most);
  image->size = 0;
  image->buffer.reset(static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(capacity, 1))));
  if (!image->buffer) return report_no_memory(input, progress, out);
  for (;;) {
    const std::ptrdiff_t got =
        read_some(descriptor, image->buffer.get() + image->size, capacity - image->size);
    if (got < 0) return report_short_read(input, image->size, errno, progress, out);
    if (got == 0) return status_ok;
    image->size += static_cast<std::size_t>(got);
    note_loaded(progress, image->size);
    if (image->size < capacity) continue;
    if (capacity >= most) {
      // Full at the limit: the stream may end right here, or go on past it.
      unsigned char probe;
      const std::ptrdiff_t more = read_some(descriptor, &probe, 1);
      if (more == 0) return status_ok;
      if (more < 0) return report_short_read(input, image->size, errno, progress, out);
      errno = ENOMEM;
      return report_no_memory(input, progress, out);
    }
    const std::size_t grown_capacity = capacity > most / 2 ? most : capacity * 2;
    void* grown = std::realloc(image->buffer.get(), grown_capacity);
    if (grown == nullptr) return report_no_memory(input, progress, out);
    image->buffer.release();
    image->buffer.reset(static_cast<unsigned char*>(grown));
    capacity = grown_capacity;
  }
}

}  // namespace

std::size_t stream_limit_for(std::uint64_t memory) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(memory / 2, std::numeric_limits<std::size_t>::max()));
}

std::string load_failure_reason(const input_file& input) {
  if (input.failure.error != 0) return std::strerror(input.failure.error);
  return "the file gave " + std::to_string(input.failure.got) + " of its " +
         std::to_string(input.size) + " bytes";
}

int open_input(const char* path, input_file* input, std::FILE* out) {
  input->path = path;
  file_status status;
  if (!query_file_status(path, &status)) {
    const int error = errno;
    std::fprintf(out, "could not open file '%s': %s\n", printable_name(path).c_str(),
                 std::strerror(error));
    return status_no_such_file;
  }
  input->opened.descriptor = open_for_reading(path);
  if (input->opened.descriptor < 0) {
    const int error = errno;
    std::fprintf(out, "could not open file '%s': %s\n", printable_name(path).c_str(),
                 std::strerror(error));
    return status_cannot_open;
  }
  input->sized = status.regular && status.size != 0;
  input->size = input->sized ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                   status.size, std::numeric_limits<std::size_t>::max()))
                             : 0;
  if (!input->sized) input->stream_limit = stream_limit_for(physical_memory());
  return status_ok;
}

int read_input(input_file* input, file_image* image, run_progress* progress, std::FILE* out) {
  // The descriptor is closed on return, whatever the read gave.
  const descriptor_handle reading(std::exchange(input->opened.descriptor, -1));
  if (input->sized) return read_known_size(input, reading.descriptor, image, progress, out);
  return read_to_end(input, reading.descriptor, image, progress, out);
}

int load_file_image(const char* path, file_image* image, std::FILE* out) {
  input_file input;
  if (const int status = open_input(path, &input, out); status != status_ok) return status;
  run_progress progress;
  return read_input(&input, image, &progress, out);
}

void print_digest_text(const md5_digest& digest, std::FILE* out) {
  // What "%02x" gives for each byte, in one write: a formatted write per byte cost a run on a
  // small program about 0.02 ms.
  static constexpr char hex_digits[] = "0123456789abcdef";
  char text[2 * sizeof digest.bytes];
  for (std::size_t i = 0; i < sizeof digest.bytes; ++i) {
    text[2 * i] = hex_digits[digest.bytes[i] >> 4];
    text[2 * i + 1] = hex_digits[digest.bytes[i] & 15];
  }
  std::fwrite(text, 1, sizeof text, out);
}

void print_general_information(std::uint64_t size, const md5_digest& digest, std::FILE* out) {
  std::fputs("General information:\n", out);
  std::fprintf(out, "\tSize:\t%" PRIu64 " bytes\n", size);
  std::fputs("\tMD5:\t", out);
  print_digest_text(digest, out);
  std::fputs("\n\n", out);
}
