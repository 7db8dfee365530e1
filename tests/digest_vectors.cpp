// Known-answer check of the digest that needs nothing but the digest itself, so that it
// can be cross-built and run on a big-endian machine (under qemu-user) as well as here.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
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

std::vector<unsigned char> pattern(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i + 3) % 251);
  return bytes;
}

std::vector<unsigned char> text(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

int main() {
  struct known_answer {
    const char* name;
    std::vector<unsigned char> message;
    const char* md5;
  };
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
  int failures = 0;
  for (const known_answer& answer : answers) {
    // Whole, at odd addresses, and in pieces that cross block boundaries.
    for (const auto& [shift, piece] :
         {std::pair<std::size_t, std::size_t>{0, 1 << 30}, {1, 1 << 30}, {3, 7}, {2, 70}}) {
      const std::string got = digest(answer.message, shift, piece);
      if (got != answer.md5) {
        std::printf("FAIL %s (shift %zu, pieces of %zu): %s, expected %s\n", answer.name, shift,
                    piece, got.c_str(), answer.md5);
        ++failures;
      }
    }
  }
  const int total = static_cast<int>(std::size(answers)) * 4;
  std::printf("%d passed, %d failed\n", total - failures, failures);
  return failures == 0 ? 0 : 1;
}
