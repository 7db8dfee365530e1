// SPDX-License-Identifier: GPL-3.0-or-later
// The ssdeep digests against libfuzzy 2.14 itself, fed the same bytes: at the lengths where the
// block size changes, on bytes of every variety, in runs, ending in zeros (where the rolling
// hash is 0 and the digest takes its last characters otherwise), and on large inputs.
#include <fuzzy.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "identify/identifiers.h"
#include "tests/support/pe_writer.h"

namespace {

using bytes = std::vector<unsigned char>;

// libfuzzy's digest of the bytes as fuzzy_hash_buf makes it, its length known from the start.
std::string libfuzzy_digest(const bytes& data) {
  char result[FUZZY_MAX_RESULT];
  if (fuzzy_hash_buf(data.data(), static_cast<std::uint32_t>(data.size()), result) != 0) return "";
  return result;
}

// libfuzzy's digest with the bytes fed in pieces and no length told, so that it hashes every
// block size: the same digest, or the fixed length would have changed it.
std::string libfuzzy_streamed(const bytes& data, std::size_t piece) {
  fuzzy_state* state = fuzzy_new();
  for (std::size_t at = 0; at < data.size(); at += std::min(piece, data.size() - at))
    fuzzy_update(state, data.data() + at, std::min(piece, data.size() - at));
  char result[FUZZY_MAX_RESULT];
  const bool made = fuzzy_digest(state, result, 0) == 0;
  fuzzy_free(state);
  return made ? result : "";
}

TEST(Ssdeep, LibfuzzysDigestAtEachBlockSizesEdge) {
  // 3 << k times 64 bytes is where the first guess of the block size moves up.
  std::vector<std::size_t> lengths = {0, 1, 6, 7, 8, 100, 4095, 4096};
  for (unsigned k = 0; k <= 12; ++k) {
    const std::size_t edge = (std::size_t{3} << k) * 64;
    lengths.insert(lengths.end(), {edge - 1, edge, edge + 1});
  }
  unsigned checked = 0;
  unsigned ending_still = 0;  // digests taken where the rolling hash was 0
  for (const std::size_t length : lengths) {
    for (const unsigned variety : {1u, 2u, 5u, 256u}) {
      for (const unsigned runs : {1u, 4u, 300u}) {
        for (const std::size_t zeros : {std::size_t{0}, std::size_t{7}, std::size_t{5000}}) {
          const bytes data = fixture::drawn_bytes(length, variety, variety * 7 + runs, runs, zeros);
          const std::string expected = libfuzzy_digest(data);
          ASSERT_EQ(ssdeep_digest(data.data(), data.size()), expected)
              << length << " bytes of " << variety << " values in runs of " << runs << ", " << zeros
              << " zeros at the end";
          ++checked;
          ending_still += zeros >= 7 && length >= 7;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(ending_still, 500u);
}

TEST(Ssdeep, LibfuzzysDigestOfLargeInputs) {
  // Every value, and a padded image's zeros with a few bytes here and there.
  const bytes varied = fixture::drawn_bytes(std::size_t{48} << 20, 256, 5, 1, 0);
  const std::string digest = ssdeep_digest(varied.data(), varied.size());
  EXPECT_EQ(digest, libfuzzy_digest(varied));
  EXPECT_EQ(digest, libfuzzy_streamed(varied, 1000003));
  bytes sparse(std::size_t{8} << 20, 0);
  for (std::size_t i = 0; i < sparse.size(); i += 1021) sparse[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(ssdeep_digest(sparse.data(), sparse.size()), libfuzzy_digest(sparse));
}

TEST(Ssdeep, TheFixedLengthChangesNoDigest) {
  // Our digest hashes only the block sizes that a digest of this length could take, as
  // fuzzy_hash_buf does; libfuzzy that hashes them all gives the same.
  for (const std::size_t length : {std::size_t{191}, std::size_t{5000}, std::size_t{777777}}) {
    for (const unsigned runs : {1u, 9u}) {
      const bytes data = fixture::drawn_bytes(length, 256, static_cast<unsigned>(length), runs, 0);
      EXPECT_EQ(ssdeep_digest(data.data(), data.size()), libfuzzy_streamed(data, 4093)) << length;
    }
  }
}

}  // namespace
