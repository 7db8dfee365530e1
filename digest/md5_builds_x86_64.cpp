// SPDX-License-Identifier: GPL-3.0-or-later
// Which builds of the block compression an x86-64 processor runs, asked of the processor.
// Compiled for plain x86-64, as it runs before anything newer is known to be there.
#include <cpuid.h>

#include <cstdint>

#include "digest/md5_builds.h"

namespace {

// The state components that the operating system saves across a context switch (XCR0).
std::uint64_t saved_register_state() {
  std::uint32_t low, high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return std::uint64_t{high} << 32 | low;
}

// x86-64-v3 as the x86-64 psABI defines it (v2's features and v3's), and an operating
// system that saves the SSE and AVX registers, which the compiler may use for that level.
bool runs_x86_64_v3() {
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  unsigned eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  constexpr unsigned leaf_1_ecx = bit_SSE3 | bit_SSSE3 | bit_FMA | bit_CMPXCHG16B | bit_SSE4_1 |
                                  bit_SSE4_2 | bit_MOVBE | bit_POPCNT | bit_OSXSAVE | bit_AVX |
                                  bit_F16C;
  if ((ecx & leaf_1_ecx) != leaf_1_ecx) return false;
  constexpr std::uint64_t sse_and_avx_state = 0x6;
  if ((saved_register_state() & sse_and_avx_state) != sse_and_avx_state) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr unsigned leaf_7_ebx = bit_BMI | bit_AVX2 | bit_BMI2;
  if ((ebx & leaf_7_ebx) != leaf_7_ebx) return false;
  // Every x86-64 processor has this leaf: its long-mode bit is there.
  __cpuid(0x80000001, eax, ebx, ecx, edx);
  constexpr unsigned leaf_80000001_ecx = bit_LAHF_LM | bit_LZCNT;
  return (ecx & leaf_80000001_ecx) == leaf_80000001_ecx;
}

}  // namespace

const md5_kernels* md5_kernels_of(digest_build build) {
  switch (build) {
    case digest_build::portable:
      return &portable_md5_kernels;
    case digest_build::x86_64_v3:
      return runs_x86_64_v3() ? &x86_64_v3_md5_kernels : nullptr;
  }
  return nullptr;
}
