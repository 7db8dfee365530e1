// SPDX-License-Identifier: GPL-3.0-or-later
// The formats beyond the system's libbfd: Windows on ARM, big-object COFF, Mach-O and the
// other ELF families, made here by clang and lld and checked against llvm-readobj; the
// GNUTARGET names of the targets; and real i386 and x86-64 files, whose listing must stay
// exactly the system objdump's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/format_files.h"
#include "tests/support/oracles.h"
#include "tests/support/pe_writer.h"
#include "tests/support/row_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

using fixture::bytes;

std::string block_between(const std::string& report, const std::string& first,
                          const std::string& next) {
  const std::size_t begin = report.find(first);
  if (begin == std::string::npos) return "";
  return report.substr(begin, report.find(next, begin) - begin);
}

// libbfd's length for a section of a PE image, from the two sizes in its header: the
// virtual size when it is non-zero and smaller than the raw size (the rest is padding to
// the file alignment); the virtual size of uninitialised data that has no raw bytes; else
// the raw size, so a section marked initialised that has no raw bytes has length 0.
std::uint64_t pe_image_length(const readobj_section& section) {
  constexpr std::uint64_t uninitialised_data = 0x80;  // IMAGE_SCN_CNT_UNINITIALIZED_DATA
  const std::uint64_t virtual_size = section.number("VirtualSize");
  const std::uint64_t raw_size = section.number("RawDataSize");
  if (virtual_size != 0 && virtual_size < raw_size) return virtual_size;
  if (raw_size == 0 && (section.number("Characteristics") & uninitialised_data) != 0) {
    return virtual_size;
  }
  return raw_size;
}

// PE and COFF: every section under its own name, at its raw data's position (0 when it
// has none). An object's length is its raw size; clang leaves an object's virtual sizes 0.
std::vector<section_row> coff_rows(const std::vector<readobj_section>& sections, bool image) {
  std::vector<section_row> rows;
  for (const readobj_section& section : sections) {
    rows.push_back({static_cast<unsigned>(rows.size()), section.word("Name"),
                    section.number("PointerToRawData"),
                    image ? pe_image_length(section) : section.number("RawDataSize"), ""});
  }
  return rows;
}

// ELF: the symbol, string and relocation tables of an object (and the null section) are
// libbfd's own business and not listed; every other section is, in order, as it is.
std::vector<section_row> elf_rows(const std::vector<readobj_section>& sections) {
  static const std::set<std::string> tables = {"SHT_NULL", "SHT_SYMTAB", "SHT_STRTAB", "SHT_REL",
                                               "SHT_RELA"};
  std::vector<section_row> rows;
  for (const readobj_section& section : sections) {
    if (tables.count(section.word("Type")) != 0) continue;
    rows.push_back({static_cast<unsigned>(rows.size()), section.word("Name"),
                    section.number("Offset"), section.number("Size"), ""});
  }
  return rows;
}

// Row for row, naming the first few rows that differ rather than printing whole tables,
// which run to 65,000 rows for a big-object file.
void expect_same_rows(const std::vector<section_row>& reported,
                      const std::vector<section_row>& expected) {
  EXPECT_EQ(reported.size(), expected.size());
  int shown = 0;
  for (std::size_t i = 0; i < std::min(reported.size(), expected.size()) && shown < 5; ++i) {
    if (reported[i] == expected[i]) continue;
    EXPECT_EQ(reported[i], expected[i]) << "row " << i;
    ++shown;
  }
}

