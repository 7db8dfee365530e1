// SPDX-License-Identifier: GPL-3.0-or-later
// MD5's block compression (RFC 1321, 3.4), included by each build of the digest: the portable
// one and those compiled for newer processors, which md5.cpp chooses among at run time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "digest/md5.h"

// Each build compiles these with its own instruction set, so they must not be shared
// between builds: internal linkage keeps every build's copy its own, where inline functions
// of external linkage would let the linker keep one copy, perhaps one the processor lacks.
namespace {

constexpr bool little_endian_host = std::endian::native == std::endian::little;

// A plain load on a little-endian host; memcpy keeps it legal at any alignment.
inline std::uint32_t load_le32(const unsigned char* p) {
  if constexpr (little_endian_host) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  } else {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  }
}

// RFC 1321, 3.4, one step per function. Each step adds the message word and the
// constant first and brings in b last: MD5 is one long dependency chain through b,
// so the later b is needed, the more of the step overlaps with the previous one.

// F(b, c, d) = (b & c) | (~b & d), written with one operation fewer.
inline std::uint32_t step_f(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                            std::uint32_t x, std::uint32_t t, int s) {
  a += x + t;
  a += d ^ (b & (c ^ d));
  return std::rotl(a, s) + b;
}

// G(b, c, d) = (b & d) | (c & ~d). The two terms share no bits, so they can be added
// one at a time, and the one without b goes first.
inline std::uint32_t step_g(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                            std::uint32_t x, std::uint32_t t, int s) {
  a += x + t;
  a += c & ~d;
  a += b & d;
  return std::rotl(a, s) + b;
}

// H(b, c, d) = b ^ c ^ d.
inline std::uint32_t step_h(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                            std::uint32_t x, std::uint32_t t, int s) {
  a += x + t;
  a += (c ^ d) ^ b;
  return std::rotl(a, s) + b;
}

// I(b, c, d) = c ^ (b | ~d).
inline std::uint32_t step_i(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                            std::uint32_t x, std::uint32_t t, int s) {
  a += x + t;
  a += c ^ (b | ~d);
  return std::rotl(a, s) + b;
}

// The same four steps for two messages at once, operation by operation: each operation of
// the first chain is followed by the same one of the second. The compiler keeps that
// order, and the core then finds work of the other chain beside every operation that
// waits; with whole steps side by side the portable build ran about 2% slower.
inline void pair_step_f(std::uint32_t& a1, std::uint32_t b1, std::uint32_t c1, std::uint32_t d1,
                        std::uint32_t x1, std::uint32_t& a2, std::uint32_t b2, std::uint32_t c2,
                        std::uint32_t d2, std::uint32_t x2, std::uint32_t t, int s) {
  std::uint32_t sum1 = a1 + x1 + t, sum2 = a2 + x2 + t;
  std::uint32_t f1 = c1 ^ d1, f2 = c2 ^ d2;
  f1 &= b1, f2 &= b2;
  f1 ^= d1, f2 ^= d2;
  sum1 += f1, sum2 += f2;
  a1 = std::rotl(sum1, s) + b1, a2 = std::rotl(sum2, s) + b2;
}

inline void pair_step_g(std::uint32_t& a1, std::uint32_t b1, std::uint32_t c1, std::uint32_t d1,
                        std::uint32_t x1, std::uint32_t& a2, std::uint32_t b2, std::uint32_t c2,
                        std::uint32_t d2, std::uint32_t x2, std::uint32_t t, int s) {
  std::uint32_t sum1 = a1 + x1 + t, sum2 = a2 + x2 + t;
  sum1 += c1 & ~d1, sum2 += c2 & ~d2;
  sum1 += b1 & d1, sum2 += b2 & d2;
  a1 = std::rotl(sum1, s) + b1, a2 = std::rotl(sum2, s) + b2;
}

inline void pair_step_h(std::uint32_t& a1, std::uint32_t b1, std::uint32_t c1, std::uint32_t d1,
                        std::uint32_t x1, std::uint32_t& a2, std::uint32_t b2, std::uint32_t c2,
                        std::uint32_t d2, std::uint32_t x2, std::uint32_t t, int s) {
  std::uint32_t sum1 = a1 + x1 + t, sum2 = a2 + x2 + t;
  const std::uint32_t h1 = c1 ^ d1, h2 = c2 ^ d2;
  sum1 += h1 ^ b1, sum2 += h2 ^ b2;
  a1 = std::rotl(sum1, s) + b1, a2 = std::rotl(sum2, s) + b2;
}

