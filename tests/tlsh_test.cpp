// SPDX-License-Identifier: GPL-3.0-or-later
// The TLSH digests against libtlsh 3.4.4 itself, fed the same bytes: at the lengths where the
// digest starts and where its length byte changes, on bytes of too little variety for a digest
// and of just enough, on large inputs, and a file's with its sections' in one pass.
#include "identify/tlsh.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <tlsh.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "identify/identifiers.h"
#include "tests/support/pe_writer.h"

// libtlsh's own length byte, which its library exports though its header does not declare it.
unsigned char l_capturing(unsigned int len);

namespace {

using bytes = std::vector<unsigned char>;

// libtlsh's digest, with "T1" before it, fed in pieces of `piece` bytes; empty where it gives
// none.
std::string libtlsh_digest(const unsigned char* data, std::size_t length,
                           std::size_t piece = std::size_t{1} << 30) {
  Tlsh tlsh;
  for (std::size_t at = 0; at < length; at += std::min(piece, length - at))
    tlsh.update(data + at, static_cast<unsigned>(std::min(piece, length - at)));
  tlsh.final();
  char buffer[TLSH_STRING_BUFFER_LEN];
  const char* body = tlsh.getHash(buffer, sizeof buffer);
  if (body == nullptr || std::strlen(body) != TLSH_STRING_LEN) return {};
  return std::string("T1") + body;
}

TEST(Tlsh, LibtlshsDigestAtTheEdgeLengthsAndVarieties) {
  const std::size_t lengths[] = {
      0,    4,    5,    255,  256,  257,  300,  511,   512,   513,   656,    657,
      1023, 1024, 3199, 3200, 4095, 4096, 4097, 65535, 65536, 65537, 100003, std::size_t{1} << 20};
  // From one value (never a digest) through the few that fill about half the 128 buckets (a
  // digest or none, by the seed) to every value.
  const unsigned varieties[] = {1, 2, 3, 4, 5, 8, 256};
  unsigned digests = 0, none = 0;
  for (const std::size_t length : lengths) {
    for (const unsigned variety : varieties) {
      for (unsigned seed = 0; seed < 4; ++seed) {
        const bytes data =
            fixture::drawn_bytes(length, variety, seed * 131 + variety, 1 + seed * seed * 7);
        const std::string expected = libtlsh_digest(data.data(), data.size());
        ASSERT_EQ(tlsh_digest(data.data(), data.size()), expected)
            << length << " bytes of " << variety << " values, seed " << seed;
        ++(expected.empty() ? none : digests);
      }
    }
  }
  // Both outcomes were met often, so the thresholds were tried from both sides.
  EXPECT_GT(digests, 100u);
  EXPECT_GT(none, 100u);
}

TEST(Tlsh, LibtlshsDigestOfLargeInputs) {
  // 64 MiB of every value, and of zeros with a byte here and there, as a padded image has.
  bytes varied = fixture::drawn_bytes(std::size_t{64} << 20, 256, 7);
  EXPECT_EQ(tlsh_digest(varied.data(), varied.size()),
            libtlsh_digest(varied.data(), varied.size(), 1000003));
  bytes sparse(std::size_t{16} << 20, 0);
  for (std::size_t i = 0; i < sparse.size(); i += 4099) sparse[i] = static_cast<unsigned char>(i);
  const std::string digest = tlsh_digest(sparse.data(), sparse.size());
  EXPECT_FALSE(digest.empty());
  EXPECT_EQ(digest, libtlsh_digest(sparse.data(), sparse.size()));
}

TEST(Tlsh, LengthByteIsLibtlshsAtEveryChange) {
  // Every length up to 1 MiB, then on each side of every change of the byte up to 4 GiB.
  for (std::uint32_t length = 1; length <= (1u << 20); ++length)
    ASSERT_EQ(tlsh_length_byte(length), l_capturing(length)) << length;
  std::uint32_t low = 1u << 20;
  unsigned changes = 0;
  while (low < UINT32_MAX) {
    // The first length past `low` whose byte differs from low's.
    std::uint64_t lo = low, hi = UINT32_MAX;
    if (tlsh_length_byte(static_cast<std::uint32_t>(hi)) == tlsh_length_byte(low)) break;
    while (hi - lo > 1) {
      const std::uint64_t mid = (lo + hi) / 2;
      (tlsh_length_byte(static_cast<std::uint32_t>(mid)) == tlsh_length_byte(low) ? lo : hi) = mid;
    }
    for (std::uint64_t length = hi - 2; length <= std::min<std::uint64_t>(hi + 2, UINT32_MAX);
         ++length) {
      const auto at = static_cast<std::uint32_t>(length);
      ASSERT_EQ(tlsh_length_byte(at), l_capturing(at)) << at;
    }
    ++changes;
    low = static_cast<std::uint32_t>(hi);
  }
  EXPECT_GT(changes, 80u);
  EXPECT_EQ(tlsh_length_byte(UINT32_MAX), l_capturing(UINT32_MAX));
}

TEST(Tlsh, FileAndSectionsInOnePassAsEachOnItsOwn) {
  const bytes file = fixture::drawn_bytes(200000, 256, 3, 5);
  struct layout {
    const char* what;
    std::vector<tlsh_range> ranges;
  };
  const layout layouts[] = {
      {"none", {}},
      {"from the first byte, touching, to the last",
       {{0, 4096}, {4096, 300}, {4396, 50000}, {200000 - 256, 256}}},
      {"from the second to the fourth byte, with gaps", {{1, 1000}, {1003, 256}, {1262, 70000}}},
      {"sections of 4 bytes and less", {{3, 4}, {10, 1}, {11, 0}, {100, 5000}}},
      {"overlapping", {{0, 10000}, {5000, 10000}, {20000, 300}}},
      {"out of order", {{20000, 300}, {0, 10000}}},
  };
  for (const layout& each : layouts) {
    std::string whole;
    std::vector<std::string> digests(each.ranges.size());
    tlsh_digests(file.data(), file.size(), each.ranges.data(), each.ranges.size(), &whole,
                 digests.data());
    EXPECT_EQ(whole, libtlsh_digest(file.data(), file.size())) << each.what;
    for (std::size_t i = 0; i < each.ranges.size(); ++i) {
      const std::string expected =
          each.ranges[i].length < tlsh_least_bytes
              ? ""
              : libtlsh_digest(file.data() + each.ranges[i].offset, each.ranges[i].length);
      EXPECT_EQ(digests[i], expected) << each.what << ", range " << i;
    }
  }
}

TEST(LargeFiles, TlshPastFourGibibytesIsLibtlshs) {
  // libtlsh counts the length in 32 bits: past 4 GiB it starts its count and its window anew.
  // 4 GiB and 64 MiB, the same 64 MiB of one memory file mapped 65 times over.
  constexpr std::size_t block = std::size_t{64} << 20;
  constexpr std::size_t copies = 65;
  const int fd = memfd_create("tlsh_test", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, block), 0);
  void* first = mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(first, MAP_FAILED);
  const bytes random_block = fixture::drawn_bytes(block, 256, 11);
  std::memcpy(first, random_block.data(), block);
  munmap(first, block);
  void* region = mmap(nullptr, block * copies, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto* bytes_at = static_cast<unsigned char*>(region);
  for (std::size_t i = 0; i < copies; ++i) {
    ASSERT_NE(mmap(bytes_at + i * block, block, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0),
              MAP_FAILED);
  }
  close(fd);
  const std::string digest = tlsh_digest(bytes_at, block * copies);
  EXPECT_FALSE(digest.empty());
  EXPECT_EQ(digest, libtlsh_digest(bytes_at, block * copies));
  munmap(region, block * copies);
}

}  // namespace
