// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/identifier_files.h"

#include <algorithm>
#include <stdexcept>

namespace fixture {

// Builds small PE32 images in memory by patching header fields, at fixed offsets, in what
// write_pe_image returns. image_importing grows one section piece by piece and fills in its tables
// once the addresses are known. with_rich_header opens a gap before the PE header and writes
// masked records into it, and linker_checksum gives the key those records would carry if they were
// genuine. hostile_identifier_files combines the three and spoils chosen fields, so its offsets
// depend on the exact layouts that the others produce.
bytes image_importing(const std::vector<dll_imports>& dlls) {
  bytes section(20 * (dlls.size() + 1));
  // The address that the next appended byte will get. It follows the section's current size, so
  // call it before appending what it is to point to.
  const auto here = [&] {
    return static_cast<std::uint32_t>(first_section_address + section.size());
  };
  for (std::size_t d = 0; d < dlls.size(); ++d) {
    std::vector<std::uint32_t> thunks;
    const std::uint32_t lookup = here();
    // Each table has a 4-byte entry per symbol and a closing zero entry, which resize supplies:
    // one symbol takes 8 * 2 = 16 bytes. The values wait in `thunks` until the names have
    // addresses.
    section.resize(section.size() + 8 * (dlls[d].symbols.size() + 1));  // both tables
    const std::uint32_t dll_name = here();
    section.insert(section.end(), dlls[d].name.begin(), dlls[d].name.end());
    section.push_back(0);
    for (const auto& symbol : dlls[d].symbols) {
      if (const unsigned* ordinal = std::get_if<unsigned>(&symbol)) {
        thunks.push_back(0x80000000u | *ordinal);
      } else {
        // Hint/name entries start at even addresses; the section's own address is even, so an even
        // size is enough.
        if (section.size() % 2) section.push_back(0);
        thunks.push_back(here());
        section.push_back(0);  // hint
        section.push_back(0);
        const std::string& name = std::get<std::string>(symbol);
        section.insert(section.end(), name.begin(), name.end());
        section.push_back(0);
      }
    }
    const std::size_t table = lookup - first_section_address;
    const std::size_t count = thunks.size() + 1;
    for (std::size_t i = 0; i < thunks.size(); ++i) {
      put_u32(section, table + 4 * i, thunks[i]);
      put_u32(section, table + 4 * (count + i), thunks[i]);
    }
    put_u32(section, 20 * d, lookup);
    put_u32(section, 20 * d + 12, dll_name);
    put_u32(section, 20 * d + 16, static_cast<std::uint32_t>(lookup + 4 * count));
  }
  bytes image = write_pe_image({{{".idata", section}}, {}});
  put_u32(image, pe_directories + 8, first_section_address);  // the import directory
  put_u32(image, pe_directories + 12, static_cast<std::uint32_t>(20 * (dlls.size() + 1)));
  return image;
}

bytes with_rich_header(bytes image, const std::vector<rich_entry>& entries, std::uint32_t key) {
  constexpr std::size_t moved = 0xc0;
  // Counts a single 40-byte section header, so the image must have one section. At most five
  // entries fit: 0x80 + 16 + 8 * 5 + 8 = 0xc0.
  const std::size_t header_end = pe_optional_header + 224 + 40;
  if (header_end + (moved - 0x40) > first_section_raw ||
      0x80 + 16 + 8 * entries.size() + 8 > moved) {
    throw std::length_error("no room for the Rich header in the image's headers");
  }
  // The ranges overlap (0x40..0x160 goes to 0xc0..0x1e0), so the copy runs from the end. Section
  // data stays where it was and raw offsets still hold, but pe_directories no longer fits the
  // result.
  std::copy_backward(image.begin() + 0x40, image.begin() + header_end,
                     image.begin() + header_end + (moved - 0x40));
  std::fill(image.begin() + 0x40, image.begin() + moved, 0);
  put_u32(image, 0x3c, moved);
  std::size_t at = 0x80;
  put_u32(image, at, 0x536e6144 ^ key);  // "DanS"
  for (int i = 1; i < 4; ++i) put_u32(image, at + 4 * i, key);
  at += 16;
  for (const rich_entry& entry : entries) {
    put_u32(image, at, (std::uint32_t{entry.product} << 16 | entry.build) ^ key);
    put_u32(image, at + 4, entry.count ^ key);
    at += 8;
  }
  put_u32(image, at, 0x68636952);  // "Rich"
  put_u32(image, at + 4, key);
  return image;
}

std::uint32_t linker_checksum(const bytes& image, const std::vector<rich_entry>& entries) {
  const auto rotate = [](std::uint32_t value, unsigned count) {
    // Counts wrap at 32, so an entry count of 77 rotates by 13; zero is split off because a shift
    // by 32 is undefined.
    count &= 31;
    return count ? (value << count | value >> (32 - count)) : value;
  };
  std::uint32_t sum = 0x80;
  for (unsigned i = 0; i < 0x80; ++i) {
    // The PE header's offset at 0x3c is left out of the sum. The image must hold at least 0x80
    // bytes.
    if (i < 0x3c || i >= 0x40) sum += rotate(image[i], i);
  }
  for (const rich_entry& entry : entries) {
    sum += rotate(std::uint32_t{entry.product} << 16 | entry.build, entry.count);
  }
  return sum;
}

std::vector<hostile::named_file> hostile_identifier_files() {
  std::vector<hostile::named_file> files;
  // Cut inside the second DLL's tables.
  const bytes imports =
      image_importing({{"kernel32.dll", {std::string("ExitProcess")}}, {"ws2_32.dll", {115u}}});
  files.push_back({"imports-cut-short", bytes(imports.begin(), imports.end() - 40)});
  // Ordinal entries with bits above their 16, as pefile's test of a crafted table has.
  bytes ordinals = image_importing({{"ws2_32.dll", {115u, 3u}}});
  // One DLL's descriptors take 40 bytes, so its lookup table is at 40 and, three entries later,
  // its address table at 52. The second entry is replaced in both, which keeps the tables in
  // agreement.
  put_u32(ordinals, first_section_raw + 40 + 4, 0x80012345u);
  put_u32(ordinals, first_section_raw + 40 + 12 + 4, 0x80012345u);
  files.push_back({"imports-ordinals-out-of-range", ordinals});
  // A Rich header masked with a key that is not its checksum.
  const std::vector<rich_entry> entries = {{0x0104, 30729, 12}, {0x0093, 30729, 3}, {1, 0, 77}};
  const bytes base = write_pe_image({{{".text", pattern_bytes(600)}}, {}});
  // The sum reads the bytes below 0x80, which the move changes, so it is taken from a moved image;
  // the key used there does not affect it.
  const std::uint32_t right = linker_checksum(with_rich_header(base, entries, 0), entries);
  files.push_back({"rich-bad-checksum", with_rich_header(base, entries, right ^ 0x10u)});
  // A certificate table past the file's end, and one of SignedData whose DER runs past it.
  bytes outside = base;
  // This directory holds a file offset, not an address: the table's first four bytes are in the
  // file and its last four are not.
  put_u32(outside, pe_directories + 32, static_cast<std::uint32_t>(base.size() - 4));
  put_u32(outside, pe_directories + 36, 8);
  files.push_back({"certificate-outside-file", outside});
  const bytes der = {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x06, 0x09, 0x2a, 0x86, 0x48,
                     0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02, 0xa0, 0x82, 0xff, 0xff, 0x30};
  bytes certificate(8);
  put_u32(certificate, 0, static_cast<std::uint32_t>(8 + der.size()));
  put_u16(certificate, 4, 0x0200);
  put_u16(certificate, 6, 2);
  certificate.insert(certificate.end(), der.begin(), der.end());
  bytes malformed = base;
  malformed.insert(malformed.end(), certificate.begin(), certificate.end());
  put_u32(malformed, pe_directories + 32, static_cast<std::uint32_t>(base.size()));
  put_u32(malformed, pe_directories + 36, static_cast<std::uint32_t>(certificate.size()));
  files.push_back({"certificate-der-past-its-end", malformed});
  return files;
}

}  // namespace fixture
