// SPDX-License-Identifier: GPL-3.0-or-later
// The MD5 digest against RFC 1321's vectors and against OpenSSL's MD5, and the pair operation
// against two single adds, each for every build of the block compression; and the builds
// against each other and the processor's own account of what it runs.
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5_CTX lets a test preset the bit count
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "digest/md5.h"
#include "digest/md5_builds.h"
#include "tests/support/oracles.h"
#include "tests/support/pe_writer.h"
#include "tests/support/row_name.h"

namespace {

std::string hex(const unsigned char digest[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

std::string finish_hex(digest_state* state) {
  unsigned char digest[16];
  digest_finish(state, digest);
  return hex(digest);
}

// Digests `data` fed as the given pieces, in order; the pieces must cover it exactly.
std::string digest_in_pieces(const unsigned char* data, const std::vector<std::int32_t>& pieces) {
  digest_state state;
  digest_begin(&state);
  for (std::int32_t piece : pieces) {
    digest_add(&state, data, piece);
    data += piece;
  }
  return finish_hex(&state);
}

std::string digest_whole(const unsigned char* data, std::size_t size) {
  return digest_in_pieces(data, {static_cast<std::int32_t>(size)});
}

// A build of the block compression, forced for a test.
struct build_row {
  const char* name;
  digest_build build;
};

const build_row builds[] = {
    {"portable", digest_build::portable},
    {"x86-64-v3", digest_build::x86_64_v3},
};

// Every test of the digest runs once per build, with that build forced for every length
// (by default short digests run the portable build), so each is held to the oracles alone.
class Digest : public testing::TestWithParam<build_row> {
 protected:
  void SetUp() override {
    if (!digest_use_build(GetParam().build)) {
      GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " build";
    }
  }
  void TearDown() override { digest_use_best_build(); }
};

TEST_P(Digest, MatchesRfc1321TestSuite) {
  // RFC 1321, A.5.
  struct vector {
    const char* message;
    const char* md5;
  };
  const vector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const vector& v : vectors) {
    SCOPED_TRACE(v.message);
    EXPECT_EQ(
        digest_whole(reinterpret_cast<const unsigned char*>(v.message), std::strlen(v.message)),
        v.md5);
  }
}

TEST_P(Digest, MatchesOpenSslAroundPaddingBoundaries) {
  // 55 bytes leave room for the length in the last block, 56 do not; 64 leaves nothing pending.
  const std::size_t lengths[] = {0,  1,   55,  56,  57,  63,  64,
                                 65, 119, 120, 127, 128, 129, 3 * 1048576 + 7};
  const fixture::bytes data = fixture::pattern_bytes(3 * 1048576 + 7);
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    EXPECT_EQ(digest_whole(data.data(), length), openssl_md5(data.data(), length));
  }
}

TEST_P(Digest, CutIntoPiecesMatchesOneAdd) {
  struct cut {
    const char* name;
    std::vector<std::int32_t> pieces;
  };
  const cut cuts[] = {
      {"empty pieces between others", {0, 10, 0, 0, 133, 0}},
      {"a piece that exactly fills the pending bytes", {10, 54, 79}},
      {"pieces across block boundaries", {10, 60, 70, 3}},
      {"one byte at a time", std::vector<std::int32_t>(143, 1)},
      {"pending bytes then several whole blocks", {63, 64 * 3 + 2}},
  };
  const fixture::bytes data = fixture::pattern_bytes(300, 7);
  for (const cut& c : cuts) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (std::int32_t piece : c.pieces) total += static_cast<std::size_t>(piece);
    EXPECT_EQ(digest_in_pieces(data.data(), c.pieces), openssl_md5(data.data(), total));
  }
}

