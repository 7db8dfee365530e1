// SPDX-License-Identifier: GPL-3.0-or-later
// The builds of MD5's block compression that the digest chooses among, and which of them a
// processor runs.
#pragma once

#include <cstddef>

#include "digest/md5.h"

// One build's two entry points: `count` consecutive blocks into one record, and block i of
// two ranges into two records side by side, for i below `count`.
struct md5_kernels {
  void (*blocks)(digest_state* state, const unsigned char* block, std::size_t count);
  void (*block_pairs)(digest_state* first, const unsigned char* first_block, digest_state* second,
                      const unsigned char* second_block, std::size_t count);
};

// The portable build, which every processor runs.
extern const md5_kernels portable_md5_kernels;

// The build compiled for x86-64-v3; carried only by programs for x86-64.
extern const md5_kernels x86_64_v3_md5_kernels;

// The kernels of `build` when this program carries them and the processor runs them, else
// null. One source per processor family implements it; on x86-64 each call asks the
// processor, which costs microseconds in a virtual machine, so the caller keeps the answer.
const md5_kernels* md5_kernels_of(digest_build build);
