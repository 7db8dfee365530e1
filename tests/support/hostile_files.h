// SPDX-License-Identifier: GPL-3.0-or-later
// Small files that each reached a fault in libbfd, built in memory: the inputs of the
// hostile-file tests, and seeds of the fuzzers, whose clang build sees some of those faults
// where GCC's sanitizers do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/pe_writer.h"

namespace hostile {

// An Apple SYM file of version 3.4 (32 bytes, a Pascal string "Version 3.4"), whose
// reader called abort(). Its target is no longer built.
fixture::bytes sym_version_3_4();

// An Apple SYM file of version 3.1, whose reader went on from a header it never read.
fixture::bytes sym_version_3_1();

// An i386 COFF object with one COMDAT section and no symbols: reading the COMDAT symbol
// added 0 to the symbol table's null pointer, which clang's UBSan stops on (GCC's does not).
fixture::bytes comdat_without_symbols();

// The same object with the section's symbol, whose long name sits at offset 1 of the
// string table, inside its size field: libbfd asserted on that before reading "".
fixture::bytes comdat_name_in_string_table_size();

// An ARM64 short import member as a file of its own (data symbol sample_data of
// sample.dll): the ARM64 target asserted when the import reader asked for an RVA howto.
fixture::bytes arm64_short_import();

// An ARM ELF object whose attributes give Tag_CPU_arch `value`, assembled by clang: libbfd
// asserted for 18 to 20 (ARMv8.1-A to ARMv8.3-A), which it knew no machine for, and for
// 2^31 and more. Throws when clang fails.
fixture::bytes arm_elf_cpu_arch(std::uint32_t value);

// A little-endian 32-bit MIPS ELF object whose one section, .MIPS.options, is empty:
// looking for its register-information option added 0 to the null pointer of its contents,
// which clang's UBSan stops on (GCC's does not).
fixture::bytes mips_empty_options_section();

// A Tektronix hex file with one section record, then `records` data records of one byte,
// each 8 KiB past the one before: libbfd's reader kept an 8 KiB chunk for each on a list
// that it walked for every byte, so the file cost time in the square of its size and
// hundreds of times its size in memory.
fixture::bytes tekhex_chunk_per_record(std::size_t records);

// Each file above under a name for the fuzzers' seeds.
struct named_file {
  const char* name;
  fixture::bytes contents;
};
std::vector<named_file> all_files();

}  // namespace hostile
