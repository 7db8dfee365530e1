// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the PE and COFF layouts that libbfd's pei-i386 and pe-i386 targets read.
#include "tests/support/pe_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace fixture {
namespace {

// Lays out PE32 images and COFF objects as byte vectors, and makes contents to put in them.
// write_pe_image and write_coff_object work alike: they reserve zeroed headers, let place_sections
// append the data and the string table, then fill the headers from the layouts it returns, because
// offsets and the symbol table's place are known only then. put_bytes grows the buffer as needed,
// while put_u16 and put_u32 write only within its present size. Sizes and offsets that a
// pe_section overrides are written to the headers as given, so images can contradict their own
// data.
constexpr std::uint16_t machine_i386 = 0x014c;
constexpr std::size_t pe_header_offset = 0x40;  // e_lfanew
constexpr std::size_t coff_header_size = 20;
constexpr std::size_t optional_header_size = 224;  // PE32 with 16 data directories
constexpr std::size_t section_header_size = 40;

// Works for any alignment but zero, not just powers of two: 600 aligned to 512 gives 1024, while 0
// and exact multiples stay as they are.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void put_bytes(bytes& out, std::size_t offset, const void* data, std::size_t count) {
  if (out.size() < offset + count) out.resize(offset + count);
  std::memcpy(out.data() + offset, data, count);
}

// Names of up to 8 bytes sit in the header; longer ones become "/offset" into the
// string table that follows the (empty) symbol table.
struct string_table {
  bytes strings;

  std::string header_name(const std::string& name) {
    // A name of exactly 8 bytes fills the field and has no terminating zero.
    if (name.size() <= 8) return name;
    std::string reference = "/";
    // Offsets count from the table's start, including its 4-byte length: the first long name is
    // "/4", and after one of 10 characters the next is "/15". Equal names are stored again each
    // time.
    reference += std::to_string(4 + strings.size());
    strings.insert(strings.end(), name.begin(), name.end());
    strings.push_back(0);
    return reference;
  }
  bytes contents() const {
    bytes out(4);
    // The length field counts its own four bytes.
    put_u32(out, 0, static_cast<std::uint32_t>(4 + strings.size()));
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
  }
};

// The values settled for one section, kept so that its header and the image's total size are
// worked out from the same numbers.
struct section_layout {
  std::string header_name;
  std::uint32_t virtual_size;
  std::uint32_t virtual_address;
  std::uint32_t raw_size;
  std::uint32_t raw_offset;
};

void put_section_header(bytes& out, std::size_t offset, const pe_section& section,
                        const section_layout& layout) {
  char name[8] = {};
  std::memcpy(name, layout.header_name.data(), std::min<std::size_t>(8, layout.header_name.size()));
  put_bytes(out, offset, name, sizeof name);
  put_u32(out, offset + 8, layout.virtual_size);
  put_u32(out, offset + 12, layout.virtual_address);
  put_u32(out, offset + 16, layout.raw_size);
  put_u32(out, offset + 20, layout.raw_offset);
  put_u32(out, offset + 24, 0);  // relocations
  put_u32(out, offset + 28, 0);  // line numbers
  put_u16(out, offset + 32, 0);
  put_u16(out, offset + 34, 0);
  put_u32(out, offset + 36, section.characteristics);
}