// Runs vaskol on the file and checks every digest against OpenSSL over the reported range
// of the file's bytes; returns the rows without their digests.
std::vector<section_row> listing_with_checked_digests(const std::string& path,
                                                      std::string* report = nullptr,
                                                      const run_options& options = {}) {
  const bytes file = read_file(path);
  const run_result run = run_vaskol({path}, options);
  EXPECT_EQ(run.status(), 0) << run.out;
  EXPECT_EQ(run.err, "");
  std::vector<section_row> rows = report_sections(run.out);
  int shown = 0;
  for (section_row& row : rows) {
    const std::string expected = expected_section_md5(file, row.start, row.length);
    if (row.md5 != expected && shown++ < 5) {
      EXPECT_EQ(row.md5, expected) << row.name;
    }
    row.md5.clear();
  }
  if (report != nullptr) *report = run.out;
  return rows;
}

std::string objdump_format(const std::string& path) {
  const std::string info = shell_output("env -u GNUTARGET objdump -f " + shell_quote(path));
  const std::size_t at = info.find("file format ");
  return at == std::string::npos ? "" : info.substr(at + 12, info.find('\n', at) - at - 12);
}

// The rows that llvm-readobj's section headers give by the rules of the file's layout.
std::vector<section_row> readobj_rows(layout kind, const std::string& path,
                                      const std::vector<section_row>& reported) {
  const std::vector<readobj_section> sections = llvm_readobj_sections(path);
  switch (kind) {
    case layout::pe_image:
      return coff_rows(sections, true);
    case layout::coff_object:
      return coff_rows(sections, false);
    case layout::elf_object:
      return elf_rows(sections);
    case layout::mach_o_object:
      return mach_o_rows(sections, reported);
  }
  return {};
}

class FormatListing : public testing::TestWithParam<format_case> {};

TEST_P(FormatListing, AgreesWithLlvmReadobjAndTheFileBytes) {
  // Positions, sizes and names come from llvm-readobj's section headers (by the rules of
  // each format above), every digest from OpenSSL over those bytes, and the one Versions
  // line from where the record's 52 bytes landed in the file: 12 bytes past its signature,
  // inside one of the sections. Where the system's objdump reads the format, the listing
  // must also be its own, row for row.
  const format_case& row = GetParam();
  temp_dir dir;
  const std::string path = build_format_case(row, dir);
  ASSERT_EQ(llvm_readobj_format(path), row.readobj_format);

  std::string report;
  const std::vector<section_row> reported = listing_with_checked_digests(path, &report);
  const std::vector<section_row> expected = readobj_rows(row.kind, path, reported);
  ASSERT_FALSE(expected.empty());
  expect_same_rows(reported, expected);

  const bytes file = read_file(path);
  const bytes& record = format_version_record();
  const auto found = std::search(file.begin(), file.end(), record.begin(), record.end());
  ASSERT_NE(found, file.end()) << "the record is not in the file";
  ASSERT_EQ(std::search(found + 1, file.end(), record.begin(), record.end()), file.end());
  const auto offset = static_cast<std::uint64_t>(found - file.begin());
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(),
                          [&](const section_row& section) {
                            return section.start <= offset &&
                                   offset + record.size() <= section.start + section.length;
                          }))
      << "the record at " << offset << " lies in no section";
  char line[64];
  std::snprintf(line, sizeof line, "\t@ %08llx: %s\n", static_cast<unsigned long long>(offset + 12),
                format_record_version);
  EXPECT_EQ(block_between(report, "Versions:\n", "Sections:\n"),
            "Versions:\n" + std::string(line) + "\n");

  if (row.system_knows) {
    EXPECT_EQ(objdump_format(path), row.target);
    expect_same_rows(reported, objdump_sections(path));
  }
}

TEST_P(FormatListing, GnutargetNamingTheFormatKeepsTheListing) {
  // The row's target name in GNUTARGET must be one the library has (status 0, not the -6
  // of a name it lacks) and must give the listing that llvm-readobj's headers give, with
  // every digest OpenSSL's; where the system's objdump reads the format, objdump's too.
  // libbfd goes on to probe every target when the named one does not match, so this shows
  // the name is known and keeps the listing, not which target read the file.
  const format_case& row = GetParam();
  temp_dir dir;
  const std::string path = build_format_case(row, dir);
  SCOPED_TRACE(std::string("GNUTARGET=") + row.target);
  run_options options;
  options.environment = {{"GNUTARGET", row.target}};
  const std::vector<section_row> named = listing_with_checked_digests(path, nullptr, options);
  const std::vector<section_row> expected = readobj_rows(row.kind, path, named);
  ASSERT_FALSE(expected.empty());
  expect_same_rows(named, expected);
  if (row.system_knows) expect_same_rows(named, objdump_sections(path));
}

