// SPDX-License-Identifier: GPL-3.0-or-later
// PE images for the identifiers' parsers, written in memory: import tables, Rich headers and
// certificate tables, and hostile forms of each. The inputs of the identifiers' tests, and
// seeds of the fuzzers and of the batch tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "identify/records.h"
#include "tests/support/hostile_files.h"
#include "tests/support/pe_writer.h"

namespace fixture {

// Where write_pe_image puts the optional header and the data directories, and the first
// section's address and raw data (an image of one section).
constexpr std::size_t pe_optional_header = 0x40 + 4 + 20;
constexpr std::size_t pe_directories = pe_optional_header + 96;
constexpr std::uint32_t first_section_address = 0x1000;
constexpr std::uint32_t first_section_raw = 0x200;

// A DLL and what is imported from it: names, or ordinals.
struct dll_imports {
  std::string name;
  std::vector<std::variant<std::string, unsigned>> symbols;
};

// A PE32 image whose one section, at first_section_address, holds an import directory for
// `dlls`: descriptors, then each DLL's lookup table, address table, name and hint/name entries.
bytes image_importing(const std::vector<dll_imports>& dlls);

// `image` (as write_pe_image writes it) with a Rich header of `entries` at 0x80, masked with
// `key`: the PE header moves from 0x40 to 0xc0 to make room, which the headers' padding takes.
bytes with_rich_header(bytes image, const std::vector<rich_entry>& entries, std::uint32_t key);

// The linker's checksum of a Rich header of `entries` at 0x80 of `image`.
std::uint32_t linker_checksum(const bytes& image, const std::vector<rich_entry>& entries);

// The hostile images of the identifiers' parsers: an import table cut short, ordinals out of
// range, a Rich header whose checksum is wrong, and certificate tables outside the file or of
// DER that runs past its end.
std::vector<hostile::named_file> hostile_identifier_files();

}  // namespace fixture