TEST_P(Digest, ReadsDataAtAnyAlignment) {
  // Whole blocks are compressed in place, so odd addresses reach the word loads.
  const fixture::bytes source = fixture::pattern_bytes(1000, 3);
  const std::string expected = openssl_md5(source.data(), source.size());
  auto storage = std::make_unique<std::uint64_t[]>(1000 / 8 + 2);
  auto* base = reinterpret_cast<unsigned char*>(storage.get());
  for (std::size_t shift = 0; shift < 8; ++shift) {
    SCOPED_TRACE(shift);
    std::memcpy(base + shift, source.data(), source.size());
    EXPECT_EQ(digest_whole(base + shift, source.size()), expected);
    EXPECT_EQ(digest_in_pieces(base + shift, {1, 200, 799}), expected);
  }
}

TEST_P(Digest, IgnoresLengthsOfZeroOrLessWithoutReadingData) {
  const std::int32_t lengths[] = {0, -1, -2, INT32_MIN};
  for (std::int32_t length : lengths) {
    SCOPED_TRACE(length);
    digest_state state;
    digest_begin(&state);
    digest_add(&state, "abc", 3);
    const digest_state before = state;
    digest_add(&state, nullptr, length);  // a read through null would crash here
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
    EXPECT_EQ(finish_hex(&state), "900150983cd24fb0d6963f7d28e17f72");
  }
}

TEST_P(Digest, CarriesTheBitCountIntoTheHighWord) {
  // Preset both records to 128 bytes short of 2^29 bytes (2^32 bits): adding 200 bytes
  // carries out of the low word, and the padded length must say so.
  const fixture::bytes data = fixture::pattern_bytes(200, 5);
  digest_state state;
  digest_begin(&state);
  state.bits_low = 0xfffffc00;
  digest_add(&state, data.data(), 200);
  EXPECT_EQ(state.bits_low, 576u);  // 0xfffffc00 + 1600 modulo 2^32
  EXPECT_EQ(state.bits_high, 1u);

  MD5_CTX reference;
  MD5_Init(&reference);
  reference.Nl = 0xfffffc00;
  MD5_Update(&reference, data.data(), 200);
  unsigned char expected[16];
  MD5_Final(expected, &reference);
  EXPECT_EQ(finish_hex(&state), hex(expected));
}

TEST_P(Digest, OneAddOfAtLeast2To29BytesCountsIntoTheHighWord) {
  // A single add of 2^29 + 3 bytes: the high word gains length >> 29.
  constexpr std::size_t size = (std::size_t{1} << 29) + 3;
  std::unique_ptr<unsigned char, decltype(&std::free)> data(
      static_cast<unsigned char*>(std::calloc(size, 1)), &std::free);
  ASSERT_NE(data, nullptr);
  data.get()[size - 1] = 0x5a;
  digest_state state;
  digest_begin(&state);
  digest_add(&state, data.get(), static_cast<std::int32_t>(size));
  EXPECT_EQ(state.bits_high, 1u);
  EXPECT_EQ(state.bits_low, 24u);
  EXPECT_EQ(finish_hex(&state), openssl_md5(data.get(), size));
}

// One run of digest_add_pair over ranges of a shared buffer.
struct pair_case {
  std::string name;
  std::int32_t first_prior = 0;  // bytes digest_add put into the first record beforehand
  std::int32_t second_prior = 0;
  std::size_t first_start = 0;  // where in the buffer the first record's pair-added bytes begin
  std::size_t second_start = 0;
  // Lengths given to each pair call in turn; a length of 0 or less goes with a null pointer.
  std::vector<std::pair<std::int32_t, std::int32_t>> calls;
};

