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

#include "platform/platform.h"
#include "report/status.h"

namespace {

int report_no_memory(std::FILE* out) {
  std::fprintf(out, "could not allocate space for file contents: %s\n", std::strerror(errno));
  return status_no_memory;
}

int report_short_read(std::FILE* out) {
  std::fputs("could not read file into buffer\n", out);
  return status_short_read;
}

// A file whose status gives its size: one buffer of exactly that size and one read.
// A file that grows meanwhile is cut to the size; one that shrinks is a short read.
int read_known_size(std::FILE* stream, std::uint64_t size, file_image* image, std::FILE* out) {
  if (size > std::numeric_limits<std::size_t>::max()) {
    errno = ENOMEM;
    return report_no_memory(out);
  }
  image->size = static_cast<std::size_t>(size);
  image->buffer.reset(allocate_image_buffer(image->size));
  if (!image->buffer) return report_no_memory(out);
  const std::size_t read = std::fread(image->buffer.get(), 1, image->size, stream);
  return read < image->size ? report_short_read(out) : status_ok;
}

// A pipe, a device or a pseudo-file, whose status gives no size: read to its end into a
// buffer that doubles as it fills.
int read_to_end(std::FILE* stream, file_image* image, std::FILE* out) {
  std::size_t capacity = std::size_t{64} << 10;
  image->size = 0;
  image->buffer.reset(static_cast<unsigned char*>(std::malloc(capacity)));
  if (!image->buffer) return report_no_memory(out);
  for (;;) {
    const std::size_t wanted = capacity - image->size;
    const std::size_t read = std::fread(image->buffer.get() + image->size, 1, wanted, stream);
    image->size += read;
    if (read < wanted) return std::ferror(stream) ? report_short_read(out) : status_ok;
    if (capacity > std::numeric_limits<std::size_t>::max() / 2) {
      errno = ENOMEM;
      return report_no_memory(out);
    }
    void* grown = std::realloc(image->buffer.get(), capacity * 2);
    if (grown == nullptr) return report_no_memory(out);
    image->buffer.release();
    image->buffer.reset(static_cast<unsigned char*>(grown));
    capacity *= 2;
  }
}

}  // namespace

int load_file_image(const char* path, file_image* image, std::FILE* out) {
  file_status status;
  if (!query_file_status(path, &status)) {
    std::fprintf(out, "could not open file '%s': %s\n", path, std::strerror(errno));
    return status_no_such_file;
  }
  file_handle stream(open_for_reading(path));
  if (!stream) {
    std::fprintf(out, "could not open file '%s': %s\n", path, std::strerror(errno));
    return status_cannot_open;
  }
  // The stream is closed on return, whatever the read gave.
  if (status.regular && status.size != 0)
    return read_known_size(stream.get(), status.size, image, out);
  return read_to_end(stream.get(), image, out);
}

void print_digest_text(const md5_digest& digest, std::FILE* out) {
  for (const unsigned char byte : digest.bytes) std::fprintf(out, "%02x", byte);
}

void print_general_information(const file_image& image, const md5_digest& digest, std::FILE* out) {
  std::fputs("General information:\n", out);
  std::fprintf(out, "\tSize:\t%" PRIu64 " bytes\n", static_cast<std::uint64_t>(image.size));
  std::fputs("\tMD5:\t", out);
  print_digest_text(digest, out);
  std::fputs("\n\n", out);
}
