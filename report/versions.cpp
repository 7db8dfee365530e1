// SPDX-License-Identifier: GPL-3.0-or-later
// Scanning the image for fixed version records, which are found by signature alone.
#include "report/versions.h"

#include <cinttypes>
#include <cstring>

namespace {

// dwSignature 0xFEEF04BD as it lies in the file, little-endian.
constexpr unsigned char signature[4] = {0xbd, 0x04, 0xef, 0xfe};

// The signature, dwStrucVersion and dwFileVersionMS/LS: all the scan reads.
constexpr std::size_t record_length = 16;

std::uint16_t load_le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

const unsigned char* find_pattern(const unsigned char* data, std::size_t length,
                                  const unsigned char* pattern, std::size_t pattern_length) {
  if (pattern_length > length) return nullptr;
  if (pattern_length == 0) return data;
  // memchr finds each candidate for the first byte; the rest is compared in place.
  const unsigned char* candidate = data;
  const unsigned char* const last = data + (length - pattern_length);
  while (candidate <= last) {
    const auto* hit = static_cast<const unsigned char*>(
        std::memchr(candidate, pattern[0], static_cast<std::size_t>(last - candidate) + 1));
    if (hit == nullptr) return nullptr;
    if (std::memcmp(hit + 1, pattern + 1, pattern_length - 1) == 0) return hit;
    candidate = hit + 1;
  }
  return nullptr;
}

bool find_version_record(const file_image& image, std::size_t* resume, version_record* record) {
  if (*resume >= image.size) return false;
  const unsigned char* hit =
      find_pattern(image.data() + *resume, image.size - *resume, signature, sizeof signature);
  if (hit == nullptr) return false;
  const auto match = static_cast<std::size_t>(hit - image.data());
  if (image.size - match < record_length) return false;

  // dwFileVersionMS at 8 and dwFileVersionLS at 12, each low half first.
  record->position = match + 12;
  record->major = load_le16(hit + 10);
  record->minor = load_le16(hit + 8);
  record->build = load_le16(hit + 14);
  record->revision = load_le16(hit + 12);
  *resume = match + 12;
  return true;
}

void scan_versions(const file_image& image, std::FILE* out) {
  std::fputs("Versions:\n", out);
  std::size_t resume = 0;
  version_record record;
  while (find_version_record(image, &resume, &record)) {
    // The halves print signed, as scripts comparing reports expect: 65535 is -1.
    std::fprintf(out, "\t@ %08" PRIx64 ": %hd.%hd.%hd.%hd\n",
                 static_cast<std::uint64_t>(record.position), static_cast<short>(record.major),
                 static_cast<short>(record.minor), static_cast<short>(record.build),
                 static_cast<short>(record.revision));
  }
  std::fputs("\n", out);
}
