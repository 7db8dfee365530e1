// SPDX-License-Identifier: GPL-3.0-or-later
// ssdeep digests as libfuzzy 2.14's fuzzy_hash_buf makes them, byte for byte, in one loop over
// the bytes in memory: the rolling hash reads the byte leaving its window from the buffer, and
// the piece hashes are six-bit FNV steps computed, not looked up.
#include <algorithm>
#include <cstdint>
#include <string>

#include "identify/identifiers.h"

namespace {

constexpr std::size_t window = 7;           // the rolling hash's bytes
constexpr std::uint32_t least_block = 3;    // the smallest block size
constexpr unsigned block_sizes = 31;        // 3, 6, 12, ... 3 << 30
constexpr unsigned digest_length = 64;      // characters of a block size's digest, at most
constexpr unsigned char hash_start = 0x27;  // FNV's start, 0x28021967, in six bits
constexpr std::uint64_t most_bytes = (std::uint64_t{least_block} << (block_sizes - 1)) * 64;

constexpr char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::uint64_t block_size(unsigned index) { return std::uint64_t{least_block} << index; }

// One FNV step kept to the six bits a digest character takes: (h * 0x01000193 ^ c) mod 64.
unsigned char piece_step(unsigned char h, unsigned char c) {
  return static_cast<unsigned char>(((h * 0x13u) ^ c) & 0x3f);
}

// One block size's digest so far, and the hashes of the piece being read.
struct block_hash {
  char digest[digest_length];
  unsigned length = 0;     // characters of digest that are set
  bool full_tail = false;  // whether digest[63] holds a character past `length`
  unsigned char hash = hash_start;
  unsigned char half_hash = hash_start;  // the piece's for the digest cut to half its length
  char half_tail = 0;                    // the last character of that digest, or none
};

// The digests of the block sizes from `first` to `last` - 1, as libfuzzy keeps them.
struct digest_state {
  std::uint64_t size = 0;  // the input's whole length, known before it is read
  unsigned limit = 1;      // no block size from this index on is hashed: no digest could take it
  unsigned first = 0;
  unsigned last = 1;
  bool need_last_hash = false;  // the largest block size's, for a digest of one character
  unsigned char last_hash = 0;
  block_hash blocks[block_sizes];

  // A piece of the last block size has ended for the first time: the next size starts with
  // the same hashes, as its first piece holds the same bytes so far.
  void fork() {
    const block_hash& from = blocks[last - 1];
    if (last < limit) {
      block_hash& next = blocks[last++];
      next = block_hash{};
      next.hash = from.hash;
      next.half_hash = from.half_hash;
    } else if (last == block_sizes && !need_last_hash) {
      need_last_hash = true;
      last_hash = from.hash;
    }
  }

  // The smallest block size's digest is full: stop it when no digest could take it.
  void reduce() {
    if (last - first < 2) return;
    if (block_size(first) * digest_length >= size) return;     // the first guess would take it
    if (blocks[first + 1].length < digest_length / 2) return;  // the guess's fallback would
    ++first;
  }

  // A piece ends at each block size from `first` whose multiple the rolling hash + 1 is.
  void piece_ends(std::uint32_t thirds) {
    for (unsigned i = first; i < last; ++i) {
      if (thirds & ((std::uint32_t{1} << i) - 1)) break;  // not a multiple of 3 << i
      block_hash& block = blocks[i];
      if (block.length == 0) fork();
      block.digest[block.length] = base64[block.hash];
      block.half_tail = base64[block.half_hash];
      if (block.length < digest_length - 1) {
        ++block.length;
        block.hash = hash_start;
        if (block.length < digest_length / 2) {
          block.half_hash = hash_start;
          block.half_tail = 0;
        }
      } else {
        block.full_tail = true;  // the last character, rewritten by each piece from here on
        reduce();
      }
    }
  }
};

// The rolling hash of the last 7 bytes, in three parts whose sum it is.
struct rolling_hash {
  std::uint32_t sum = 0;       // the window's bytes
  std::uint32_t weighted = 0;  // each byte times 7 less its distance from the window's end
  std::uint32_t shifted = 0;   // the bytes shifted in five bits at a time

