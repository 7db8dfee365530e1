// SPDX-License-Identifier: GPL-3.0-or-later
// The bytes of each file that reached a fault in libbfd.
#include "tests/support/hostile_files.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace hostile {
namespace {

using fixture::bytes;
using fixture::put_u16;
using fixture::put_u32;

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// A SYM file starts with its version as a Pascal string in a 32-byte field.
bytes sym_file(const std::string& version) {
  bytes file(32);
  file[0] = static_cast<unsigned char>(version.size());
  std::copy(version.begin(), version.end(), file.begin() + 1);
  return file;
}

constexpr std::uint32_t lnk_comdat = 0x1000;  // IMAGE_SCN_LNK_COMDAT
constexpr std::size_t symbol_size = 18;

bytes comdat_object() {
  return fixture::write_coff_object({{.name = ".text",
                                      .data = fixture::pattern_bytes(16, 7),
                                      .characteristics = fixture::code_section | lnk_comdat}});
}

// What Tektronix hex sums for a record's checksum: digits 0-9, A-Z 10-35, then $ % . _,
// then a-z from 40.
unsigned tekhex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 40;
  return c == '$' ? 36 : c == '%' ? 37 : c == '.' ? 38 : 39;
}

// %, the record's length in two hex digits (counting itself, the type and the checksum),
// the type, the checksum of the length, type and body, then the body.
std::string tekhex_record(char type, const std::string& body) {
  char length[3];
  std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(body.size() + 5));
  unsigned sum = tekhex_value(length[0]) + tekhex_value(length[1]) + tekhex_value(type);
  for (const char c : body) sum += tekhex_value(c);
  char checksum[3];
  std::snprintf(checksum, sizeof checksum, "%02X", sum & 0xff);
  return std::string("%") + length + type + checksum + body + "\n";
}

}  // namespace

bytes sym_version_3_4() { return sym_file("Version 3.4"); }

bytes sym_version_3_1() { return sym_file("Version 3.1"); }

bytes comdat_without_symbols() { return comdat_object(); }

bytes comdat_name_in_string_table_size() {
  bytes file = comdat_object();
  const auto symbol_table = static_cast<std::uint32_t>(file.size());
  bytes symbols(2 * symbol_size + 4);
  put_u32(symbols, 0, 0);                // a name in the string table ...
  put_u32(symbols, 4, 1);                // ... at offset 1, inside the table's size field
  put_u16(symbols, 12, 1);               // section 1, .text
  symbols[16] = 3;                       // C_STAT
  symbols[17] = 1;                       // one auxiliary record, the section's, all zero
  put_u32(symbols, 2 * symbol_size, 4);  // the string table: its size field alone
  put_u32(file, 8, symbol_table);        // PointerToSymbolTable
  put_u32(file, 12, 2);                  // NumberOfSymbols, the auxiliary record included
  file.insert(file.end(), symbols.begin(), symbols.end());
  return file;
}

bytes arm64_short_import() {
  const std::string names("sample_data\0sample.dll\0", 23);
  bytes file(20);
  put_u16(file, 0, 0);                                          // Sig1: IMAGE_FILE_MACHINE_UNKNOWN
  put_u16(file, 2, 0xffff);                                     // Sig2
  put_u16(file, 4, 0);                                          // Version
  put_u16(file, 6, 0xaa64);                                     // Machine: ARM64
  put_u32(file, 8, 0);                                          // TimeDateStamp
  put_u32(file, 12, static_cast<std::uint32_t>(names.size()));  // SizeOfData
  put_u16(file, 16, 0);                                         // OrdinalHint
  put_u16(file, 18, 1 | 1 << 2);  // Type IMPORT_DATA, NameType IMPORT_NAME
  file.insert(file.end(), names.begin(), names.end());
  return file;
}