// Each message is the prior bytes just before its start and then the bytes of its calls.
// The pair's records must equal, byte for byte, those of digest_add called on each range
// in turn (both sets start zeroed, so even stale pending bytes compare), and its digests
// must be OpenSSL's.
void expect_pair_matches_two_adds(const pair_case& c, const unsigned char* buffer) {
  SCOPED_TRACE(c.name);
  digest_state pair_first{}, pair_second{}, single_first{}, single_second{};
  const unsigned char* const first_message = buffer + c.first_start - c.first_prior;
  const unsigned char* const second_message = buffer + c.second_start - c.second_prior;
  for (digest_state* state : {&pair_first, &single_first}) {
    digest_begin(state);
    digest_add(state, first_message, c.first_prior);
  }
  for (digest_state* state : {&pair_second, &single_second}) {
    digest_begin(state);
    digest_add(state, second_message, c.second_prior);
  }
  const unsigned char* first = buffer + c.first_start;
  const unsigned char* second = buffer + c.second_start;
  for (const auto& [first_length, second_length] : c.calls) {
    const unsigned char* first_data = first_length > 0 ? first : nullptr;
    const unsigned char* second_data = second_length > 0 ? second : nullptr;
    digest_add_pair(&pair_first, first_data, first_length, &pair_second, second_data,
                    second_length);
    digest_add(&single_first, first_data, first_length);
    digest_add(&single_second, second_data, second_length);
    first += std::max(first_length, 0);
    second += std::max(second_length, 0);
  }
  EXPECT_EQ(std::memcmp(&pair_first, &single_first, sizeof pair_first), 0);
  EXPECT_EQ(std::memcmp(&pair_second, &single_second, sizeof pair_second), 0);
  EXPECT_EQ(finish_hex(&pair_first),
            openssl_md5(first_message, static_cast<std::size_t>(first - first_message)));
  EXPECT_EQ(finish_hex(&pair_second),
            openssl_md5(second_message, static_cast<std::size_t>(second - second_message)));
}

// 32 KiB of pattern at an address of known alignment, so that offsets set the parity.
class DigestPair : public Digest {
 protected:
  DigestPair() : storage_(std::make_unique<std::uint64_t[]>(32768 / 8)) {
    const fixture::bytes source = fixture::pattern_bytes(32768, 11);
    std::memcpy(storage_.get(), source.data(), source.size());
  }
  const unsigned char* buffer() const {
    return reinterpret_cast<const unsigned char*>(storage_.get());
  }

 private:
  std::unique_ptr<std::uint64_t[]> storage_;
};

TEST_P(DigestPair, MatchesTwoAddsForEveryTwoLengthsAroundBlockBoundaries) {
  // Equal lengths pair every block; unequal ones leave the longer range's blocks, up to 64
  // of them, to one chain alone, and a pairing miscounted by one block shows at 64 and 65.
  const std::int32_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 4096 + 7};
  for (std::int32_t first_length : lengths) {
    for (std::int32_t second_length : lengths) {
      expect_pair_matches_two_adds(
          {.name = std::to_string(first_length) + " and " + std::to_string(second_length),
           .second_start = 8192 + 1,
           .calls = {{first_length, second_length}}},
          buffer());
    }
  }
}

TEST_P(DigestPair, MatchesTwoAddsWhateverTheRecordsHoldAndWhereverTheRangesLie) {
  const pair_case cases[] = {
      // An empty range is neither read (its pointer is null) nor counted, and its partner's
      // blocks are not paired with anything.
      {.name = "first empty by a negative length", .second_start = 4096, .calls = {{-1, 1000}}},
      {.name = "second empty by the most negative length",
       .second_start = 4096,
       .calls = {{1000, INT32_MIN}}},
      // Nothing may assume that the two ranges are apart.
      {.name = "identical ranges", .first_start = 3, .second_start = 3, .calls = {{1000, 1000}}},
      {.name = "ranges one byte apart",
       .first_start = 100,
       .second_start = 101,
       .calls = {{2000, 2000}}},
      // Whole blocks are read in place, so each chain's word loads meet odd addresses.
      {.name = "odd address for the first only",
       .first_start = 1,
       .second_start = 4096,
       .calls = {{1000, 1000}}},
      {.name = "odd addresses for both, different",
       .first_start = 5,
       .second_start = 4096 + 3,
       .calls = {{1000, 1001}}},
      // Each record's pending bytes are topped up from its own range before any pairing.
      {.name = "pending bytes in both, one short of a block in the second",
       .first_prior = 10,
       .second_prior = 63,
       .first_start = 10,
       .second_start = 4096 + 63,
       .calls = {{500, 500}}},
      {.name = "pending bytes in the first only, filled exactly",
       .first_prior = 10,
       .first_start = 10,
       .second_start = 4096,
       .calls = {{54, 64 * 3}}},
      {.name = "pending bytes that stay short of a block",
       .first_prior = 10,
       .second_prior = 30,
       .first_start = 10,
       .second_start = 4096 + 30,
       .calls = {{20, 5}}},
      // What one pair call leaves pending is where the next one carries on.
      {.name = "cut into several pair calls",
       .second_start = 4096,
       .calls = {{10, 100}, {54, 0}, {64 * 3, 64 * 3 + 1}, {1, 63}, {-5, 200}, {200, 7}}},
      {.name = "one byte of each per pair call",
       .first_start = 7,
       .second_start = 4096,
       .calls = std::vector<std::pair<std::int32_t, std::int32_t>>(130, {1, 1})},
  };
  for (const pair_case& c : cases) expect_pair_matches_two_adds(c, buffer());
}

