// SPDX-License-Identifier: GPL-3.0-or-later
// Incremental MD5 (RFC 1321) over byte ranges the caller holds in memory.
#pragma once

#include <cstdint>

// One message being digested; a plain record owned by the caller.
// Bytes pending in `pending` are (bits_low >> 3) & 63: there is no separate counter.
struct digest_state {
  std::uint32_t bits_low;   // low word of the message length in bits
  std::uint32_t bits_high;  // high word; the 64-bit count wraps modulo 2^64
  std::uint32_t a;          // RFC 1321's MD buffer, words A to D
  std::uint32_t b;
  std::uint32_t c;
  std::uint32_t d;
  unsigned char pending[64];  // start of a block not yet compressed
};

// Starts a new message. A record spent by digest_finish needs this before reuse.
void digest_begin(digest_state* state);

// Adds `length` bytes at `data` (any alignment) to the message.
// A length of 0 or less is ignored and `data` is not read, so it may be null;
// a caller with more than 2^31 - 1 bytes adds them in pieces.
void digest_add(digest_state* state, const void* data, std::int32_t length);

// Adds each range to its own message exactly as digest_add(first, ...) then
// digest_add(second, ...) would, compressing the two messages' whole blocks side by side.
// The records must be two distinct objects and neither range may lie inside a record;
// the ranges may overlap each other, and each length obeys digest_add's rules.
void digest_add_pair(digest_state* first, const void* first_data, std::int32_t first_length,
                     digest_state* second, const void* second_data, std::int32_t second_length);

// Pads the message and writes its 16-byte digest, A's bytes first.
// The record is spent afterwards, though nothing in it says so.
void digest_finish(digest_state* state, unsigned char digest[16]);

// Compresses the 64 bytes at `block` (any alignment) into A, B, C and D.
// Used by digest_add; it neither counts the bytes nor touches `pending`.
void digest_block(digest_state* state, const unsigned char* block);

// The builds of the block compression that the program carries. Every build gives the same
// records and digests; by default each digest uses the fastest that the processor runs,
// chosen when the first digest long enough to pay for asking the processor comes.
enum class digest_build {
  portable,   // any processor
  x86_64_v3,  // x86-64 processors with AVX2, BMI1 and BMI2 (Haswell, Zen and later)
};

// Makes every later digest use `build`, for tests and benchmarks that compare the builds.
// Returns false and changes nothing when this processor cannot run it.
bool digest_use_build(digest_build build);

// Undoes digest_use_build: later digests go back to the fastest build that runs here.
void digest_use_best_build();
