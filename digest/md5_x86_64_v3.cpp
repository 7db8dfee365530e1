// SPDX-License-Identifier: GPL-3.0-or-later
// MD5's block compression for x86-64-v3 processors: the build compiles this file alone with
// -march=x86-64-v3, whose rotate (rorx) and and-not (andn) leave fewer moves in each step.
// Only md5_kernels_of hands it out, and only where the processor has every feature it needs.
#include "digest/md5_blocks.h"
#include "digest/md5_builds.h"

const md5_kernels x86_64_v3_md5_kernels = {compress_blocks, compress_block_pairs};
