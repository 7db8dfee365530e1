// SPDX-License-Identifier: GPL-3.0-or-later
// For the fuzz targets that reach libbfd: its failed assertions end the run.
#pragma once

#include <bfd.h>

#include <cstdlib>

// libbfd goes on after a failed assertion, after a line on standard error: for a damaged
// file that is a finding all the same, so the fuzzer stops where the assertion failed.
// Called once, before the first input.
inline void abort_on_libbfd_assertions() {
  bfd_set_assert_handler([](const char*, const char*, const char*, int) { std::abort(); });
}
