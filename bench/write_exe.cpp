// Writes a PE executable of a given size whose sections cover the file, for whole-program timing.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tests/support/pe_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: write_exe <output.exe> <bytes>\n", stderr);
    return 2;
  }
  using namespace fixture;
  const std::size_t total = std::strtoull(argv[2], nullptr, 10);
  if (total < 10 * 0x200) {
    std::fputs("write_exe: the smallest size is 5120 bytes\n", stderr);
    return 2;
  }
  // Sections of about a tenth of the file each, of random bytes, and one version record.
  std::mt19937 generator(7);
  pe_image image;
  const char* names[] = {".text", ".rdata", ".data",  ".rsrc",  ".reloc",
                         ".tls",  ".idata", ".edata", ".pdata", ".didat"};
  for (const char* name : names) {
    bytes data(total / 10);
    for (unsigned char& byte : data) byte = static_cast<unsigned char>(generator());
    image.sections.push_back({.name = name, .data = std::move(data)});
  }
  const bytes record = version_record(6, 1, 7601, 17514);
  std::copy(record.begin(), record.end(), image.sections[3].data.begin() + 0x100);
  const bytes out = write_pe_image(image);

  if (!write_file(argv[1], out)) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
