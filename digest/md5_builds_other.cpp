// SPDX-License-Identifier: GPL-3.0-or-later
// Which builds of the block compression a processor other than x86-64 runs: the portable one.
#include "digest/md5_builds.h"

const md5_kernels* md5_kernels_of(digest_build build) {
  return build == digest_build::portable ? &portable_md5_kernels : nullptr;
}
