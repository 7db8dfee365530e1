// SPDX-License-Identifier: GPL-3.0-or-later
// A PE image's headers and section table as pefile 2023.2.7 reads them, and its way from an
// address (RVA) to the file's bytes: the model on which the import hash and the section
// entropies agree with pefile's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A little-endian load of `width` bytes at `offset`; the caller has checked the range.
inline std::uint32_t load_u32(const unsigned char* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}
inline std::uint16_t load_u16(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
inline std::uint64_t load_u64(const unsigned char* at) {
  return std::uint64_t{load_u32(at)} | std::uint64_t{load_u32(at + 4)} << 32;
}

// One section header, with the addresses that pefile derives from it.
struct pe_section_header {
  unsigned index = 0;  // its place in the section table, from 0
  std::string name;    // the 8-byte field up to its first NUL
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_pointer = 0;
  std::uint32_t characteristics = 0;
  std::uint64_t raw_pointer_adjusted = 0;  // rounded down to 0x200 when FileAlignment >= 0x200
  std::uint64_t address_adjusted = 0;      // rounded down to the section alignment
  // The addresses the section answers for: [first_address, end_address).
  std::uint64_t first_address = 0;
  std::uint64_t end_address = 0;
};

// A data directory entry and where it lies in the file.
struct pe_directory {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t entry_offset = 0;  // of the 8-byte entry in the optional header
};

// A range of the file's bytes: [offset, offset + length), always inside the file.
struct byte_span {
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct pe_view {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  bool pe32_plus = false;
  std::size_t optional_offset = 0;  // of the optional header
  std::uint32_t file_alignment = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t size_of_headers = 0;
  std::vector<pe_directory> directories;                 // as many as pefile reads, at most 16
  std::vector<pe_section_header> sections;               // sorted by address, as pefile keeps them
  std::size_t header_length = 0;                         // what pefile keeps as the headers' bytes
  mutable const pe_section_header* last_used = nullptr;  // pefile's lookup cache, which it
                                                         // consults first (overlaps differ)
};

// Reads the headers of the image of `size` bytes at `data` into `view`; false when pefile
// would refuse the file (no "MZ", no "PE\0\0" where e_lfanew points, no optional header of
// either kind, a section header cut short by the file's end). Reads nothing outside the
// image, and at most 0x800 section headers.
bool read_pe_view(const unsigned char* data, std::size_t size, pe_view* view);

// The section that holds address `rva`, as pefile's get_section_by_rva finds it, or null.
const pe_section_header* section_of_address(const pe_view& view, std::uint64_t rva);

// The bytes that pefile's get_data(rva, length) returns; `failed` is set where it would raise.
// The span may be shorter than asked, or empty.
byte_span bytes_at_address(const pe_view& view, std::uint64_t rva, std::uint64_t length,
                           bool* failed);

// The NUL-ended string at `rva`, at most `limit` bytes, as pefile's get_string_at_rva reads it
// (never failing: outside the file it is empty).
std::string_view string_at_address(const pe_view& view, std::uint64_t rva, std::size_t limit);

// The bytes of `section` as pefile's get_data() gives them for its entropy.
byte_span section_bytes(const pe_view& view, const pe_section_header& section);

// Whether pefile's get_offset_from_rva would raise for `rva`.
bool address_unmapped(const pe_view& view, std::uint64_t rva);
