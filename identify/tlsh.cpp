// SPDX-License-Identifier: GPL-3.0-or-later
// TLSH digests as libtlsh 3.4.4 makes them (128 buckets, a one-byte checksum), byte for byte,
// computed in one loop over the bytes with the Pearson hashes' first lookups folded into tables:
// the whole file's digest and its sections' share the hashing of the bytes they have in common.
#include "identify/tlsh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// TLSH's Pearson table: a permutation of the byte values.
constexpr unsigned char pearson[256] = {
    1,   87,  49,  12,  176, 178, 102, 166, 121, 193, 6,   84,  249, 230, 44,  163, 14,  197, 213,
    181, 161, 85,  218, 80,  64,  239, 24,  226, 236, 142, 38,  200, 110, 177, 104, 103, 141, 253,
    255, 50,  77,  101, 81,  18,  45,  96,  31,  222, 25,  107, 190, 70,  86,  237, 240, 34,  72,
    242, 20,  214, 244, 227, 149, 235, 97,  234, 57,  22,  60,  250, 82,  175, 208, 5,   127, 199,
    111, 62,  135, 248, 174, 169, 211, 58,  66,  154, 106, 195, 245, 171, 17,  187, 182, 179, 0,
    243, 132, 56,  148, 75,  128, 133, 158, 100, 130, 126, 91,  13,  153, 246, 216, 219, 119, 68,
    223, 78,  83,  88,  201, 99,  122, 11,  92,  32,  136, 114, 52,  10,  138, 30,  48,  183, 156,
    35,  61,  26,  143, 74,  251, 94,  129, 162, 63,  152, 170, 7,   115, 167, 241, 206, 3,   150,
    55,  59,  151, 220, 90,  53,  23,  131, 125, 173, 15,  238, 79,  95,  89,  16,  105, 137, 225,
    224, 217, 160, 37,  123, 118, 73,  2,   157, 46,  116, 9,   145, 134, 228, 207, 212, 202, 215,
    69,  229, 27,  188, 67,  124, 168, 252, 42,  4,   29,  108, 21,  247, 19,  205, 39,  203, 233,
    40,  186, 147, 198, 192, 155, 33,  164, 191, 98,  204, 165, 180, 117, 76,  140, 36,  210, 172,
    41,  54,  159, 8,   185, 232, 113, 196, 231, 47,  146, 120, 51,  65,  28,  144, 254, 221, 93,
    189, 194, 139, 112, 43,  71,  109, 184, 209};

// The salts of TLSH's hashes of a window: the checksum's, then the six triplets' buckets.
constexpr unsigned char salts[7] = {0, 2, 3, 5, 7, 11, 13};

// salted[s][x] is the first two lookups of a hash with salt salts[s] and first byte x: the
// Pearson hash starts from 0, so its first lookup is the same for every window.
constexpr std::array<std::array<unsigned char, 256>, 7> salted = [] {
  std::array<std::array<unsigned char, 256>, 7> tables{};
  for (int s = 0; s < 7; ++s)
    for (int x = 0; x < 256; ++x) tables[s][x] = pearson[pearson[salts[s]] ^ x];
  return tables;
}();

// The windows that end at `from` to `to` - 1 (from >= 4): each one's six buckets added to
// `counts`, and the checksum steps applied to each of `chains` running checksums. Two tables of
// counts take alternate windows, so that a run of one byte value, whose windows all hit the same
// buckets, does not wait on each count's last store; `counts` is two tables of 256.
template <int chains>
void add_windows(const unsigned char* data, std::size_t from, std::size_t to,
                 std::uint32_t (*counts)[256], unsigned char* first, unsigned char* second) {
  if (from >= to) return;
  // Counted here, where no store can be taken for one into the bytes or the tables.
  std::uint32_t local[2][256] = {};
  const unsigned char* const v = pearson;
  const unsigned char* const t0 = salted[0].data();
  const unsigned char* const t2 = salted[1].data();
  const unsigned char* const t3 = salted[2].data();
  const unsigned char* const t5 = salted[3].data();
  const unsigned char* const t7 = salted[4].data();
  const unsigned char* const t11 = salted[5].data();
  const unsigned char* const t13 = salted[6].data();
  unsigned w1 = data[from - 1], w2 = data[from - 2], w3 = data[from - 3], w4 = data[from - 4];
  unsigned c1 = *first;
  unsigned c2 = chains == 2 ? *second : 0;
  for (std::size_t at = from; at < to; ++at) {
    std::uint32_t* const table = local[at & 1];
    const unsigned w0 = data[at];
    const unsigned pair = v[t0[w0] ^ w1];
    c1 = v[pair ^ c1];
    if constexpr (chains == 2) c2 = v[pair ^ c2];
    ++table[v[v[t2[w0] ^ w1] ^ w2]];
    ++table[v[v[t3[w0] ^ w1] ^ w3]];
    ++table[v[v[t5[w0] ^ w2] ^ w3]];
    ++table[v[v[t7[w0] ^ w2] ^ w4]];
    ++table[v[v[t11[w0] ^ w1] ^ w4]];
    ++table[v[v[t13[w0] ^ w3] ^ w4]];
    w4 = w3;
    w3 = w2;
    w2 = w1;
    w1 = w0;
  }
  for (int t = 0; t < 2; ++t)
    for (int b = 0; b < 256; ++b) counts[t][b] += local[t][b];
  *first = static_cast<unsigned char>(c1);
  if constexpr (chains == 2) *second = static_cast<unsigned char>(c2);
}

// A digest being made: two tables of counts (see add_windows) and the checksum.
struct tlsh_sums {
  std::uint32_t counts[2][256] = {};
  unsigned char checksum = 0;
};

