// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a PE executable of a given size whose sections cover the file, for whole-program timing.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tests/support/pe_writer.h"

namespace {

fixture::bytes random_bytes(std::size_t count, std::mt19937& generator) {
  fixture::bytes data(count);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(generator());
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs(
        "usage: write_exe <output.exe> <bytes> [<sections>]\n"
        "  with <sections>, that many sections all name the same range: the whole of the data\n",
        stderr);
    return 2;
  }
  using namespace fixture;
  const std::size_t total = std::strtoull(argv[2], nullptr, 10);
  if (total < 10 * 0x200) {
    std::fputs("write_exe: the smallest size is 5120 bytes\n", stderr);
    return 2;
  }
  std::mt19937 generator(7);
  pe_image image;
  if (argc == 4) {
    // One section holds the data; the others claim its raw bytes as their own, as a crafted
    // file may.
    const std::size_t count = std::strtoull(argv[3], nullptr, 10);
    const auto size = static_cast<std::uint32_t>(total);
    image.sections.push_back({.name = ".data", .data = random_bytes(size, generator)});
    for (std::size_t i = 1; i < count; ++i) {
      image.sections.push_back({.name = ".copy",
                                .virtual_size = size,
                                .raw_size = size,
                                .raw_offset = pe_headers_size(count)});
    }
  } else {
    // Sections of about a tenth of the file each, of random bytes, and one version record.
    const char* names[] = {".text", ".rdata", ".data",  ".rsrc",  ".reloc",
                           ".tls",  ".idata", ".edata", ".pdata", ".didat"};
    for (const char* name : names) {
      image.sections.push_back({.name = name, .data = random_bytes(total / 10, generator)});
    }
    const bytes record = version_record(6, 1, 7601, 17514);
    std::copy(record.begin(), record.end(), image.sections[3].data.begin() + 0x100);
  }
  const bytes out = write_pe_image(image);

  if (!write_file(argv[1], out)) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