  void add(unsigned char c, unsigned char leaving) {
    weighted += window * c - sum;
    sum += c - leaving;
    shifted = (shifted << 5) ^ c;
  }
  // The hash + 1: a piece of block size 3 << i ends where this is a multiple of it (2^32,
  // which wraps to 0, is none).
  std::uint32_t next() const { return sum + weighted + shifted + 1; }
};

// One byte, the general way: every block size's hashes in turn.
void step(digest_state* state, rolling_hash* roll, unsigned char c, unsigned char leaving) {
  roll->add(c, leaving);
  for (unsigned i = state->first; i < state->last; ++i) {
    state->blocks[i].hash = piece_step(state->blocks[i].hash, c);
    state->blocks[i].half_hash = piece_step(state->blocks[i].half_hash, c);
  }
  if (state->need_last_hash) state->last_hash = piece_step(state->last_hash, c);
  const std::uint32_t next = roll->next();
  if (next != 0 && next % 3 == 0) state->piece_ends(next / 3);
}

// Piece hashes four to a word, in sixteen bits each, so that one multiplication steps four.
constexpr std::uint64_t lane_ones = 0x0001000100010001;
constexpr std::uint64_t lane_bits = 0x003f003f003f003f;

std::uint64_t lanes_step(std::uint64_t lanes, std::uint64_t c_in_lanes) {
  return ((lanes * 0x13) ^ c_in_lanes) & lane_bits;  // 63 * 0x13 carries into no next lane
}

// A piece ends, in the registers, for the block size in `lane` of `hash` and `half`: its
// digest neither empty (the next size would start) nor full (the smallest would be dropped).
void end_piece_in_lanes(block_hash* block, std::uint64_t* hash, std::uint64_t* half,
                        unsigned lane) {
  const unsigned shift = 16 * lane;
  const std::uint64_t mask = std::uint64_t{0xffff} << shift;
  block->digest[block->length] = base64[(*hash >> shift) & 0x3f];
  block->half_tail = base64[(*half >> shift) & 0x3f];
  ++block->length;
  *hash = (*hash & ~mask) | (std::uint64_t{hash_start} << shift);
  if (block->length < digest_length / 2) {
    *half = (*half & ~mask) | (std::uint64_t{hash_start} << shift);
    block->half_tail = 0;
  }
}

// Bytes from `at` (at least 7) up to the next end of a piece that starts or fills a block
// size's digest, with the hashes of the first to last block sizes (at most 4 * words of them)
// held in registers; returns where it stopped, with that piece's end handled.
template <unsigned words>
std::size_t read_run(const unsigned char* data, std::size_t at, std::size_t length,
                     digest_state* state, rolling_hash* roll) {
  const unsigned first = state->first;
  const unsigned count = state->last - first;
  block_hash* const blocks = state->blocks + first;
  std::uint64_t hash0 = 0, hash1 = 0, half0 = 0, half1 = 0;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned shift = 16 * (i % 4);
    if (i < 4) {
      hash0 |= std::uint64_t{blocks[i].hash} << shift;
      half0 |= std::uint64_t{blocks[i].half_hash} << shift;
    } else {
      hash1 |= std::uint64_t{blocks[i].hash} << shift;
      half1 |= std::uint64_t{blocks[i].half_hash} << shift;
    }
  }
  // A multiple of 3 << first is a multiple of 1 << first: most bytes are let go on that.
  const std::uint32_t low_bits = (std::uint32_t{1} << first) - 1;
  rolling_hash r = *roll;
  std::uint32_t next = 0;
  bool ended = false;
  while (at < length) {
    const unsigned char c = data[at];
    r.add(c, data[at - window]);
    const std::uint64_t spread = c * lane_ones;
    hash0 = lanes_step(hash0, spread);
    half0 = lanes_step(half0, spread);
    if constexpr (words == 2) {
      hash1 = lanes_step(hash1, spread);
      half1 = lanes_step(half1, spread);
    }
    ++at;
    next = r.next();
    if ((next & low_bits) != 0 || next == 0 || next % 3 != 0) continue;
    // Pieces end at the first `ending` block sizes. Where none starts or fills a digest, as
    // nearly always, they end here; otherwise the general way, out of the registers.
    const std::uint32_t thirds = next / 3;
    unsigned ending = 0;
    bool here = true;
    while (ending < count && (thirds & ((std::uint32_t{1} << (first + ending)) - 1)) == 0) {
      here = blocks[ending].length != 0 && blocks[ending].length < digest_length - 1;
      if (!here) break;
      ++ending;
    }
    if (!here) {
      ended = true;
      break;
    }
    for (unsigned j = 0; j < ending; ++j) {
      if (j < 4) {
        end_piece_in_lanes(&blocks[j], &hash0, &half0, j);
      } else {
        end_piece_in_lanes(&blocks[j], &hash1, &half1, j - 4);
      }
    }
  }
  for (unsigned i = 0; i < count; ++i) {
    const unsigned shift = 16 * (i % 4);
    blocks[i].hash = static_cast<unsigned char>((i < 4 ? hash0 : hash1) >> shift);
    blocks[i].half_hash = static_cast<unsigned char>((i < 4 ? half0 : half1) >> shift);
  }
  *roll = r;
  if (ended) state->piece_ends(next / 3);
  return at;
}

}  // namespace

std::string ssdeep_digest(const unsigned char* data, std::size_t length) {
  if (length > most_bytes) return {};
  digest_state state;
  state.size = length;
  unsigned guess = 0;  // the block size whose digest would be about full
  while (block_size(guess) * digest_length < length) ++guess;
  state.limit = guess >= block_sizes - 2 ? block_sizes : guess + 2;

  rolling_hash roll;
  std::size_t at = 0;
  for (; at < length && at < window; ++at) step(&state, &roll, data[at], 0);
  while (at < length) {
    const unsigned count = state.last - state.first;
    if (state.need_last_hash || count > 8) {
      step(&state, &roll, data[at], data[at - window]);
      ++at;
    } else {
      at = count <= 4 ? read_run<1>(data, at, length, &state, &roll)
                      : read_run<2>(data, at, length, &state, &roll);
    }
  }

  const std::uint32_t rolling = roll.next() - 1;
  unsigned index = state.first;
  while (block_size(index) * digest_length < length) ++index;
  if (index >= state.last) index = state.last - 1;
  while (index > state.first && state.blocks[index].length < digest_length / 2) --index;

  std::string out = std::to_string(block_size(index));
  out.push_back(':');
  const block_hash& block = state.blocks[index];
  out.append(block.digest, block.length);
  if (rolling != 0) {
    out.push_back(base64[block.hash]);
  } else if (block.full_tail) {
    out.push_back(block.digest[block.length]);
  }
  out.push_back(':');
  if (index + 1 < state.last) {
    const block_hash& next = state.blocks[index + 1];
    out.append(next.digest, std::min(next.length, digest_length / 2 - 1));
    if (rolling != 0) {
      out.push_back(base64[next.half_hash]);
    } else if (next.half_tail != 0) {
      out.push_back(next.half_tail);
    }
  } else if (rolling != 0) {
    out.push_back(base64[index == 0 ? block.hash : state.last_hash]);
  }
  return out;
}
