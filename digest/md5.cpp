// SPDX-License-Identifier: GPL-3.0-or-later
// MD5 as RFC 1321 defines it, with every whole block compressed where the caller keeps it.
#include "digest/md5.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>

#include "digest/md5_blocks.h"
#include "digest/md5_builds.h"

const md5_kernels portable_md5_kernels = {compress_blocks, compress_block_pairs};

namespace {

// RFC 1321, 3.1: the padding is a single 1 bit followed by zeros.
constexpr unsigned char padding[64] = {0x80};

inline void store_le32(unsigned char* p, std::uint32_t word) {
  p[0] = static_cast<unsigned char>(word);
  p[1] = static_cast<unsigned char>(word >> 8);
  p[2] = static_cast<unsigned char>(word >> 16);
  p[3] = static_cast<unsigned char>(word >> 24);
}

// The build that digests use: the one digest_use_build set, or the fastest that runs here
// once a digest long enough has asked for it; null until then. Atomic, because a digest may
// run on a second thread; every value it holds is a whole, valid choice.
std::atomic<const md5_kernels*> chosen_kernels{nullptr};

// Asking the processor takes a few cpuid instructions, each of which traps to the
// hypervisor in a virtual machine (about 1 us apiece on the machine this was measured on),
// more than the faster build saves on a digest shorter than about 1 MiB. Shorter digests
// run the portable build until a longer one has made the choice, so a run on a small file
// never asks.
constexpr std::size_t blocks_worth_asking = std::size_t{1} << 14;

// The builds in order of preference: the first that runs here is the fastest.
constexpr digest_build preferred_builds[] = {digest_build::x86_64_v3, digest_build::portable};

const md5_kernels& kernels_for(std::size_t blocks) {
  if (const md5_kernels* chosen = chosen_kernels.load(std::memory_order_relaxed)) return *chosen;
  if (blocks < blocks_worth_asking) return portable_md5_kernels;
  const md5_kernels* best = &portable_md5_kernels;
  for (const digest_build build : preferred_builds) {
    if (const md5_kernels* kernels = md5_kernels_of(build)) {
      best = kernels;
      break;
    }
  }
  chosen_kernels.store(best, std::memory_order_relaxed);
  return *best;
}

// A range part-way through being added: the bytes from its first whole block on.
struct rest_of_range {
  const unsigned char* data;
  std::uint32_t length;
};

// digest_add up to its whole blocks: counts the bytes and tops up `pending`, compressing
// it once full. What is left is empty when every byte went into `pending`.
rest_of_range take_leading_bytes(digest_state* state, const void* data, std::int32_t length) {
  if (length <= 0) return {nullptr, 0};
  auto* in = static_cast<const unsigned char*>(data);
  auto remaining = static_cast<std::uint32_t>(length);

  const std::uint32_t offset = (state->bits_low >> 3) & 63;
  const std::uint32_t bits = remaining << 3;
  state->bits_high += remaining >> 29;
  state->bits_low += bits;
  if (state->bits_low < bits) state->bits_high += 1;

  if (offset != 0) {
    const std::uint32_t taken = std::min(remaining, 64 - offset);
    std::memcpy(state->pending + offset, in, taken);
    if (offset + taken < 64) return {nullptr, 0};
    in += taken;
    remaining -= taken;
    digest_block(state, state->pending);
  }
  return {in, remaining};
}

// digest_add after its whole blocks: the bytes past the last one wait in `pending`.
void keep_trailing_bytes(digest_state* state, rest_of_range rest) {
  const std::uint32_t trailing = rest.length % 64;
  if (trailing != 0) std::memcpy(state->pending, rest.data + (rest.length - trailing), trailing);
}

}  // namespace

void digest_begin(digest_state* state) {
  state->bits_low = 0;
  state->bits_high = 0;
  state->a = 0x67452301;
  state->b = 0xefcdab89;
  state->c = 0x98badcfe;
  state->d = 0x10325476;
}

void digest_add(digest_state* state, const void* data, std::int32_t length) {
  const rest_of_range rest = take_leading_bytes(state, data, length);
  // Whole blocks are compressed where the caller keeps them.
  const std::size_t blocks = rest.length / 64;
  if (blocks != 0) kernels_for(blocks).blocks(state, rest.data, blocks);
  keep_trailing_bytes(state, rest);
}

void digest_add_pair(digest_state* first, const void* first_data, std::int32_t first_length,
                     digest_state* second, const void* second_data, std::int32_t second_length) {
  assert(first != second);
  const rest_of_range one = take_leading_bytes(first, first_data, first_length);
  const rest_of_range two = take_leading_bytes(second, second_data, second_length);
  const std::uint32_t blocks_one = one.length / 64;
  const std::uint32_t blocks_two = two.length / 64;
  const std::uint32_t paired = std::min(blocks_one, blocks_two);
  const md5_kernels& kernels = kernels_for(std::size_t{blocks_one} + blocks_two);
  if (paired != 0) kernels.block_pairs(first, one.data, second, two.data, paired);
  // The longer range's further blocks have no partner: one chain alone.
  if (blocks_one > paired) kernels.blocks(first, one.data + paired * 64, blocks_one - paired);
  if (blocks_two > paired) kernels.blocks(second, two.data + paired * 64, blocks_two - paired);
  keep_trailing_bytes(first, one);
  keep_trailing_bytes(second, two);
}

void digest_finish(digest_state* state, unsigned char digest[16]) {
  // The length goes in before the padding changes the count (RFC 1321, 3.2).
  unsigned char length_bytes[8];
  store_le32(length_bytes, state->bits_low);
  store_le32(length_bytes + 4, state->bits_high);

  // Pad to 56 bytes modulo 64: from 1 to 64 bytes of padding.
  const std::uint32_t pending = (state->bits_low >> 3) & 63;
  digest_add(state, padding, static_cast<std::int32_t>(((55 - pending) & 63) + 1));
  digest_add(state, length_bytes, sizeof length_bytes);

  store_le32(digest, state->a);
  store_le32(digest + 4, state->b);
  store_le32(digest + 8, state->c);
  store_le32(digest + 12, state->d);
}

void digest_block(digest_state* state, const unsigned char* block) {
  kernels_for(1).blocks(state, block, 1);
}

bool digest_use_build(digest_build build) {
  const md5_kernels* kernels = md5_kernels_of(build);
  if (kernels == nullptr) return false;
  chosen_kernels.store(kernels, std::memory_order_relaxed);
  return true;
}

void digest_use_best_build() { chosen_kernels.store(nullptr, std::memory_order_relaxed); }
