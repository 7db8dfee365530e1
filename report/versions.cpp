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

// Sixteen bytes as one value of the compiler's vector extension: SSE2 on x86-64, each
// target's own vector unit elsewhere, and plain byte operations where there is none.
typedef unsigned char byte_vector __attribute__((vector_size(16)));
constexpr std::size_t vector_width = sizeof(byte_vector);

byte_vector load_vector(const unsigned char* p) {
  byte_vector v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

byte_vector splat(unsigned char byte) { return byte - byte_vector{}; }

// Whether any lane of a comparison's result is set.
template <typename Mask>
bool any_lane(Mask mask) {
  std::uint64_t halves[2];
  static_assert(sizeof halves == sizeof mask);
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The first start in [0, last] where the whole pattern matches, or null. Starts are taken
// 16 at a time: a lane is set where the pattern's first four bytes all match, so a start
// costs the same whatever the data (a file of nothing but the signature's first byte, or of
// its first three bytes over and over, is no slower than random data), and only the 16
// starts of a set block are compared one by one. `pattern_length` is at least 4.
const unsigned char* find_wide(const unsigned char* data, std::size_t last,
                               const unsigned char* pattern, std::size_t pattern_length) {
  const byte_vector first = splat(pattern[0]);
  const byte_vector second = splat(pattern[1]);
  const byte_vector third = splat(pattern[2]);
  const byte_vector fourth = splat(pattern[3]);
  std::size_t start = 0;
  // Every start of a block is at most `last`, so its loads stay within the data: the last
  // byte read, start + 18, is at most last + 3, and the pattern has at least 4 bytes.
  for (; start + (vector_width - 1) <= last; start += vector_width) {
    const unsigned char* p = data + start;
    const auto matches = (load_vector(p) == first) & (load_vector(p + 1) == second) &
                         (load_vector(p + 2) == third) & (load_vector(p + 3) == fourth);
    if (!any_lane(matches)) continue;
    for (std::size_t lane = 0; lane < vector_width; ++lane) {
      if (std::memcmp(p + lane, pattern, pattern_length) == 0) return p + lane;
    }
  }
  for (; start <= last; ++start) {
    if (std::memcmp(data + start, pattern, pattern_length) == 0) return data + start;
  }
  return nullptr;
}

// The halves print signed, as scripts comparing reports expect: 65535 is -1.
void print_version_line(const version_record& record, std::FILE* out) {
  std::fprintf(out, "\t@ %08" PRIx64 ": %hd.%hd.%hd.%hd\n",
               static_cast<std::uint64_t>(record.position), static_cast<short>(record.major),
               static_cast<short>(record.minor), static_cast<short>(record.build),
               static_cast<short>(record.revision));
}

}  // namespace

const unsigned char* find_pattern(const unsigned char* data, std::size_t length,
                                  const unsigned char* pattern, std::size_t pattern_length) {
  if (pattern_length > length) return nullptr;
  if (pattern_length == 0) return data;
  if (pattern_length >= 4) return find_wide(data, length - pattern_length, pattern, pattern_length);
  // A short pattern: memchr finds each candidate for the first byte, the rest is compared
  // in place.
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

version_scan begin_version_scan(const file_image& image) {
  version_scan scan;
  version_record record;
  while (scan.records.size() < versions_found_ahead) {
    if (!find_version_record(image, &scan.resume, &record)) {
      scan.complete = true;
      break;
    }
    scan.records.push_back(record);
  }
  return scan;
}

void print_versions(const file_image& image, const version_scan& scan, std::FILE* out) {
  std::fputs("Versions:\n", out);
  for (const version_record& record : scan.records) print_version_line(record, out);
  if (!scan.complete) {
    std::size_t resume = scan.resume;
    version_record record;
    while (find_version_record(image, &resume, &record)) print_version_line(record, out);
  }
  std::fputs("\n", out);
}

std::vector<version_record> every_version_record(const file_image& image) {
  std::vector<version_record> records;
  std::size_t resume = 0;
  version_record record;
  while (find_version_record(image, &resume, &record)) records.push_back(record);
  return records;
}

void print_version_records(const std::vector<version_record>& records, std::FILE* out) {
  std::fputs("Versions:\n", out);
  for (const version_record& record : records) print_version_line(record, out);
  std::fputs("\n", out);
}

void scan_versions(const file_image& image, std::FILE* out) {
  print_versions(image, version_scan{}, out);
}
