// SPDX-License-Identifier: GPL-3.0-or-later
// Files that reached a fault inside libbfd: each gets its whole report and status 0, with
// nothing on standard error but libbfd's ordinary warnings: no assertion, no internal
// error, and, in the sanitizer build, no report of the sanitizers.
#include "tests/support/hostile_files.h"

#include <bfd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "report/libbfd.h"
#include "report/sections.h"
#include "tests/support/archive_writer.h"
#include "tests/support/in_process.h"
#include "tests/support/oracles.h"
#include "tests/support/pe_writer.h"
#include "tests/support/row_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

using fixture::bytes;

const char* const no_sections =
    "Sections:\n\tno section information for this file; probably not an executable\n";

struct hostile_case {
  const char* name;
  bytes (*make)();
  // Where the sections to expect come from: the system's objdump, for a format it reads;
  // else `rows`, from what the file holds; with neither, the no-section line.
  bool objdump_reads_it;
  std::vector<section_row> rows;
  // libbfd's warnings on standard error, "%s" standing for the path.
  const char* warnings;
};

void PrintTo(const hostile_case& row, std::ostream* out) { *out << row.name; }

bytes tekhex_of_12000_records() { return hostile::tekhex_chunk_per_record(12000); }
bytes arm_elf_of_armv8_1a() { return hostile::arm_elf_cpu_arch(18); }
bytes arm_elf_of_arch_2_to_the_31() { return hostile::arm_elf_cpu_arch(0x80000000); }

const hostile_case kCases[] = {
    // The SYM target is no longer built. Its reader aborted on this one: status 1 and no
    // report at all ...
    {"Apple SYM file of version 3.4", hostile::sym_version_3_4, false, {}, ""},
    // ... and listed a section "symbols" for this one, from a header it had not read.
    {"Apple SYM file of version 3.1", hostile::sym_version_3_1, false, {}, ""},
    // Clang's UBSan stopped at the null symbol table; GCC's does not see it, the fuzzers'
    // seeds hold this file for that.
    {"COMDAT section without symbols", hostile::comdat_without_symbols, true, {}, ""},
    // Was an "assertion fail ... coffgen.c" line before the warning.
    {"COMDAT symbol named inside the string table's size field",
     hostile::comdat_name_in_string_table_size,
     true,
     {},
     "BFD: %s: warning: COMDAT symbol '' does not match section name '.text'\n"},
    // Was an "assertion fail ... coff-aarch64.c" line, and the image's stream was left
    // open (the second test below). libbfd makes an import's sections itself, none with
    // bytes in the file, so all at 0: .idata$4 and .idata$5 a 4-byte entry each,
    // .idata$6 the 2-byte hint, "sample_data", its NUL and a spare byte.
    {"ARM64 short import",
     hostile::arm64_short_import,
     false,
     {{0, ".idata$4", 0, 4, ""}, {1, ".idata$5", 0, 4, ""}, {2, ".idata$6", 0, 15, ""}},
     ""},
    // Each was an "assertion fail ... elf32-arm.c" line: libbfd had no machine for
    // ARMv8.1-A, and took 2^31 for a negative number.
    {"ARM ELF of ARMv8.1-A", arm_elf_of_armv8_1a, true, {}, ""},
    {"ARM ELF whose architecture is 2 to the 31", arm_elf_of_arch_2_to_the_31, true, {}, ""},
    // Clang's UBSan stopped at the null contents of the empty section.
    {"MIPS ELF with an empty options section", hostile::mips_empty_options_section, true, {}, ""},
    // The section record's range, 0 to 0xffff; a Tektronix section has no file position
    // of its own. Its cost is checked below.
    {"Tektronix hex with a chunk per record",
     tekhex_of_12000_records,
     false,
     {{0, "T_SEGMENT", 0, 0xffff, ""}},
     ""},
};

std::string with_path(const std::string& text, const std::string& path) {
  std::string out = text;
  for (std::size_t at = out.find("%s"); at != std::string::npos; at = out.find("%s", at)) {
    out.replace(at, 2, path);
    at += path.size();
  }
  return out;
}

class HostileFiles : public testing::TestWithParam<hostile_case> {};

TEST_P(HostileFiles, GetTheirWholeReportAndOnlyLibbfdsWarnings) {
  const hostile_case& row = GetParam();
  const bytes contents = row.make();
  const temp_file file(contents);
  const run_result run = run_vaskol({file.path()});
  EXPECT_EQ(run.status(), 0) << run.err;
  EXPECT_EQ(run.err, with_path(row.warnings, file.path()));
  EXPECT_EQ(run.out.substr(0, run.out.find("Sections:\n")),
            general_information(contents.size(), openssl_md5(contents.data(), contents.size())) +
                "Versions:\n\n");

  std::vector<section_row> expected =
      row.objdump_reads_it ? objdump_sections(file.path()) : row.rows;
  if (!row.objdump_reads_it && row.rows.empty()) {
    EXPECT_EQ(sections_block(run.out), no_sections);
    return;
  }
  ASSERT_FALSE(expected.empty()) << "objdump lists no sections";
  for (section_row& section : expected) {
    section.md5 = expected_section_md5(contents, section.start, section.length);
  }
  EXPECT_EQ(report_sections(run.out), expected);
}

