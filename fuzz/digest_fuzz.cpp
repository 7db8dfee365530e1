// Fuzz target: any message cut into any pieces digests as one piece does, and as OpenSSL's MD5.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "digest/md5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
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
  return 0;
}