INSTANTIATE_TEST_SUITE_P(Files, FormatListing, testing::ValuesIn(format_cases()), row_name());

TEST(Gnutarget, EveryTargetOfTheSystemObjdumpIsANameWeHave) {
  // `objdump --help` names the targets of the system's libbfd. A GNUTARGET that worked
  // with the system's tools must not fail the open here (-6): each is tried on a small
  // executable and must give status 0. "plugin" is left out of this build on purpose.
  const std::string help = shell_output("objdump --help");
  const std::string marker = "supported targets:";
  const std::size_t at = help.find(marker);
  ASSERT_NE(at, std::string::npos) << help;
  const std::size_t first = at + marker.size();
  std::istringstream names(help.substr(first, help.find('\n', at) - first));
  std::vector<std::string> targets;
  for (std::string name; names >> name;) {
    if (name != "plugin") targets.push_back(name);
  }
  for (const char* expected : {"pei-i386", "pe-x86-64", "elf64-x86-64", "srec", "binary"}) {
    ASSERT_NE(std::find(targets.begin(), targets.end(), expected), targets.end()) << help;
  }

  fixture::pe_image image;
  image.sections.push_back({.name = ".text",
                            .data = fixture::pattern_bytes(0x40),
                            .characteristics = fixture::code_section});
  temp_file path(fixture::write_pe_image(image));
  for (const std::string& target : targets) {
    run_options options;
    options.environment = {{"GNUTARGET", target}};
    const run_result run = run_vaskol({path.path()}, options);
    EXPECT_EQ(run.status(), 0) << "GNUTARGET=" << target << "\n" << run.out;
  }
}

// A PE image whose section names hold spaces: inner, leading, doubled, and one followed by
// what reads like a position; the longer names live in the string table.
std::string spaced_pe_image(const temp_dir& dir) {
  fixture::pe_image image;
  for (const char* name : {"a b", " lead", "two  sp", "a name with spaces", "x  00000200"}) {
    image.sections.push_back({.name = name, .data = fixture::pattern_bytes(0x30, 7)});
  }
  return dir.write("spaced.exe", fixture::write_pe_image(image));
}

// An x86-64 ELF object that clang made, two of whose sections llvm-objcopy renamed.
std::string spaced_elf_object(const temp_dir& dir) {
  const std::string source =
      "int counter = 3; const char text[] = \"hex\";\n"
      "int start(void) { return counter + text[1]; }\n";
  dir.write("small.c", bytes(source.begin(), source.end()));
  shell_output("cd " + shell_quote(dir.path()) +
               " && clang --target=x86_64-linux-gnu -c small.c -o small.o && llvm-objcopy "
               "--rename-section '.data=my data' --rename-section '.rodata=a  00000040 ro' "
               "small.o spaced.o");
  return dir.path() + "/spaced.o";
}

