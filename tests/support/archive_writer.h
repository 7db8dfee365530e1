// SPDX-License-Identifier: GPL-3.0-or-later
// Builds ar archives, Mach-O universal files, AIX archives and Windows short imports in
// memory for tests, valid or damaged field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pe_writer.h"

namespace fixture {

// One member of an ar archive. A name of up to 15 bytes is written in the header as
// "name/"; a longer one goes to the GNU name table ("//") and the header refers to it.
struct ar_member {
  std::string name;
  bytes data = {};
  std::optional<std::string> name_field = std::nullopt;  // the header's 16-byte name field
  std::optional<std::string> size_field = std::nullopt;  // the header's 10-byte size field
  std::optional<std::string> end_field = std::nullopt;   // its 2-byte end marker, else "`\n"
};

// "!<arch>\n" (or another magic: "!<thin>\n" makes the bytes a thin archive's), the name
// table when a name needs one, then each member: its 60-byte header and its data, padded
// with a line end to an even length. No symbol map.
bytes write_ar_archive(const std::vector<ar_member>& members,
                       const std::string& magic = "!<arch>\n");

// Mach-O CPU types for the slices of a universal file.
constexpr std::uint32_t mach_o_cpu_x86_64 = 0x01000007;
constexpr std::uint32_t mach_o_cpu_arm64 = 0x0100000c;
constexpr std::uint32_t mach_o_cpu_i386 = 7;

struct fat_slice {
  std::uint32_t cpu_type;
  std::uint32_t cpu_subtype;
  bytes data;
  std::optional<std::uint32_t> offset = std::nullopt;  // default: the next multiple of 16
  std::optional<std::uint32_t> size = std::nullopt;    // default: the data's size
};

// A universal (fat) file: the big-endian header and one entry per slice, each slice's
// data at its offset (16-byte aligned, in order, by default).
bytes write_universal(const std::vector<fat_slice>& slices);

// One member of an AIX small archive. Its header's "next member" offset is, by default,
// where the next member begins (0 for the last one).
struct aix_member {
  std::string name;
  bytes data = {};
  std::optional<std::uint64_t> next_offset = std::nullopt;
};

// An AIX small archive ("<aiaff>\n") without a symbol table: the 68-byte file header, then
// each member's 88-byte header, name, "`\n" and data, each member at an even offset.
// `member_offsets`, when given, receives where each member's header begins.
bytes write_aix_archive(const std::vector<aix_member>& members,
                        std::vector<std::uint64_t>* member_offsets = nullptr);

// A Windows short import, as import libraries hold them: the 20-byte import header, then
// the symbol's and the DLL's names. `machine` is a COFF machine (0x8664 for x86-64).
bytes short_import(std::uint16_t machine, const std::string& symbol, const std::string& dll,
                   bool data = false);

}  // namespace fixture
