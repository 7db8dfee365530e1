// SPDX-License-Identifier: GPL-3.0-or-later
// Builds small PE32 images, COFF objects and version records in memory for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

using bytes = std::vector<unsigned char>;

// Section characteristics used by the tests.
constexpr std::uint32_t code_section = 0x60000020;       // code, execute, read
constexpr std::uint32_t data_section = 0xc0000040;       // initialised data, read, write
constexpr std::uint32_t read_only_section = 0x40000040;  // initialised data, read
constexpr std::uint32_t bss_section = 0xc0000080;        // uninitialised data, read, write

constexpr std::uint32_t file_alignment = 0x200;
constexpr std::uint32_t section_alignment = 0x1000;

struct pe_section {
  std::string name;  // a name longer than 8 bytes goes to the string table
  bytes data = {};   // raw data; empty means the section has none in the file
  std::uint32_t characteristics = data_section;
  std::optional<std::uint32_t> virtual_size = std::nullopt;  // default: the data's size
  std::optional<std::uint32_t> raw_size = std::nullopt;    // default: the data's size, file-aligned
  std::optional<std::uint32_t> raw_offset = std::nullopt;  // default: the next file-aligned offset
};

struct pe_image {
  std::vector<pe_section> sections;
  bytes trailing;  // appended after everything else, like an installer's payload
};

// A PE32 (i386) executable: DOS stub header, COFF header, optional header, section
// table, each section's raw data at file-aligned offsets, a string table when a
// name needs one, then the trailing bytes.
bytes write_pe_image(const pe_image& image);

// Where a PE image of `section_count` sections puts its first section's raw data: the
// headers' size, file-aligned.
std::uint32_t pe_headers_size(std::size_t section_count);

// An i386 COFF object: COFF header, section table and raw data (no symbols).
bytes write_coff_object(const std::vector<pe_section>& sections);

// A 52-byte VS_FIXEDFILEINFO with the file version major.minor.build.revision.
bytes version_record(std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                     std::uint16_t revision);

// `count` bytes of a repeating pattern with a cycle of 251 bytes (a prime, so it
// never lines up with blocks or alignments), started at `seed`.
bytes pattern_bytes(std::size_t count, unsigned seed = 0);

// `length` bytes drawn at random (std::mt19937 from `seed`) from `variety` values, in runs of
// one value `runs` long, as zero padding and tables make them, the last `zeros` of them 0.
bytes drawn_bytes(std::size_t length, unsigned variety, unsigned seed, unsigned runs = 1,
                  std::size_t zeros = 0);

// Writes `contents` to `path`; false (with errno set) when that fails.
bool write_file(const std::string& path, const bytes& contents);

// Little-endian stores into a buffer that must already be large enough.
void put_u16(bytes& out, std::size_t offset, std::uint16_t value);
void put_u32(bytes& out, std::size_t offset, std::uint32_t value);

}  // namespace fixture
