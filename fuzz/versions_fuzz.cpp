// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the version scan prints exactly what a plain reference scan finds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/versions.h"

namespace {

// The scan as the rules state it, byte by byte, with no shortcuts.
std::string reference_scan(const std::uint8_t* data, std::size_t size) {
  std::string out = "Versions:\n";
  std::size_t resume = 0;
  for (;;) {
    std::size_t match = resume;
    while (match + 4 <= size && !(data[match] == 0xbd && data[match + 1] == 0x04 &&
                                  data[match + 2] == 0xef && data[match + 3] == 0xfe)) {
      ++match;
    }
    if (match + 4 > size || match + 16 > size) break;
    const auto half = [&](std::size_t at) {
      return static_cast<short>(data[match + at] | data[match + at + 1] << 8);
    };
    char line[64];
    std::snprintf(line, sizeof line, "\t@ %08zx: %hd.%hd.%hd.%hd\n", match + 12, half(10), half(8),
                  half(14), half(12));
    out += line;
    resume = match + 12;
  }
  return out + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  file_image image;
  image.size = size;
  image.buffer.reset(
      static_cast<unsigned char*>(std::malloc(size)));  // exact, so ASan sees overreads
  if (size != 0) std::memcpy(image.buffer.get(), data, size);

  char* text = nullptr;
  std::size_t text_size = 0;
  std::FILE* out = open_memstream(&text, &text_size);
  scan_versions(image, out);
  std::fclose(out);
  const bool same = std::string(text, text_size) == reference_scan(data, size);
  std::free(text);
  if (!same) std::abort();
  return 0;
}