inline void pair_step_i(std::uint32_t& a1, std::uint32_t b1, std::uint32_t c1, std::uint32_t d1,
                        std::uint32_t x1, std::uint32_t& a2, std::uint32_t b2, std::uint32_t c2,
                        std::uint32_t d2, std::uint32_t x2, std::uint32_t t, int s) {
  std::uint32_t sum1 = a1 + x1 + t, sum2 = a2 + x2 + t;
  const std::uint32_t i1 = b1 | ~d1, i2 = b2 | ~d2;
  sum1 += c1 ^ i1, sum2 += c2 ^ i2;
  a1 = std::rotl(sum1, s) + b1, a2 = std::rotl(sum2, s) + b2;
}

// The 64 steps of RFC 1321, 3.4, over `count` consecutive blocks. A, B, C and D stay in
// locals from block to block instead of going through the record after each one.
inline void compress_blocks(digest_state* state, const unsigned char* block, std::size_t count) {
  std::uint32_t a = state->a;
  std::uint32_t b = state->b;
  std::uint32_t c = state->c;
  std::uint32_t d = state->d;
  for (; count != 0; --count, block += 64) {
    // A big-endian host assembles the sixteen words once; a little-endian one loads
    // each word straight from the block wherever a step needs it.
    std::uint32_t assembled[16];
    if constexpr (!little_endian_host) {
      for (int j = 0; j < 16; ++j) assembled[j] = load_le32(block + 4 * j);
    }
    const auto x = [&](int j) -> std::uint32_t {
      if constexpr (little_endian_host) return load_le32(block + 4 * j);
      return assembled[j];
    };

    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // Round 1.
    a = step_f(a, b, c, d, x(0), 0xd76aa478, 7);
    d = step_f(d, a, b, c, x(1), 0xe8c7b756, 12);
    c = step_f(c, d, a, b, x(2), 0x242070db, 17);
    b = step_f(b, c, d, a, x(3), 0xc1bdceee, 22);
    a = step_f(a, b, c, d, x(4), 0xf57c0faf, 7);
    d = step_f(d, a, b, c, x(5), 0x4787c62a, 12);
    c = step_f(c, d, a, b, x(6), 0xa8304613, 17);
    b = step_f(b, c, d, a, x(7), 0xfd469501, 22);
    a = step_f(a, b, c, d, x(8), 0x698098d8, 7);
    d = step_f(d, a, b, c, x(9), 0x8b44f7af, 12);
    c = step_f(c, d, a, b, x(10), 0xffff5bb1, 17);
    b = step_f(b, c, d, a, x(11), 0x895cd7be, 22);
    a = step_f(a, b, c, d, x(12), 0x6b901122, 7);
    d = step_f(d, a, b, c, x(13), 0xfd987193, 12);
    c = step_f(c, d, a, b, x(14), 0xa679438e, 17);
    b = step_f(b, c, d, a, x(15), 0x49b40821, 22);

    // Round 2.
    a = step_g(a, b, c, d, x(1), 0xf61e2562, 5);
    d = step_g(d, a, b, c, x(6), 0xc040b340, 9);
    c = step_g(c, d, a, b, x(11), 0x265e5a51, 14);
    b = step_g(b, c, d, a, x(0), 0xe9b6c7aa, 20);
    a = step_g(a, b, c, d, x(5), 0xd62f105d, 5);
    d = step_g(d, a, b, c, x(10), 0x02441453, 9);
    c = step_g(c, d, a, b, x(15), 0xd8a1e681, 14);
    b = step_g(b, c, d, a, x(4), 0xe7d3fbc8, 20);
    a = step_g(a, b, c, d, x(9), 0x21e1cde6, 5);
    d = step_g(d, a, b, c, x(14), 0xc33707d6, 9);
    c = step_g(c, d, a, b, x(3), 0xf4d50d87, 14);
    b = step_g(b, c, d, a, x(8), 0x455a14ed, 20);
    a = step_g(a, b, c, d, x(13), 0xa9e3e905, 5);
    d = step_g(d, a, b, c, x(2), 0xfcefa3f8, 9);
    c = step_g(c, d, a, b, x(7), 0x676f02d9, 14);
    b = step_g(b, c, d, a, x(12), 0x8d2a4c8a, 20);

    // Round 3.
    a = step_h(a, b, c, d, x(5), 0xfffa3942, 4);
    d = step_h(d, a, b, c, x(8), 0x8771f681, 11);
    c = step_h(c, d, a, b, x(11), 0x6d9d6122, 16);
    b = step_h(b, c, d, a, x(14), 0xfde5380c, 23);
    a = step_h(a, b, c, d, x(1), 0xa4beea44, 4);
    d = step_h(d, a, b, c, x(4), 0x4bdecfa9, 11);
    c = step_h(c, d, a, b, x(7), 0xf6bb4b60, 16);
    b = step_h(b, c, d, a, x(10), 0xbebfbc70, 23);
    a = step_h(a, b, c, d, x(13), 0x289b7ec6, 4);
    d = step_h(d, a, b, c, x(0), 0xeaa127fa, 11);
    c = step_h(c, d, a, b, x(3), 0xd4ef3085, 16);
    b = step_h(b, c, d, a, x(6), 0x04881d05, 23);
    a = step_h(a, b, c, d, x(9), 0xd9d4d039, 4);
    d = step_h(d, a, b, c, x(12), 0xe6db99e5, 11);
    c = step_h(c, d, a, b, x(15), 0x1fa27cf8, 16);
    b = step_h(b, c, d, a, x(2), 0xc4ac5665, 23);

    // Round 4.
    a = step_i(a, b, c, d, x(0), 0xf4292244, 6);
    d = step_i(d, a, b, c, x(7), 0x432aff97, 10);
    c = step_i(c, d, a, b, x(14), 0xab9423a7, 15);
    b = step_i(b, c, d, a, x(5), 0xfc93a039, 21);
    a = step_i(a, b, c, d, x(12), 0x655b59c3, 6);
    d = step_i(d, a, b, c, x(3), 0x8f0ccc92, 10);
    c = step_i(c, d, a, b, x(10), 0xffeff47d, 15);
    b = step_i(b, c, d, a, x(1), 0x85845dd1, 21);
    a = step_i(a, b, c, d, x(8), 0x6fa87e4f, 6);
    d = step_i(d, a, b, c, x(15), 0xfe2ce6e0, 10);
    c = step_i(c, d, a, b, x(6), 0xa3014314, 15);
    b = step_i(b, c, d, a, x(13), 0x4e0811a1, 21);
    a = step_i(a, b, c, d, x(4), 0xf7537e82, 6);
    d = step_i(d, a, b, c, x(11), 0xbd3af235, 10);
    c = step_i(c, d, a, b, x(2), 0x2ad7d2bb, 15);
    b = step_i(b, c, d, a, x(9), 0xeb86d391, 21);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state->a = a;
  state->b = b;
  state->c = c;
  state->d = d;
}

// compress_blocks for two messages at once: block i of each goes through the 64 steps
// together, the two chains' operations interleaved one by one. Two independent chains
// give the core work to overlap where one would leave it waiting.
inline void compress_block_pairs(digest_state* first, const unsigned char* first_block,
                                 digest_state* second, const unsigned char* second_block,
                                 std::size_t count) {
  std::uint32_t a1 = first->a;
  std::uint32_t b1 = first->b;
  std::uint32_t c1 = first->c;
  std::uint32_t d1 = first->d;
  std::uint32_t a2 = second->a;
  std::uint32_t b2 = second->b;
  std::uint32_t c2 = second->c;
  std::uint32_t d2 = second->d;
  for (; count != 0; --count, first_block += 64, second_block += 64) {
    // As in compress_blocks: assembled words on a big-endian host, loads in place otherwise.
    std::uint32_t assembled1[16];
    std::uint32_t assembled2[16];
    if constexpr (!little_endian_host) {
      for (int j = 0; j < 16; ++j) {
        assembled1[j] = load_le32(first_block + 4 * j);
        assembled2[j] = load_le32(second_block + 4 * j);
      }
    }
    const auto x1 = [&](int j) -> std::uint32_t {
      if constexpr (little_endian_host) return load_le32(first_block + 4 * j);
      return assembled1[j];
    };
    const auto x2 = [&](int j) -> std::uint32_t {
      if constexpr (little_endian_host) return load_le32(second_block + 4 * j);
      return assembled2[j];
    };

    const std::uint32_t a10 = a1, b10 = b1, c10 = c1, d10 = d1;
    const std::uint32_t a20 = a2, b20 = b2, c20 = c2, d20 = d2;

    // Round 1.
    pair_step_f(a1, b1, c1, d1, x1(0), a2, b2, c2, d2, x2(0), 0xd76aa478, 7);
    pair_step_f(d1, a1, b1, c1, x1(1), d2, a2, b2, c2, x2(1), 0xe8c7b756, 12);
    pair_step_f(c1, d1, a1, b1, x1(2), c2, d2, a2, b2, x2(2), 0x242070db, 17);
    pair_step_f(b1, c1, d1, a1, x1(3), b2, c2, d2, a2, x2(3), 0xc1bdceee, 22);
    pair_step_f(a1, b1, c1, d1, x1(4), a2, b2, c2, d2, x2(4), 0xf57c0faf, 7);
    pair_step_f(d1, a1, b1, c1, x1(5), d2, a2, b2, c2, x2(5), 0x4787c62a, 12);
    pair_step_f(c1, d1, a1, b1, x1(6), c2, d2, a2, b2, x2(6), 0xa8304613, 17);
    pair_step_f(b1, c1, d1, a1, x1(7), b2, c2, d2, a2, x2(7), 0xfd469501, 22);
    pair_step_f(a1, b1, c1, d1, x1(8), a2, b2, c2, d2, x2(8), 0x698098d8, 7);
    pair_step_f(d1, a1, b1, c1, x1(9), d2, a2, b2, c2, x2(9), 0x8b44f7af, 12);
    pair_step_f(c1, d1, a1, b1, x1(10), c2, d2, a2, b2, x2(10), 0xffff5bb1, 17);
    pair_step_f(b1, c1, d1, a1, x1(11), b2, c2, d2, a2, x2(11), 0x895cd7be, 22);
    pair_step_f(a1, b1, c1, d1, x1(12), a2, b2, c2, d2, x2(12), 0x6b901122, 7);
    pair_step_f(d1, a1, b1, c1, x1(13), d2, a2, b2, c2, x2(13), 0xfd987193, 12);
    pair_step_f(c1, d1, a1, b1, x1(14), c2, d2, a2, b2, x2(14), 0xa679438e, 17);
    pair_step_f(b1, c1, d1, a1, x1(15), b2, c2, d2, a2, x2(15), 0x49b40821, 22);

    // Round 2.
    pair_step_g(a1, b1, c1, d1, x1(1), a2, b2, c2, d2, x2(1), 0xf61e2562, 5);
    pair_step_g(d1, a1, b1, c1, x1(6), d2, a2, b2, c2, x2(6), 0xc040b340, 9);
    pair_step_g(c1, d1, a1, b1, x1(11), c2, d2, a2, b2, x2(11), 0x265e5a51, 14);
    pair_step_g(b1, c1, d1, a1, x1(0), b2, c2, d2, a2, x2(0), 0xe9b6c7aa, 20);
    pair_step_g(a1, b1, c1, d1, x1(5), a2, b2, c2, d2, x2(5), 0xd62f105d, 5);
    pair_step_g(d1, a1, b1, c1, x1(10), d2, a2, b2, c2, x2(10), 0x02441453, 9);
    pair_step_g(c1, d1, a1, b1, x1(15), c2, d2, a2, b2, x2(15), 0xd8a1e681, 14);
    pair_step_g(b1, c1, d1, a1, x1(4), b2, c2, d2, a2, x2(4), 0xe7d3fbc8, 20);
    pair_step_g(a1, b1, c1, d1, x1(9), a2, b2, c2, d2, x2(9), 0x21e1cde6, 5);
    pair_step_g(d1, a1, b1, c1, x1(14), d2, a2, b2, c2, x2(14), 0xc33707d6, 9);
    pair_step_g(c1, d1, a1, b1, x1(3), c2, d2, a2, b2, x2(3), 0xf4d50d87, 14);
    pair_step_g(b1, c1, d1, a1, x1(8), b2, c2, d2, a2, x2(8), 0x455a14ed, 20);
    pair_step_g(a1, b1, c1, d1, x1(13), a2, b2, c2, d2, x2(13), 0xa9e3e905, 5);
    pair_step_g(d1, a1, b1, c1, x1(2), d2, a2, b2, c2, x2(2), 0xfcefa3f8, 9);
    pair_step_g(c1, d1, a1, b1, x1(7), c2, d2, a2, b2, x2(7), 0x676f02d9, 14);
    pair_step_g(b1, c1, d1, a1, x1(12), b2, c2, d2, a2, x2(12), 0x8d2a4c8a, 20);

    // Round 3.
    pair_step_h(a1, b1, c1, d1, x1(5), a2, b2, c2, d2, x2(5), 0xfffa3942, 4);
    pair_step_h(d1, a1, b1, c1, x1(8), d2, a2, b2, c2, x2(8), 0x8771f681, 11);
    pair_step_h(c1, d1, a1, b1, x1(11), c2, d2, a2, b2, x2(11), 0x6d9d6122, 16);
    pair_step_h(b1, c1, d1, a1, x1(14), b2, c2, d2, a2, x2(14), 0xfde5380c, 23);
    pair_step_h(a1, b1, c1, d1, x1(1), a2, b2, c2, d2, x2(1), 0xa4beea44, 4);
    pair_step_h(d1, a1, b1, c1, x1(4), d2, a2, b2, c2, x2(4), 0x4bdecfa9, 11);
    pair_step_h(c1, d1, a1, b1, x1(7), c2, d2, a2, b2, x2(7), 0xf6bb4b60, 16);
    pair_step_h(b1, c1, d1, a1, x1(10), b2, c2, d2, a2, x2(10), 0xbebfbc70, 23);
    pair_step_h(a1, b1, c1, d1, x1(13), a2, b2, c2, d2, x2(13), 0x289b7ec6, 4);
    pair_step_h(d1, a1, b1, c1, x1(0), d2, a2, b2, c2, x2(0), 0xeaa127fa, 11);
    pair_step_h(c1, d1, a1, b1, x1(3), c2, d2, a2, b2, x2(3), 0xd4ef3085, 16);
    pair_step_h(b1, c1, d1, a1, x1(6), b2, c2, d2, a2, x2(6), 0x04881d05, 23);
    pair_step_h(a1, b1, c1, d1, x1(9), a2, b2, c2, d2, x2(9), 0xd9d4d039, 4);
    pair_step_h(d1, a1, b1, c1, x1(12), d2, a2, b2, c2, x2(12), 0xe6db99e5, 11);
    pair_step_h(c1, d1, a1, b1, x1(15), c2, d2, a2, b2, x2(15), 0x1fa27cf8, 16);
    pair_step_h(b1, c1, d1, a1, x1(2), b2, c2, d2, a2, x2(2), 0xc4ac5665, 23);

    // Round 4.
    pair_step_i(a1, b1, c1, d1, x1(0), a2, b2, c2, d2, x2(0), 0xf4292244, 6);
    pair_step_i(d1, a1, b1, c1, x1(7), d2, a2, b2, c2, x2(7), 0x432aff97, 10);
    pair_step_i(c1, d1, a1, b1, x1(14), c2, d2, a2, b2, x2(14), 0xab9423a7, 15);
    pair_step_i(b1, c1, d1, a1, x1(5), b2, c2, d2, a2, x2(5), 0xfc93a039, 21);
    pair_step_i(a1, b1, c1, d1, x1(12), a2, b2, c2, d2, x2(12), 0x655b59c3, 6);
    pair_step_i(d1, a1, b1, c1, x1(3), d2, a2, b2, c2, x2(3), 0x8f0ccc92, 10);
    pair_step_i(c1, d1, a1, b1, x1(10), c2, d2, a2, b2, x2(10), 0xffeff47d, 15);
    pair_step_i(b1, c1, d1, a1, x1(1), b2, c2, d2, a2, x2(1), 0x85845dd1, 21);
    pair_step_i(a1, b1, c1, d1, x1(8), a2, b2, c2, d2, x2(8), 0x6fa87e4f, 6);
    pair_step_i(d1, a1, b1, c1, x1(15), d2, a2, b2, c2, x2(15), 0xfe2ce6e0, 10);
    pair_step_i(c1, d1, a1, b1, x1(6), c2, d2, a2, b2, x2(6), 0xa3014314, 15);
    pair_step_i(b1, c1, d1, a1, x1(13), b2, c2, d2, a2, x2(13), 0x4e0811a1, 21);
    pair_step_i(a1, b1, c1, d1, x1(4), a2, b2, c2, d2, x2(4), 0xf7537e82, 6);
    pair_step_i(d1, a1, b1, c1, x1(11), d2, a2, b2, c2, x2(11), 0xbd3af235, 10);
    pair_step_i(c1, d1, a1, b1, x1(2), c2, d2, a2, b2, x2(2), 0x2ad7d2bb, 15);
    pair_step_i(b1, c1, d1, a1, x1(9), b2, c2, d2, a2, x2(9), 0xeb86d391, 21);

    a1 += a10;
    b1 += b10;
    c1 += c10;
    d1 += d10;
    a2 += a20;
    b2 += b20;
    c2 += c20;
    d2 += d20;
  }
  first->a = a1;
  first->b = b1;
  first->c = c1;
  first->d = d1;
  second->a = a2;
  second->b = b2;
  second->c = c2;
  second->d = d2;
}

}  // namespace
