// SPDX-License-Identifier: GPL-3.0-or-later
// The loading road's system calls on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/platform.h"

bool query_file_status(const char* path, file_status* status) {
  struct stat result;
  if (stat(path, &result) != 0) return false;
  status->regular = S_ISREG(result.st_mode);
  status->size = static_cast<std::uint64_t>(result.st_size);
  return true;
}

int open_for_reading(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

std::ptrdiff_t read_some(int descriptor, unsigned char* buffer, std::size_t count) {
  for (;;) {
    const ssize_t got = read(descriptor, buffer, count);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void close_descriptor(int descriptor) { close(descriptor); }

// Reading a large file into fresh memory spends much of its time in page faults, one per
// 4 KiB page; backed by transparent huge pages the buffer takes one per 2 MiB. It is still
// one buffer, freed with free(), and at most 2 MiB longer than asked.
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

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::FILE* hold_standard_error(char** text, std::size_t* length) {
  std::FILE* memory = open_memstream(text, length);
  if (memory == nullptr) return nullptr;
  std::FILE* terminal = stderr;
  stderr = memory;
  return terminal;
}

void give_back_standard_error(std::FILE* terminal) {
  std::FILE* memory = stderr;
  stderr = terminal;
  std::fclose(memory);
}