TEST_P(HostileFiles, LeaveNoStreamOfLibbfdsOpen) {
  // libbfd's reader of short import members switched to a copy in memory without closing
  // the stream it read the member through.
  const file_image image = image_of(GetParam().make());
  const image_stream_counts before = image_stream_activity();
  section_table table;
  ASSERT_TRUE(read_section_table("hostile", image, &table));
  const image_stream_counts after = image_stream_activity();
  EXPECT_EQ(after.opened - before.opened, 1u);
  EXPECT_EQ(after.closed - before.closed, 1u);
}

INSTANTIATE_TEST_SUITE_P(Findings, HostileFiles, testing::ValuesIn(kCases), row_name());

// A stream of libbfd's over bytes in memory that notes each read it serves and each close.
struct noted_read {
  file_ptr offset;
  file_ptr count;
  bool operator==(const noted_read&) const = default;
};
struct noted_stream {
  const bytes* contents = nullptr;
  std::vector<noted_read> reads = {};
  int closes = 0;  // of the handle on the file itself, not of its members
  bool read_after_close = false;
};

void* open_noted(bfd*, void* stream) { return stream; }

file_ptr read_noted(bfd*, void* opaque, void* buffer, file_ptr count, file_ptr offset) {
  auto* stream = static_cast<noted_stream*>(opaque);
  if (stream->closes != 0) stream->read_after_close = true;
  stream->reads.push_back({offset, count});
  const auto size = static_cast<file_ptr>(stream->contents->size());
  if (count < 0 || offset < 0) return -1;
  if (offset >= size) return 0;
  const file_ptr served = std::min(count, size - offset);
  std::memcpy(buffer, stream->contents->data() + offset, static_cast<std::size_t>(served));
  return served;
}

int close_noted(bfd* handle, void* opaque) {
  if (handle->my_archive == nullptr) ++static_cast<noted_stream*>(opaque)->closes;
  return 0;
}

int stat_noted(bfd*, void* opaque, struct stat* status) {
  std::memset(status, 0, sizeof *status);
  status->st_size = static_cast<off_t>(static_cast<noted_stream*>(opaque)->contents->size());
  return 0;
}

bfd_handle open_noted_stream(noted_stream* stream) {
  bfd_init();
  return bfd_handle(
      bfd_openr_iovec("noted", nullptr, open_noted, stream, read_noted, close_noted, stat_noted));
}

// libbfd's reader of short import members points the handle at an object it builds in memory,
// and the targets tried after it read that object, not the file: its first bytes are a heap
// address, and where malloc had put the handle at an address ending in 0x01c0, ARM's COFF
// magic number, pe-arm-wince-little matched as well and the member had no format.
TEST(ShortImportMember, TheTargetsTriedAfterItsReaderReadTheFile) {
  const bytes contents = hostile::arm64_short_import();
  noted_stream stream{&contents};
  bfd_handle handle = open_noted_stream(&stream);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(recognised_as(handle.get(), bfd_object));
  EXPECT_STREQ(handle->xvec->name, "pei-aarch64-little");
  // The reader's read of the two names after the 20-byte header, then a later target's
  // look at the header.
  const auto names = std::find(stream.reads.begin(), stream.reads.end(), noted_read{20, 23});
  ASSERT_NE(names, stream.reads.end());
  EXPECT_NE(std::find_if(names + 1, stream.reads.end(),
                         [](const noted_read& read) { return read.offset == 0; }),
            stream.reads.end())
      << "no target read the file after the import's reader";
  // The stream is let go of once the member is in memory for good, and not read after.
  EXPECT_EQ(stream.closes, 1);
  handle.reset();
  EXPECT_EQ(stream.closes, 1);
  EXPECT_FALSE(stream.read_after_close);
}

// The same reader gave an archive member the origin 0, so that the targets after it read the
// archive from its first byte.
TEST(ShortImportMember, AnArchivesMemberIsReadInsideTheMember) {
  const bytes member_contents = hostile::arm64_short_import();
  const bytes contents = fixture::write_ar_archive({{"sample.dll", member_contents}});
  constexpr file_ptr start = 8 + 60;  // past the archive's magic and the member's header
  const file_ptr end = start + static_cast<file_ptr>(member_contents.size());
  noted_stream stream{&contents};
  bfd_handle archive = open_noted_stream(&stream);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(recognised_as(archive.get(), bfd_archive));
  bfd_handle member(bfd_openr_next_archived_file(archive.get(), nullptr));
  ASSERT_TRUE(member);
  const std::size_t before = stream.reads.size();
  ASSERT_TRUE(recognised_as(member.get(), bfd_object));
  EXPECT_STREQ(member->xvec->name, "pei-aarch64-little");
  ASSERT_GT(stream.reads.size(), before);
  const auto outside = std::find_if(
      stream.reads.begin() + static_cast<std::ptrdiff_t>(before), stream.reads.end(),
      [&](const noted_read& read) { return read.offset < start || read.offset >= end; });
  EXPECT_EQ(outside, stream.reads.end())
      << "read at " << outside->offset << ", the member is at " << start << " to " << end;
}

TEST(HostileFileCost, ATektronixFileWithAChunkPerRecordFitsIn64MiB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  // 12000 records, 216 KB: libbfd kept 8 KiB for each, about 100 MB, and then wrote through
  // the null pointer of the chunk it could not allocate; now 256 bytes each, about 4 MB.
  const bytes contents = hostile::tekhex_chunk_per_record(12000);
  const temp_file file(contents);
  run_options options;
  options.address_space_limit = 64ul << 20;
  const run_result run = run_vaskol({file.path()}, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status(), 0);
  EXPECT_EQ(report_sections(run.out).size(), 1u) << run.out;
#endif
}

}  // namespace