// Places each section's data from `cursor` on, each start aligned to `alignment`, and
// then the string table. Returns the layouts; `*symbol_table` is 0 without long names.
std::vector<section_layout> place_sections(bytes& out, const std::vector<pe_section>& sections,
                                           std::uint32_t cursor, std::uint32_t alignment,
                                           bool image, std::uint32_t* symbol_table) {
  string_table names;
  std::vector<section_layout> layouts;
  std::uint32_t virtual_address = section_alignment;
  for (const pe_section& section : sections) {
    const auto data_size = static_cast<std::uint32_t>(section.data.size());
    section_layout layout;
    layout.header_name = names.header_name(section.name);
    // An image's raw sizes are file-aligned; an object's are the data's own.
    layout.raw_size = section.raw_size.value_or(image ? align_up(data_size, alignment) : data_size);
    // An empty section gets offset 0 and leaves the cursor alone. An overridden offset may fall on
    // bytes already written, which the data then replaces.
    layout.raw_offset = section.raw_offset.value_or(data_size == 0 ? 0 : cursor);
    layout.virtual_size = image ? section.virtual_size.value_or(data_size) : 0;
    layout.virtual_address = image ? virtual_address : 0;
    if (data_size != 0) {
      put_bytes(out, layout.raw_offset, section.data.data(), data_size);
      // Pads the data with zeros up to the alignment; the max keeps the resize from cutting off
      // data that an override placed further on.
      out.resize(
          std::max<std::size_t>(out.size(), layout.raw_offset + align_up(data_size, alignment)));
      // Only data placed at the cursor moves it, so a section after an overridden one goes where
      // it would have gone without it. In an object, 5 bytes at 100 put the next section at 108.
      if (!section.raw_offset) cursor = layout.raw_offset + align_up(data_size, alignment);
    }
    // The larger of the two sizes counts, and at least 1, so that even an empty section takes up
    // an alignment unit and no two share an address.
    virtual_address +=
        align_up(std::max({layout.virtual_size, layout.raw_size, 1u}), section_alignment);
    layouts.push_back(layout);
  }
  *symbol_table = 0;
  // The header will declare zero symbols, so the string table begins right at the symbol table's
  // offset. Taking the larger of size and cursor puts it after all the data, overridden sections
  // included.
  if (!names.strings.empty()) {
    *symbol_table = static_cast<std::uint32_t>(std::max<std::size_t>(out.size(), cursor));
    const bytes table = names.contents();
    put_bytes(out, *symbol_table, table.data(), table.size());
  }
  return layouts;
}

void put_coff_header(bytes& out, std::size_t offset, std::size_t section_count,
                     std::uint32_t symbol_table, std::uint16_t optional_size,
                     std::uint16_t characteristics) {
  put_u16(out, offset, machine_i386);
  put_u16(out, offset + 2, static_cast<std::uint16_t>(section_count));
  put_u32(out, offset + 4, 0);  // time stamp: fixed, so images are reproducible
  put_u32(out, offset + 8, symbol_table);
  put_u32(out, offset + 12, 0);  // no symbols
  put_u16(out, offset + 16, optional_size);
  put_u16(out, offset + 18, characteristics);
}

}  // namespace

