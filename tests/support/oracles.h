// SPDX-License-Identifier: GPL-3.0-or-later
// Independent answers to check vaskol against: OpenSSL's MD5, objdump's and llvm-readobj's
// section tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// OpenSSL's MD5 of the bytes, as 32 lowercase hexadecimal digits.
std::string openssl_md5(const void* data, std::size_t size);

// What a section's digest must be: OpenSSL's MD5 of the bytes of [start, start + length)
// that the file holds; the empty message's for a length of 2^31 or more, whose add is
// ignored.
std::string expected_section_md5(const std::vector<unsigned char>& file, std::uint64_t start,
                                 std::uint64_t length);

// md5sum's digest of the file at `path`.
std::string md5sum_of(const std::string& path);

// The General information block that a file of `size` bytes with this MD5 must get.
std::string general_information(std::uint64_t size, const std::string& md5);

struct section_row {
  unsigned index;
  std::string name;
  std::uint64_t start;
  std::uint64_t length;
  std::string md5;  // empty in rows read from objdump

  bool operator==(const section_row&) const = default;
};

// Lets GoogleTest print a row readably when a comparison fails.
void PrintTo(const section_row& row, std::ostream* out);

// The section table that `objdump -h` prints for the file (no MD5). Throws on a row it
// cannot read, so that no section drops out of a comparison unseen.
std::vector<section_row> objdump_sections(const std::string& path);

// A report's Sections block, from its heading to the end (it is the last); "" if it has none.
std::string sections_block(const std::string& report);

// The section lines of a vaskol report's Sections block (up to its first empty line),
// read back into rows; a section that is not in the file has start 0 and, for its digest,
// "-". Throws on a line of the block that is neither a row, its heading, the column
// header, the no-section line nor an archive's line, so that no section drops out of a
// comparison unseen.
std::vector<section_row> report_sections(const std::string& report);

// One line of a report's Members block.
struct member_row {
  std::string path;
  std::uint64_t start;
  std::uint64_t length;
  std::string md5;
  std::string kind;
  std::string target;
  std::string arch;
  std::string name;  // as printed, escapes included

  bool operator==(const member_row&) const = default;
};

// Lets GoogleTest print a row readably when a comparison fails.
void PrintTo(const member_row& row, std::ostream* out);

// The Members block of a vaskol report, read back into rows: seven fields, then the name,
// which begins two columns after the architecture's column of 12, and may hold spaces.
std::vector<member_row> report_members(const std::string& report);

// The lines of the report's block "Sections of member PATH:", read back into rows as
// report_sections reads its block, and as strictly.
std::vector<section_row> report_member_sections(const std::string& report, const std::string& path);

// One member of an archive as `objdump -h` lists it: its name and section table. objdump
// walks the archive's top level only, and names a member's format on its own line.
struct objdump_member {
  std::string name;
  std::string format;
  std::vector<section_row> sections;
};

// The members that `objdump -h` lists for an archive, in its order.
std::vector<objdump_member> objdump_archive(const std::string& path);

// One section as `llvm-readobj --sections` prints it: each of its fields as printed, such
// as "Name" -> ".text (2E 74 65 78 74 00 00 00)", "Size" -> "0x18", "Offset" -> "640" or
// "Characteristics" -> "[ (0x60000020)".
struct readobj_section {
  std::map<std::string, std::string> fields;

  // The field up to its parenthesised part: a name without its bytes or string-table
  // offset, a type without its number ("" for the empty name). Throws if there is no such field.
  std::string word(const std::string& field) const;
  // The field's number, hexadecimal after 0x, else decimal; a flags list's value.
  // Throws if there is no such field or it holds no number.
  std::uint64_t number(const std::string& field) const;
};

// The sections that `llvm-readobj --sections` lists for the file, in its order.
std::vector<readobj_section> llvm_readobj_sections(const std::string& path);

// Mach-O's sections as libbfd lists them, from llvm-readobj's: libbfd names a section it
// knows by a dotted name made of the section's name without its "__" (__TEXT,__text is
// .text, __TEXT,__eh_frame .eh_frame), any other one "SEGMENT.section". Each row takes
// whichever of the two `reported` shows in its place, and the other form when it shows
// neither, so a wrong name still fails.
std::vector<section_row> mach_o_rows(const std::vector<readobj_section>& sections,
                                     const std::vector<section_row>& reported);

// The format that llvm-readobj names for the file: "COFF-ARM64", "elf64-littleriscv",
// "Mach-O arm64" and so on.
std::string llvm_readobj_format(const std::string& path);
