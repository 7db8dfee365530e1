// Loading the input file and the General information block.
#include "report/file_image.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <limits>

#include "digest/md5.h"
#include "report/status.h"

namespace {

// Reading a large file into fresh memory spends much of its time in page faults, one per
// 4 KiB page; backed by transparent huge pages the buffer takes one per 2 MiB. It is still
// one buffer, freed with free(), and at most 2 MiB longer than the file. malloc(0) may
// return null, so an empty file gets a one-byte buffer.
unsigned char* allocate_image_buffer(std::size_t size) {
  constexpr std::size_t huge_page = std::size_t{2} << 20;
  if (size < huge_page) {
    return static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(size, 1)));
  }
  if (size > std::numeric_limits<std::size_t>::max() - huge_page) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
  void* buffer = std::aligned_alloc(huge_page, rounded);
  if (buffer != nullptr) madvise(buffer, rounded, MADV_HUGEPAGE);  // only a hint
  return static_cast<unsigned char*>(buffer);
}

}  // namespace

int load_file_image(const char* path, file_image* image, std::FILE* out) {
  struct stat status;
  if (stat(path, &status) != 0) {
    std::fprintf(out, "could not open file '%s': %s\n", path, std::strerror(errno));
    return status_no_such_file;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);

  file_handle stream(std::fopen(path, "rb"));
  if (!stream) {
    std::fprintf(out, "could not open file '%s': %s\n", path, std::strerror(errno));
    return status_cannot_open;
  }

  if (size > std::numeric_limits<std::size_t>::max()) {
    std::fprintf(out, "could not allocate space for file contents: %s\n", std::strerror(ENOMEM));
    return status_no_memory;
  }
  image->size = static_cast<std::size_t>(size);
  image->buffer.reset(allocate_image_buffer(image->size));
  if (!image->buffer) {
    std::fprintf(out, "could not allocate space for file contents: %s\n", std::strerror(errno));
    return status_no_memory;
  }

  const std::size_t read = std::fread(image->buffer.get(), 1, image->size, stream.get());
  stream.reset();
  if (read < image->size) {
    std::fputs("could not read file into buffer\n", out);
    return status_short_read;
  }
  return status_ok;
}

void print_digest_text(const unsigned char digest[16], std::FILE* out) {
  for (int i = 0; i < 16; ++i) std::fprintf(out, "%02x", digest[i]);
}

void print_general_information(const file_image& image, std::FILE* out) {
  std::fputs("General information:\n", out);
  std::fprintf(out, "\tSize:\t%" PRIu64 " bytes\n", static_cast<std::uint64_t>(image.size));

  // One add takes at most 2^31 - 1 bytes; whole 1 GiB pieces keep every block in place.
  constexpr std::size_t piece = std::size_t{1} << 30;
  digest_state state;
  digest_begin(&state);
  for (std::size_t offset = 0; offset < image.size; offset += piece) {
    const std::size_t length = std::min(piece, image.size - offset);
    digest_add(&state, image.data() + offset, static_cast<std::int32_t>(length));
  }
  unsigned char digest[16];
  digest_finish(&state, digest);

  std::fputs("\tMD5:\t", out);
  print_digest_text(digest, out);
  std::fputs("\n\n", out);
}