TEST(SectionNames, NamesWithSpacesAreListedAsObjdumpAndLlvmReadobjReadThem) {
  // A name may hold spaces, which no reader of the report may take for the end of the
  // name: every row must be objdump's and llvm-readobj's, names whole, digests OpenSSL's.
  struct spaced_case {
    const char* name;
    std::string (*make)(const temp_dir&);
    layout kind;
    std::size_t spaced;  // how many names hold a space
  };
  const spaced_case cases[] = {
      {"PE image", spaced_pe_image, layout::pe_image, 5},
      {"ELF object", spaced_elf_object, layout::elf_object, 2},
  };
  for (const spaced_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string path = c.make(dir);
    const std::vector<section_row> reported = listing_with_checked_digests(path);
    EXPECT_EQ(std::count_if(
                  reported.begin(), reported.end(),
                  [](const section_row& row) { return row.name.find(' ') != std::string::npos; }),
              static_cast<std::ptrdiff_t>(c.spaced));
    expect_same_rows(reported, objdump_sections(path));
    const std::vector<readobj_section> sections = llvm_readobj_sections(path);
    expect_same_rows(reported,
                     c.kind == layout::pe_image ? coff_rows(sections, true) : elf_rows(sections));
  }
}

// Checks a real file's listing row for row against `objdump -h`, and every digest.
void expect_objdump_listing(const std::string& path, const std::string& format) {
  EXPECT_EQ(objdump_format(path), format);
  const std::vector<section_row> objdump = objdump_sections(path);
  ASSERT_FALSE(objdump.empty());
  expect_same_rows(listing_with_checked_digests(path), objdump);
}

TEST(RealFiles, MingwRuntimeObjectsKeepTheSystemListing) {
  // i386 COFF objects that GCC and binutils made, the MinGW-w64 runtime's start-up and
  // option objects: each listing must be objdump's row for row, each digest OpenSSL's.
  const std::vector<std::string> objects = mingw_runtime_objects();
  ASSERT_FALSE(objects.empty())
      << "no MinGW-w64 runtime objects here: install the Debian package mingw-w64-i686-dev "
         "(scripts/install-deps tests does)";
  for (const char* name : {"/crt2.o", "/crtbegin.o", "/CRT_glob.o"}) {
    EXPECT_TRUE(std::any_of(objects.begin(), objects.end(), [&](const std::string& path) {
      return path.size() > std::string(name).size() &&
             path.compare(path.size() - std::string(name).size(), std::string::npos, name) == 0;
    })) << name;
  }
  for (const std::string& path : objects) {
    SCOPED_TRACE(path);
    expect_objdump_listing(path, "pe-i386");
  }
}

TEST(RealFiles, PythonLauncherStubsForI386AndX8664KeepTheSystemListing) {
  // Real i386 and x86-64 Windows programs: each listing must be objdump's row for row,
  // each digest OpenSSL's.
  const std::vector<std::string> launchers =
      python_launchers({"t32.exe", "w32.exe", "t64.exe", "w64.exe"});
  if (launchers.empty()) {
    GTEST_SKIP() << "python3 finds no pip with distlib's launcher stubs (t32.exe, t64.exe ...)";
  }
  for (const std::string& path : launchers) {
    SCOPED_TRACE(path);
    const bool x86_64 = path.find("64.exe") != std::string::npos;
    expect_objdump_listing(path, x86_64 ? "pei-x86-64" : "pei-i386");
  }
}

TEST(RealFiles, PythonLauncherStubsForArm64AgreeWithLlvmReadobj) {
  // Real ARM64 Windows programs, which the system's objdump cannot read: positions, names
  // and the PE image lengths come from llvm-readobj's headers, every digest from OpenSSL.
  const std::vector<std::string> launchers = python_launchers({"t64-arm.exe", "w64-arm.exe"});
  if (launchers.empty()) {
    GTEST_SKIP() << "python3 finds no pip with distlib's ARM64 launcher stubs (t64-arm.exe, "
                    "w64-arm.exe): no real ARM64 program to check";
  }
  for (const std::string& path : launchers) {
    SCOPED_TRACE(path);
    ASSERT_EQ(llvm_readobj_format(path), "COFF-ARM64");
    const std::vector<section_row> expected = coff_rows(llvm_readobj_sections(path), true);
    ASSERT_FALSE(expected.empty());
    expect_same_rows(listing_with_checked_digests(path), expected);
  }
}

}  // namespace
