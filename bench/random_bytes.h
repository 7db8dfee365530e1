// SPDX-License-Identifier: GPL-3.0-or-later
// Random bytes for the benchmarks' inputs: the same for a seed from run to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// `size` bytes (a multiple of 8) of std::mt19937_64 from `seed`.
inline std::vector<unsigned char> random_bytes(std::size_t size, std::uint64_t seed) {
  std::vector<unsigned char> bytes(size);
  std::mt19937_64 generator(seed);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}
