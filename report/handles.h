// SPDX-License-Identifier: GPL-3.0-or-later
// Owning handles that release the run's resources on every return path.
#pragma once

#include <cstdlib>
#include <memory>

#include "platform/platform.h"

// A descriptor from open_for_reading, closed when the handle goes.
struct descriptor_handle {
  int descriptor;

  explicit descriptor_handle(int opened) : descriptor(opened) {}
  ~descriptor_handle() {
    if (descriptor >= 0) close_descriptor(descriptor);
  }
  descriptor_handle(const descriptor_handle&) = delete;
  descriptor_handle& operator=(const descriptor_handle&) = delete;
};

// For memory that came from malloc, including lists handed out by libbfd.
struct malloc_releaser {
  void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using malloc_handle = std::unique_ptr<T, malloc_releaser>;
