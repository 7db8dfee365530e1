// SPDX-License-Identifier: GPL-3.0-or-later
// Known-answer check of the digest and its pair operation that needs nothing but the digest
// itself, so that it can be cross-built and run on a big-endian machine (under qemu-user) as
// well as here; once per build of the block compression that the processor runs.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "digest/md5.h"

namespace {

std::string hex(const unsigned char digest[16]) {
  std::string text;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

// Digests `message` starting `shift` bytes into a buffer, in pieces of `piece` bytes.
std::string digest(const std::vector<unsigned char>& message, std::size_t shift,
                   std::size_t piece) {
  std::vector<unsigned char> buffer(shift + message.size());
  if (!message.empty()) std::memcpy(buffer.data() + shift, message.data(), message.size());
  digest_state state;
  digest_begin(&state);
  for (std::size_t offset = 0; offset < message.size(); offset += piece) {
    const std::size_t length = std::min(piece, message.size() - offset);
    digest_add(&state, buffer.data() + shift + offset, static_cast<std::int32_t>(length));
  }
  unsigned char result[16];
  digest_finish(&state, result);
  return hex(result);
}

// Where a message sits for digest_pair: `shift` bytes into its buffer, in pieces of `piece`.
struct placement {
  std::size_t shift;
  std::size_t piece;
};

// Digests two messages side by side through digest_add_pair; once a message runs out, it
// goes on with empty pieces while the other finishes.
std::pair<std::string, std::string> digest_pair(const std::vector<unsigned char>& first,
                                                placement first_at,
                                                const std::vector<unsigned char>& second,
                                                placement second_at) {
  std::vector<unsigned char> first_buffer(first_at.shift + first.size());
  std::vector<unsigned char> second_buffer(second_at.shift + second.size());
  if (!first.empty()) std::memcpy(first_buffer.data() + first_at.shift, first.data(), first.size());
  if (!second.empty()) {
    std::memcpy(second_buffer.data() + second_at.shift, second.data(), second.size());
  }
  digest_state first_state, second_state;
  digest_begin(&first_state);
  digest_begin(&second_state);
  for (std::size_t first_offset = 0, second_offset = 0;
       first_offset < first.size() || second_offset < second.size();) {
    const std::size_t first_length = std::min(first_at.piece, first.size() - first_offset);
    const std::size_t second_length = std::min(second_at.piece, second.size() - second_offset);
    digest_add_pair(&first_state, first_buffer.data() + first_at.shift + first_offset,
                    static_cast<std::int32_t>(first_length), &second_state,
                    second_buffer.data() + second_at.shift + second_offset,
                    static_cast<std::int32_t>(second_length));
    first_offset += first_length;
    second_offset += second_length;
  }
  unsigned char first_result[16], second_result[16];
  digest_finish(&first_state, first_result);
  digest_finish(&second_state, second_result);
  return {hex(first_result), hex(second_result)};
}

std::vector<unsigned char> pattern(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i + 3) % 251);
  return bytes;
}

std::vector<unsigned char> text(const std::string& s) { return {s.begin(), s.end()}; }

struct known_answer {
  const char* name;
  std::vector<unsigned char> message;
  const char* md5;
};

// What a run of the checks gave.
struct tally {
  int checks = 0;
  int failures = 0;
};

// Every answer whole, at odd addresses, in pieces, and paired with the next.
tally check_answers(std::span<const known_answer> answers) {
  tally t;
  for (const known_answer& answer : answers) {
    // Whole, at odd addresses, and in pieces that cross block boundaries.
    for (const auto& [shift, piece] :
         {std::pair<std::size_t, std::size_t>{0, 1 << 30}, {1, 1 << 30}, {3, 7}, {2, 70}}) {
      const std::string got = digest(answer.message, shift, piece);
      ++t.checks;
      if (got != answer.md5) {
        std::printf("FAIL %s (shift %zu, pieces of %zu): %s, expected %s\n", answer.name, shift,
                    piece, got.c_str(), answer.md5);
        ++t.failures;
      }
    }
  }
  // Each answer again as the first of a pair beside the next answer as the second: the
  // longer messages share whole blocks, so the pair compression runs on this byte order too.
  const placement pair_placements[][2] = {
      {{0, 1 << 30}, {0, 1 << 30}},  // whole, aligned
      {{1, 1 << 30}, {2, 1 << 30}},  // whole, odd addresses
      {{3, 70}, {0, 129}},           // pieces leaving bytes pending in both
      {{2, 4099}, {5, 200}},         // several blocks per piece, unequal
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const known_answer& first = answers[i];
    const known_answer& second = answers[(i + 1) % answers.size()];
    for (const auto& [first_at, second_at] : pair_placements) {
      const auto [first_got, second_got] =
          digest_pair(first.message, first_at, second.message, second_at);
      ++t.checks;
      if (first_got != first.md5 || second_got != second.md5) {
        std::printf(
            "FAIL pair of %s (shift %zu, pieces of %zu) and %s (shift %zu, pieces of %zu): "
            "%s and %s, expected %s and %s\n",
            first.name, first_at.shift, first_at.piece, second.name, second_at.shift,
            second_at.piece, first_got.c_str(), second_got.c_str(), first.md5, second.md5);
        ++t.failures;
      }
    }
  }
  return t;
}

}  // namespace

int main() {
  // RFC 1321, A.5, then longer messages whose digests md5sum gave: one million 'a', and
  // bytes (i + 3) % 251.
  const known_answer answers[] = {
      {"\"\"", text(""), "d41d8cd98f00b204e9800998ecf8427e"},
      {"\"a\"", text("a"), "0cc175b9c0f1b6a831c399e269772661"},
      {"\"abc\"", text("abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {"\"message digest\"", text("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
      {"a to z", text("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
      {"A to 9", text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"8 x 1234567890",
       text("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"one million a", std::vector<unsigned char>(1000000, 'a'),
       "7707d6ae4e027c70eea2a935c2296f21"},
      {"pattern 64", pattern(64), "b947a1ca03d9986dea8170430c07a98f"},
      {"pattern 1000", pattern(1000), "10c61dc9a4a1b2259ca8dc03564cdc60"},
      {"pattern 65543", pattern(65543), "7485fc29c2be7696b3cc4dd93caa36dc"},
      {"pattern 1 MiB + 5", pattern(1048581), "d57886766d1554618efa5cf0b92d1b29"},
  };
  std::printf("byte order: %s\n",
              std::endian::native == std::endian::little ? "little-endian" : "big-endian");
  // Once per build of the block compression that this processor runs, each forced.
  const std::pair<digest_build, const char*> builds[] = {{digest_build::portable, "portable"},
                                                         {digest_build::x86_64_v3, "x86-64-v3"}};
  int failures = 0;
  for (const auto& [build, name] : builds) {
    if (!digest_use_build(build)) {
      std::printf("%s build: not run, this processor lacks it\n", name);
      continue;
    }
    const tally t = check_answers(answers);
    std::printf("%s build: %d passed, %d failed\n", name, t.checks - t.failures, t.failures);
    failures += t.failures;
  }
  return failures == 0 ? 0 : 1;
}