void put_u16(bytes& out, std::size_t offset, std::uint16_t value) {
  // Called for its bounds check alone: it throws std::out_of_range if the high byte would fall
  // outside, before either byte is written. The bytes go in little-endian order.
  out.at(offset + 1);
  out[offset] = static_cast<unsigned char>(value);
  out[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void put_u32(bytes& out, std::size_t offset, std::uint32_t value) {
  // Each half is checked by itself, so a value that straddles the end leaves its low half written
  // before the throw.
  put_u16(out, offset, static_cast<std::uint16_t>(value));
  put_u16(out, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

// One section needs 0x40 + 4 + 20 + 224 + 40 = 352 bytes before rounding up. write_pe_image starts
// the section data at the rounded size.
std::uint32_t pe_headers_size(std::size_t section_count) {
  const std::size_t section_table = pe_header_offset + 4 + coff_header_size + optional_header_size;
  return align_up(static_cast<std::uint32_t>(section_table + section_header_size * section_count),
                  file_alignment);
}

bytes write_pe_image(const pe_image& image) {
  const std::size_t coff_header = pe_header_offset + 4;
  const std::size_t optional_header = coff_header + coff_header_size;
  const std::size_t section_table = optional_header + optional_header_size;
  const std::uint32_t headers_size = pe_headers_size(image.sections.size());

  // Zero-filled at full size, so the fixed-offset writes below stay in range and each field they
  // skip reads as zero.
  bytes out(headers_size);
  out[0] = 'M';
  out[1] = 'Z';
  put_u32(out, 0x3c, pe_header_offset);
  put_bytes(out, pe_header_offset, "PE\0\0", 4);

  std::uint32_t symbol_table = 0;
  const std::vector<section_layout> layouts =
      place_sections(out, image.sections, headers_size, file_alignment, true, &symbol_table);
  // Relocations stripped, executable, 32-bit machine.
  put_coff_header(out, coff_header, image.sections.size(), symbol_table, optional_header_size,
                  0x0103);

  // Ends up one aligned span past the last section, since addresses only rise; with no sections it
  // stays at one unit. The span must be computed as place_sections computes it, or the size and
  // the addresses would disagree.
  std::uint32_t image_size = section_alignment;
  for (const section_layout& layout : layouts) {
    image_size = layout.virtual_address +
                 align_up(std::max({layout.virtual_size, layout.raw_size, 1u}), section_alignment);
  }
  const std::size_t o = optional_header;
  put_u16(out, o, 0x010b);                                                 // PE32
  out[o + 2] = 2;                                                          // linker version 2.0
  put_u32(out, o + 16, layouts.empty() ? 0 : layouts[0].virtual_address);  // entry point
  put_u32(out, o + 28, 0x00400000);                                        // image base
  put_u32(out, o + 32, section_alignment);
  put_u32(out, o + 36, file_alignment);
  put_u16(out, o + 40, 4);  // operating system 4.0
  put_u16(out, o + 48, 4);  // subsystem 4.0
  put_u32(out, o + 56, image_size);
  put_u32(out, o + 60, headers_size);
  put_u16(out, o + 68, 3);  // console
  put_u32(out, o + 72, 0x100000);
  put_u32(out, o + 76, 0x1000);
  put_u32(out, o + 80, 0x100000);
  put_u32(out, o + 84, 0x1000);
  // The directories follow at 96, and 96 + 16 * 8 is the 224 bytes of optional_header_size.
  put_u32(out, o + 92, 16);  // data directories, all empty

  for (std::size_t i = 0; i < layouts.size(); ++i) {
    put_section_header(out, section_table + section_header_size * i, image.sections[i], layouts[i]);
  }
  // Added last, after any string table, so no section placed by the cursor covers these bytes.
  out.insert(out.end(), image.trailing.begin(), image.trailing.end());
  return out;
}

// An object starts directly with the COFF header: no "MZ" stub, signature or optional header. Data
// is aligned to 4 bytes, and the virtual sizes and addresses stay 0 whatever a section asks for.
bytes write_coff_object(const std::vector<pe_section>& sections) {
  const std::size_t section_table = coff_header_size;
  const auto data_start =
      static_cast<std::uint32_t>(section_table + section_header_size * sections.size());
  bytes out(data_start);
  std::uint32_t symbol_table = 0;
  const std::vector<section_layout> layouts =
      place_sections(out, sections, data_start, 4, false, &symbol_table);
  put_coff_header(out, 0, sections.size(), symbol_table, 0, 0);
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    put_section_header(out, section_table + section_header_size * i, sections[i], layouts[i]);
  }
  return out;
}

// Packs two 16-bit parts into each word, the first in the high half: 1, 2, 3, 4 gives 0x00010002
// and 0x00030004. File and product versions are the same, and the words not set here stay zero.
bytes version_record(std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                     std::uint16_t revision) {
  bytes out(52);
  put_u32(out, 0, 0xfeef04bd);                              // dwSignature
  put_u32(out, 4, 0x00010000);                              // dwStrucVersion 1.0
  put_u32(out, 8, std::uint32_t{major} << 16 | minor);      // dwFileVersionMS
  put_u32(out, 12, std::uint32_t{build} << 16 | revision);  // dwFileVersionLS
  put_u32(out, 16, std::uint32_t{major} << 16 | minor);     // dwProductVersionMS
  put_u32(out, 20, std::uint32_t{build} << 16 | revision);  // dwProductVersionLS
  put_u32(out, 24, 0x3f);                                   // dwFileFlagsMask
  put_u32(out, 32, 0x00040004);                             // VOS_NT_WINDOWS32
  put_u32(out, 36, 1);                                      // VFT_APP
  return out;
}

bool write_file(const std::string& path, const bytes& contents) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written =
      contents.empty() || std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  // fclose comes first in the expression so that the file is closed even after a short write, and
  // its result counts because buffered data may fail to reach the disk only then. A failed write
  // can leave a partial file behind.
  return std::fclose(file) == 0 && written;
}

bytes pattern_bytes(std::size_t count, unsigned seed) {
  bytes out(count);
  // The values run from 0 to 250 and repeat every 251 bytes, a prime, so blocks at different
  // power-of-two offsets differ. Seeds that are 251 apart give the same bytes.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>((i + seed) % 251);
  return out;
}

// Repeats one drawn value for `runs` bytes at a time, then clears the tail. `variety` and `runs`
// must not be zero, as both are divisors. std::mt19937's sequence is fixed by the standard, and
// reducing it with % rather than a distribution gives the same bytes with every library.
bytes drawn_bytes(std::size_t length, unsigned variety, unsigned seed, unsigned runs,
                  std::size_t zeros) {
  std::mt19937 random(seed);
  bytes out(length);
  unsigned value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (i % runs == 0) value = random() % variety;
    out[i] = static_cast<unsigned char>(value);
  }
  // `zeros` is capped at the length, so a larger value clears the whole buffer instead of reaching
  // before its start.
  std::fill(out.end() - static_cast<std::ptrdiff_t>(std::min(zeros, length)), out.end(), 0);
  return out;
}

}  // namespace fixture
