// SPDX-License-Identifier: GPL-3.0-or-later
// RFC 1321's functions written as the RFC states them, to weigh against digest_block.
#include "bench/md5_textbook.h"

#include <bit>
#include <cstring>

namespace {

// Runs MD5's compression over whole 64-byte blocks in its plain form, as a yardstick for faster
// ones. textbook_md5_blocks takes a copy of the state through 64 STEPs, 16 each with F, G, H and
// I, and adds the result to the state. X fetches message words through load, whose memcpy accepts
// any alignment and keeps the machine's byte order, which is MD5's on a little-endian processor.
inline std::uint32_t load(const unsigned char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// A macro because `f` is itself a macro's name. The sums wrap modulo 2^32, as MD5 needs, so the
// variables must be unsigned 32-bit.
#define STEP(f, a, b, c, d, x, t, s) a = b + std::rotl(a + f(b, c, d) + (x) + (t), s)
// Picks bits: y where x is 1, z where x is 0. With x = 0xf0, y = 0xaa and z = 0x55 it gives 0xa5.
#define F(x, y, z) (((x) & (y)) | (~(x) & (z)))
// The same choice with z as the selector: x where z is 1, y where it is 0.
#define G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
// Relies on a variable named `block` where it is used; X(15) reads bytes 60 to 63.
#define X(j) load(block + 4 * (j))

}  // namespace

// Updates abcd in place, so a message can be fed in several calls. The caller does any padding; a
// count of 0 changes nothing.
void textbook_md5_blocks(std::uint32_t abcd[4], const unsigned char* block, std::size_t count) {
  for (; count != 0; --count, block += 64) {
    std::uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    // Each step overwrites one variable, which the next reads as its `b`, so the steps cannot be
    // reordered. The roles shift by one place and return after four steps.
    STEP(F, a, b, c, d, X(0), 0xd76aa478, 7);
    STEP(F, d, a, b, c, X(1), 0xe8c7b756, 12);
    STEP(F, c, d, a, b, X(2), 0x242070db, 17);
    STEP(F, b, c, d, a, X(3), 0xc1bdceee, 22);
    STEP(F, a, b, c, d, X(4), 0xf57c0faf, 7);
    STEP(F, d, a, b, c, X(5), 0x4787c62a, 12);
    STEP(F, c, d, a, b, X(6), 0xa8304613, 17);
    STEP(F, b, c, d, a, X(7), 0xfd469501, 22);
    STEP(F, a, b, c, d, X(8), 0x698098d8, 7);
    STEP(F, d, a, b, c, X(9), 0x8b44f7af, 12);
    STEP(F, c, d, a, b, X(10), 0xffff5bb1, 17);
    STEP(F, b, c, d, a, X(11), 0x895cd7be, 22);
    STEP(F, a, b, c, d, X(12), 0x6b901122, 7);
    STEP(F, d, a, b, c, X(13), 0xfd987193, 12);
    STEP(F, c, d, a, b, X(14), 0xa679438e, 17);
    STEP(F, b, c, d, a, X(15), 0x49b40821, 22);
    // Step i of this round, from 0, takes word (5i + 1) mod 16: 1, 6, 11, 0.
    STEP(G, a, b, c, d, X(1), 0xf61e2562, 5);
    STEP(G, d, a, b, c, X(6), 0xc040b340, 9);
    STEP(G, c, d, a, b, X(11), 0x265e5a51, 14);
    STEP(G, b, c, d, a, X(0), 0xe9b6c7aa, 20);
    STEP(G, a, b, c, d, X(5), 0xd62f105d, 5);
    STEP(G, d, a, b, c, X(10), 0x02441453, 9);
    STEP(G, c, d, a, b, X(15), 0xd8a1e681, 14);
    STEP(G, b, c, d, a, X(4), 0xe7d3fbc8, 20);
    STEP(G, a, b, c, d, X(9), 0x21e1cde6, 5);
    STEP(G, d, a, b, c, X(14), 0xc33707d6, 9);
    STEP(G, c, d, a, b, X(3), 0xf4d50d87, 14);
    STEP(G, b, c, d, a, X(8), 0x455a14ed, 20);
    STEP(G, a, b, c, d, X(13), 0xa9e3e905, 5);
    STEP(G, d, a, b, c, X(2), 0xfcefa3f8, 9);
    STEP(G, c, d, a, b, X(7), 0x676f02d9, 14);
    STEP(G, b, c, d, a, X(12), 0x8d2a4c8a, 20);
    // Here the word is (3i + 5) mod 16: 5, 8, 11, 14, 1.
    STEP(H, a, b, c, d, X(5), 0xfffa3942, 4);
    STEP(H, d, a, b, c, X(8), 0x8771f681, 11);
    STEP(H, c, d, a, b, X(11), 0x6d9d6122, 16);
    STEP(H, b, c, d, a, X(14), 0xfde5380c, 23);
    STEP(H, a, b, c, d, X(1), 0xa4beea44, 4);
    STEP(H, d, a, b, c, X(4), 0x4bdecfa9, 11);
    STEP(H, c, d, a, b, X(7), 0xf6bb4b60, 16);
    STEP(H, b, c, d, a, X(10), 0xbebfbc70, 23);
    STEP(H, a, b, c, d, X(13), 0x289b7ec6, 4);
    STEP(H, d, a, b, c, X(0), 0xeaa127fa, 11);
    STEP(H, c, d, a, b, X(3), 0xd4ef3085, 16);
    STEP(H, b, c, d, a, X(6), 0x04881d05, 23);
    STEP(H, a, b, c, d, X(9), 0xd9d4d039, 4);
    STEP(H, d, a, b, c, X(12), 0xe6db99e5, 11);
    STEP(H, c, d, a, b, X(15), 0x1fa27cf8, 16);
    STEP(H, b, c, d, a, X(2), 0xc4ac5665, 23);
    // Here it is 7i mod 16: 0, 7, 14, 5.
    STEP(I, a, b, c, d, X(0), 0xf4292244, 6);
    STEP(I, d, a, b, c, X(7), 0x432aff97, 10);
    STEP(I, c, d, a, b, X(14), 0xab9423a7, 15);
    STEP(I, b, c, d, a, X(5), 0xfc93a039, 21);
    STEP(I, a, b, c, d, X(12), 0x655b59c3, 6);
    STEP(I, d, a, b, c, X(3), 0x8f0ccc92, 10);
    STEP(I, c, d, a, b, X(10), 0xffeff47d, 15);
    STEP(I, b, c, d, a, X(1), 0x85845dd1, 21);
    STEP(I, a, b, c, d, X(8), 0x6fa87e4f, 6);
    STEP(I, d, a, b, c, X(15), 0xfe2ce6e0, 10);
    STEP(I, c, d, a, b, X(6), 0xa3014314, 15);
    STEP(I, b, c, d, a, X(13), 0x4e0811a1, 21);
    STEP(I, a, b, c, d, X(4), 0xf7537e82, 6);
    STEP(I, d, a, b, c, X(11), 0xbd3af235, 10);
    STEP(I, c, d, a, b, X(2), 0x2ad7d2bb, 15);
    STEP(I, b, c, d, a, X(9), 0xeb86d391, 21);
    // abcd still holds the state from before this block; adding it chains the blocks together.
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
  }
}