// A byte with its two hexadecimal digits swapped, as libtlsh writes its header.
unsigned char swapped(unsigned value) {
  return static_cast<unsigned char>(((value & 15) << 4) | ((value >> 4) & 15));
}

void append_hex(std::string* out, unsigned value) {
  static const char digits[] = "0123456789ABCDEF";
  out->push_back(digits[(value >> 4) & 15]);
  out->push_back(digits[value & 15]);
}

// The digest of sums over `length` bytes, as libtlsh's final and getHash make it, with "T1"
// before it; empty under 256 bytes or when no more than half the 128 buckets are filled. The
// length is counted in 32 bits, as libtlsh counts it.
std::string digest_of(const tlsh_sums& sums, std::uint32_t length) {
  if (length < tlsh_least_bytes) return {};
  std::uint32_t buckets[128];
  unsigned filled = 0;
  for (int i = 0; i < 128; ++i) {
    buckets[i] = sums.counts[0][i] + sums.counts[1][i];
    filled += buckets[i] != 0;
  }
  if (filled <= 64) return {};
  std::uint32_t sorted[128];
  std::memcpy(sorted, buckets, sizeof sorted);
  std::sort(sorted, sorted + 128);
  const std::uint32_t q1 = sorted[31], q2 = sorted[63], q3 = sorted[95];  // q3 > 0: filled > 64
  // libtlsh's ratios: the product in 32 bits, the quotient in float.
  const unsigned q1_ratio =
      static_cast<unsigned>(static_cast<float>(q1 * 100u) / static_cast<float>(q3)) % 16;
  const unsigned q2_ratio =
      static_cast<unsigned>(static_cast<float>(q2 * 100u) / static_cast<float>(q3)) % 16;
  std::string out = "T1";
  out.reserve(2 + tlsh_digest_digits);
  append_hex(&out, swapped(sums.checksum));
  append_hex(&out, swapped(tlsh_length_byte(length)));
  append_hex(&out, (q1_ratio << 4) | q2_ratio);
  // The code, two bits a bucket, four buckets a byte, its last byte first.
  for (int i = 31; i >= 0; --i) {
    unsigned code = 0;
    for (int j = 0; j < 4; ++j) {
      const std::uint32_t count = buckets[4 * i + j];
      const unsigned level = count > q3 ? 3 : count > q2 ? 2 : count > q1 ? 1 : 0;
      code |= level << (2 * j);
    }
    append_hex(&out, code);
  }
  return out;
}

}  // namespace

// Three ranges of bases; the logarithm in float, as libtlsh takes it, whose rounding decides
// the length bytes at the ranges' edges.
unsigned char tlsh_length_byte(std::uint32_t length) {
  const float log_length = std::log(static_cast<float>(length));
  int value;
  if (length <= 656) {
    value = static_cast<int>(std::floor(log_length / 0.4054651));
  } else if (length <= 3199) {
    value = static_cast<int>(std::floor(log_length / 0.26236426 - 8.72777));
  } else {
    value = static_cast<int>(std::floor(log_length / 0.095310180 - 62.5472));
  }
  return static_cast<unsigned char>(value & 0xff);
}

std::string tlsh_digest(const unsigned char* data, std::size_t length) {
  if (length < tlsh_least_bytes) return {};
  // libtlsh counts the bytes in 32 bits: past each 4 GiB its count starts again at 0, and its
  // window takes its first four bytes anew (it hashes no window there). The same here, so that
  // the digests stay its digests.
  tlsh_sums sums;
  constexpr std::size_t lap = std::size_t{1} << 31 << 1;
  for (std::size_t start = 0; start < length; start += std::min(length - start, lap)) {
    const std::size_t end = start + std::min(length - start, lap);
    add_windows<1>(data, std::min(start + 4, end), end, sums.counts, &sums.checksum, nullptr);
  }
  return digest_of(sums, static_cast<std::uint32_t>(length));
}

void tlsh_digests(const unsigned char* data, std::size_t size, const tlsh_range* ranges,
                  std::size_t count, std::string* whole, std::string* each) {
  // Sections apart and in order, in a file under 4 GiB, as in nearly every file: one pass.
  bool apart = size < (std::size_t{1} << 31 << 1);
  for (std::size_t i = 0; apart && i < count; ++i) {
    apart = ranges[i].length <= size && ranges[i].offset <= size - ranges[i].length &&
            (i == 0 || ranges[i].offset >= ranges[i - 1].offset + ranges[i - 1].length);
  }
  if (!apart) {
    *whole = tlsh_digest(data, size);
    for (std::size_t i = 0; i < count; ++i)
      each[i] = tlsh_digest(data + ranges[i].offset, ranges[i].length);
    return;
  }
  // The whole file's windows are its sections' windows and those that end in the gaps between
  // them and in each section's first four bytes; its checksum runs on through them all.
  tlsh_sums file;
  std::size_t next = 4;  // the end of the file's next window
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = ranges[i].offset;
    const std::size_t end = start + ranges[i].length;
    const std::size_t inside = std::min(start + 4, end);  // the section's first window's end
    add_windows<1>(data, next, inside, file.counts, &file.checksum, nullptr);
    next = std::max(next, inside);
    tlsh_sums section;
    add_windows<2>(data, next, end, section.counts, &section.checksum, &file.checksum);
    next = std::max(next, end);
    for (int t = 0; t < 2; ++t)
      for (int b = 0; b < 256; ++b) file.counts[t][b] += section.counts[t][b];
    each[i] = digest_of(section, static_cast<std::uint32_t>(ranges[i].length));
  }
  add_windows<1>(data, next, size, file.counts, &file.checksum, nullptr);
  *whole = digest_of(file, static_cast<std::uint32_t>(size));
}
