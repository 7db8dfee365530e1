// SPDX-License-Identifier: GPL-3.0-or-later
// What the sources that call libbfd share: the owning handle and the format check.
#pragma once

#include <bfd.h>

#include <memory>

#include "report/handles.h"

struct bfd_closer {
  void operator()(bfd* handle) const { bfd_close(handle); }
};
// Closes the handle on every path. A member of an archive is closed before the archive
// that holds it.
using bfd_handle = std::unique_ptr<bfd, bfd_closer>;

// Whether libbfd recognises the file or member as `format`, with the candidates' list that
// it hands back released. A failed check leaves the handle free for another format.
inline bool recognised_as(bfd* handle, bfd_format format) {
  char** candidates = nullptr;
  const bool recognised = bfd_check_format_matches(handle, format, &candidates);
  const malloc_handle<char*> candidates_owner(candidates);
  return recognised;
}
