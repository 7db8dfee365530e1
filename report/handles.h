// SPDX-License-Identifier: GPL-3.0-or-later
// Owning handles that release the run's resources on every return path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

struct file_closer {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// For memory that came from malloc, including lists handed out by libbfd.
struct malloc_releaser {
  void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using malloc_handle = std::unique_ptr<T, malloc_releaser>;