bytes arm_elf_cpu_arch(std::uint32_t value) {
  const temp_dir dir;
  const std::string source = dir.write(
      "arch.s",
      text_bytes(".eabi_attribute Tag_CPU_arch, " + std::to_string(value) + "\n.text\nbx lr\n"));
  const std::string object = dir.path() + "/arch.o";
  shell_output("clang --target=armv7-linux-gnueabihf -c " + shell_quote(source) + " -o " +
               shell_quote(object));
  return read_file(object);
}

bytes mips_empty_options_section() {
  const std::string names(".MIPS.options\0.shstrtab\0", 24);
  constexpr std::size_t header_size = 52, section_header_size = 40;
  const std::size_t section_headers = header_size + 1 + names.size() + 3;  // 4-aligned
  bytes file(section_headers + 3 * section_header_size);
  const std::string ident =
      "\x7f"
      "ELF\x01\x01\x01";  // 32-bit, little-endian, version 1
  std::copy(ident.begin(), ident.end(), file.begin());
  put_u16(file, 16, 1);                                            // e_type: ET_REL
  put_u16(file, 18, 8);                                            // e_machine: EM_MIPS
  put_u32(file, 20, 1);                                            // e_version
  put_u32(file, 32, static_cast<std::uint32_t>(section_headers));  // e_shoff
  put_u16(file, 40, header_size);                                  // e_ehsize
  put_u16(file, 46, section_header_size);                          // e_shentsize
  put_u16(file, 48, 3);                                            // e_shnum
  put_u16(file, 50, 2);                                            // e_shstrndx
  std::copy(names.begin(), names.end(), file.begin() + header_size + 1);
  // Section 0 stays all zero. Section 1: .MIPS.options, SHT_MIPS_OPTIONS, allocated, empty.
  const std::size_t options = section_headers + section_header_size;
  put_u32(file, options, 1);                 // sh_name
  put_u32(file, options + 4, 0x7000000d);    // sh_type
  put_u32(file, options + 8, 2);             // sh_flags: SHF_ALLOC
  put_u32(file, options + 16, header_size);  // sh_offset
  put_u32(file, options + 32, 8);            // sh_addralign
  put_u32(file, options + 36, 1);            // sh_entsize
  // Section 2: .shstrtab, SHT_STRTAB, holding the names.
  const std::size_t strings = options + section_header_size;
  put_u32(file, strings, 15);                                                 // sh_name
  put_u32(file, strings + 4, 3);                                              // sh_type
  put_u32(file, strings + 16, header_size);                                   // sh_offset
  put_u32(file, strings + 20, static_cast<std::uint32_t>(1 + names.size()));  // sh_size
  put_u32(file, strings + 32, 1);                                             // sh_addralign
  return file;
}

bytes tekhex_chunk_per_record(std::size_t records) {
  // Section T_SEGMENT from address 0 (one digit) to 0xffff (eight digits).
  std::string text = tekhex_record('3',
                                   "9T_SEGMENT1108"
                                   "0000FFFF");
  for (std::size_t i = 0; i < records; ++i) {
    char body[16];
    std::snprintf(body, sizeof body, "8%08zX01", i * 0x2000);  // one byte, 01, at i * 8 KiB
    text += tekhex_record('6', body);
  }
  return text_bytes(text + tekhex_record('8', "10"));  // the end: start address 0
}

std::vector<named_file> all_files() {
  return {
      {"sym-version-3.4", sym_version_3_4()},
      {"sym-version-3.1", sym_version_3_1()},
      {"comdat-without-symbols", comdat_without_symbols()},
      {"comdat-name-in-string-table-size", comdat_name_in_string_table_size()},
      {"arm64-short-import", arm64_short_import()},
      {"arm-elf-cpu-arch-v8.1a", arm_elf_cpu_arch(18)},
      {"arm-elf-cpu-arch-2-to-the-31", arm_elf_cpu_arch(0x80000000)},
      {"mips-empty-options-section", mips_empty_options_section()},
      {"tekhex-chunk-per-record", tekhex_chunk_per_record(3000)},
  };
}

}  // namespace hostile
