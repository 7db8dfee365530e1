// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: any message cut into any pieces digests as one piece does, and as OpenSSL's MD5;
// two messages fed through digest_add_pair digest as digest_add and OpenSSL digest them; under
// each build of the block compression.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "digest/md5.h"

namespace {

// The input's own stream of choices, 16 bits at a time.
std::uint32_t next_choice(std::uint32_t& seed) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 16;
}

// The length of a range's next pair call: mostly within a block or across many of them,
// sometimes 0 or negative (a no-op), never more than is left.
std::int32_t next_piece(std::uint32_t& seed, std::size_t left) {
  const std::uint32_t kind = next_choice(seed);
  const std::uint32_t size = next_choice(seed);
  if ((kind & 15) == 0) return -static_cast<std::int32_t>(size & 0xff);
  const std::size_t most = (kind & 16) != 0 ? 4200 : 140;
  return static_cast<std::int32_t>(std::min<std::size_t>(1 + size % most, left));
}

// Finishes the record and compares its digest with OpenSSL's of the same bytes.
bool matches_openssl(digest_state* state, const std::uint8_t* message, std::size_t length) {
  unsigned char digest[16];
  digest_finish(state, digest);
  unsigned char reference[EVP_MAX_MD_SIZE];
  unsigned int reference_length = 0;
  EVP_Digest(message, length, reference, &reference_length, EVP_md5(), nullptr);
  return std::memcmp(digest, reference, 16) == 0;
}

// Two messages carved from the input (apart, overlapping or the same bytes) go through pair
// calls of chosen lengths; each record must end as digest_add leaves it, byte for byte.
void check_pair(std::uint32_t seed, const std::uint8_t* message, std::size_t length) {
  const std::size_t first_size = next_choice(seed) % (length + 1);
  const std::size_t second_start = next_choice(seed) % (length + 1);
  const std::uint8_t* first = message;
  const std::uint8_t* second = message + second_start;
  const std::size_t second_size = length - second_start;

  // Zeroed, so that bytes of `pending` past the count compare too.
  digest_state pair_first{}, pair_second{}, single_first{}, single_second{};
  for (digest_state* state : {&pair_first, &pair_second, &single_first, &single_second})
    digest_begin(state);
  for (std::size_t first_done = 0, second_done = 0;
       first_done < first_size || second_done < second_size;) {
    const std::int32_t first_piece = next_piece(seed, first_size - first_done);
    const std::int32_t second_piece = next_piece(seed, second_size - second_done);
    const std::uint8_t* first_data = first_piece > 0 ? first + first_done : nullptr;
    const std::uint8_t* second_data = second_piece > 0 ? second + second_done : nullptr;
    digest_add_pair(&pair_first, first_data, first_piece, &pair_second, second_data, second_piece);
    digest_add(&single_first, first_data, first_piece);
    digest_add(&single_second, second_data, second_piece);
    first_done += static_cast<std::size_t>(std::max(first_piece, 0));
    second_done += static_cast<std::size_t>(std::max(second_piece, 0));
  }
  if (std::memcmp(&pair_first, &single_first, sizeof pair_first) != 0) std::abort();
  if (std::memcmp(&pair_second, &single_second, sizeof pair_second) != 0) std::abort();
  if (!matches_openssl(&pair_first, first, first_size)) std::abort();
  if (!matches_openssl(&pair_second, second, second_size)) std::abort();
}

// The checks of one input under the build in use.
void check_input(const std::uint8_t* data, std::size_t size) {
  // The first two bytes choose the cuts; the rest is the message.
  std::uint32_t cuts = static_cast<std::uint32_t>(data[0] << 8 | data[1]);
  const std::uint8_t* message = data + 2;
  const std::size_t length = size - 2;

  digest_state whole;
  digest_begin(&whole);
  digest_add(&whole, message, static_cast<std::int32_t>(length));
  unsigned char whole_digest[16];
  digest_finish(&whole, whole_digest);

  digest_state pieces;
  digest_begin(&pieces);
  for (std::size_t offset = 0; offset < length;) {
    cuts = cuts * 1103515245u + 12345u;
    // Pieces of 0 to 140 bytes cross every block boundary; a length of 0 or less is no-op.
    const std::size_t piece = std::min<std::size_t>((cuts >> 16) % 141, length - offset);
    digest_add(&pieces, message + offset, static_cast<std::int32_t>(piece));
    if ((cuts & 0x30000) == 0)
      digest_add(&pieces, nullptr, -static_cast<std::int32_t>(cuts & 0xff));
    offset += piece;
  }
  unsigned char pieces_digest[16];
  digest_finish(&pieces, pieces_digest);

  unsigned char reference[EVP_MAX_MD_SIZE];
  unsigned int reference_length = 0;
  EVP_Digest(message, length, reference, &reference_length, EVP_md5(), nullptr);

  if (std::memcmp(whole_digest, reference, 16) != 0) std::abort();
  if (std::memcmp(pieces_digest, reference, 16) != 0) std::abort();

  check_pair(cuts, message, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Each build of the block compression that this processor runs, forced in turn.
  for (const digest_build build : {digest_build::portable, digest_build::x86_64_v3}) {
    if (digest_use_build(build)) check_input(data, size);
  }
  return 0;
}
