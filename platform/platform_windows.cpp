// SPDX-License-Identifier: GPL-3.0-or-later
// The loading road's system calls on Windows, built with MinGW-w64 against msvcrt.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/platform.h"

// MinGW-w64's start-up code expands wildcards in the arguments only when the program asks
// for it through this variable, as the program's documentation promises: "*.exe" names
// the files it matches, and a pattern that matches nothing is passed on as typed.
extern "C" {
int _dowildcard = -1;
}

// The 64-bit status call: plain stat's size is 32 bits here.
bool query_file_status(const char* path, file_status* status) {
  struct _stat64 result;
  if (_stat64(path, &result) != 0) return false;
  status->regular = (result.st_mode & _S_IFMT) == _S_IFREG;
  status->size = static_cast<std::uint64_t>(result.st_size);
  return true;
}

// The path is in the active code page, which the application manifest sets to UTF-8.
int open_for_reading(const char* path) { return _open(path, _O_RDONLY | _O_BINARY); }

// _read takes an unsigned count and returns an int: at most INT_MAX bytes a call.
std::ptrdiff_t read_some(int descriptor, unsigned char* buffer, std::size_t count) {
  const auto asked = static_cast<unsigned int>(std::min<std::size_t>(count, INT_MAX));
  return _read(descriptor, buffer, asked);
}

void close_descriptor(int descriptor) { _close(descriptor); }

// A plain allocation: Windows has no hint for large pages short of a privilege that
// ordinary users lack.
unsigned char* allocate_image_buffer(std::size_t size) {
  return static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(size, 1)));
}

std::uint64_t physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// stderr is no variable there, and the C runtime has no memory stream.
std::FILE* hold_standard_error(char**, std::size_t*) { return nullptr; }

void give_back_standard_error(std::FILE*) {}