INSTANTIATE_TEST_SUITE_P(Builds, Digest, testing::ValuesIn(builds), row_name());
INSTANTIATE_TEST_SUITE_P(Builds, DigestPair, testing::ValuesIn(builds), row_name());

TEST(DigestBuilds, CompressBlocksAlikeAtEveryCountAndAlignment) {
  // Each build is held to OpenSSL above through digest_add; this calls the builds' block
  // compression directly, so the faster build is compared with the portable one even if
  // forcing a build had no effect, byte for byte over whole records, alone and in pairs.
  const md5_kernels* portable = md5_kernels_of(digest_build::portable);
  const md5_kernels* v3 = md5_kernels_of(digest_build::x86_64_v3);
  ASSERT_NE(portable, nullptr);
  if (v3 == nullptr) {
    GTEST_SKIP() << "this processor runs only the portable build: nothing to compare it with";
  }
  const fixture::bytes data = fixture::pattern_bytes(2 * 40 * 64 + 16, 13);
  for (std::size_t count = 1; count <= 40; ++count) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
      SCOPED_TRACE(testing::Message() << count << " blocks at shift " << shift);
      const unsigned char* first = data.data() + shift;
      const unsigned char* second = data.data() + 40 * 64 + 2 * shift + 1;
      digest_state states[2][3]{};  // zeroed, so that every byte compares
      for (int build = 0; build < 2; ++build) {
        const md5_kernels* kernels = build == 0 ? portable : v3;
        for (digest_state& state : states[build]) digest_begin(&state);
        kernels->blocks(&states[build][0], first, count);
        kernels->block_pairs(&states[build][1], first, &states[build][2], second, count);
      }
      EXPECT_EQ(std::memcmp(states[0], states[1], sizeof states[0]), 0);
    }
  }
}

TEST(DigestBuilds, TheX8664V3BuildRunsWhereTheKernelSaysTheProcessorHasItsFeatures) {
  // The kernel's flags for x86-64-v3 and the levels below it (the x86-64 psABI's list):
  // a feature left out of the processor probe, or a wrong bit asked for, shows here on a
  // processor that lacks or has it. Elsewhere than x86-64 there are no such flags.
  const char* const needed[] = {"pni",   "ssse3",  "fma",     "cx16", "sse4_1", "sse4_2",
                                "movbe", "popcnt", "xsave",   "avx",  "f16c",   "bmi1",
                                "avx2",  "bmi2",   "lahf_lm", "abm"};
  std::ifstream cpuinfo("/proc/cpuinfo");
  ASSERT_TRUE(cpuinfo) << "no /proc/cpuinfo to compare the probe with";
  std::string line;
  std::set<std::string> flags;
  while (flags.empty() && std::getline(cpuinfo, line)) {
    if (!line.starts_with("flags")) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) flags.insert(word);
  }
  bool has_all = true;
  std::string missing;
  for (const char* flag : needed) {
    if (flags.count(flag) == 0) {
      has_all = false;
      missing = missing + " " + flag;
    }
  }
  EXPECT_EQ(digest_use_build(digest_build::x86_64_v3), has_all) << "missing:" << missing;
  digest_use_best_build();
}

}  // namespace
