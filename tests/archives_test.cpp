// SPDX-License-Identifier: GPL-3.0-or-later
// Archives, universal binaries and core files: every member and section at its place in the
// whole file, proven against extraction (ar, llvm-lipo) and each member's own listing
// (objdump -h, llvm-readobj); the guards against damaged and hostile archives; the text.
#include "report/archives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "report/sections.h"
#include "tests/support/archive_files.h"
#include "tests/support/archive_writer.h"
#include "tests/support/in_process.h"
#include "tests/support/oracles.h"
#include "tests/support/pe_writer.h"
#include "tests/support/row_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

using namespace fixture;

// --- The blocks' text, from records ---------------------------------------------------

md5_digest digest_of_byte(unsigned char byte) {
  md5_digest digest;
  std::memset(digest.bytes, byte, sizeof digest.bytes);
  return digest;
}

TEST(ArchiveBlocks, EveryColumnStopAndSectionBlockInPlace) {
  // Columns padded to their widths and never cut (a long target shifts the rest), the name
  // last with its control bytes escaped, nested paths, a short import's sections without
  // start or digest, and the stop after the last member listed.
  archive_listing listing;
  listing.found = archive_listing::state::walked;
  listing.kind = "ar archive";
  listing.top_level_members = 3;
  listing.members = {
      {"1",
       0x44,
       0x169,
       member_kind::object,
       "pe-x86-64",
       "i386:x86-64",
       "demo.o",
       {{0, ".text", 0xd0, 0x14}, {1, ".a_long_section_name", 0x100, 0x8}}},
      {"2",
       0x1ea,
       0x2a,
       member_kind::import,
       "pei-x86-64",
       "i386:x86-64",
       "demo dll\n",
       {{0, ".idata$4", 0, 0x8, false}}},
      {"3", 0x250, 0x3d4, member_kind::archive, "", "", "inner.a", {}},
      {"3.1",
       0x294,
       0x310,
       member_kind::object,
       "elf32-ntradlittlemips",
       "mips:isa64r2",
       "m.o",
       {}},
      {"3.2", 0x5a4, 0x0, member_kind::other, "", "", "", {}},
  };
  listing.stop = "member 3.3 runs past the end of its archive";
  std::vector<md5_digest> digests;
  for (unsigned char byte = 1; byte <= 9; ++byte) digests.push_back(digest_of_byte(byte * 0x11));
  const std::string printed =
      captured_output([&](std::FILE* out) { print_archive(listing, digests, out); });
  EXPECT_EQ(
      printed,
      "\tar archive of 3 members before the walk stopped: see Members\n"
      "\n"
      "Members:\n"
      "\t #     start     length    MD5                               kind       target         "
      "arch          name\n"
      "\t1      00000044  00000169  11111111111111111111111111111111  object     pe-x86-64      "
      "i386:x86-64   demo.o\n"
      "\t2      000001ea  0000002a  22222222222222222222222222222222  import     pei-x86-64     "
      "i386:x86-64   demo dll\\n\n"
      "\t3      00000250  000003d4  33333333333333333333333333333333  archive    -              "
      "-             inner.a\n"
      "\t3.1    00000294  00000310  44444444444444444444444444444444  object     "
      "elf32-ntradlittlemips  mips:isa64r2  m.o\n"
      "\t3.2    000005a4  00000000  55555555555555555555555555555555  other      -              "
      "-             \n"
      "\twalk stopped after member 3.2: member 3.3 runs past the end of its archive\n"
      "\n"
      "Sections of member 1:\n"
      "\t #  name           start     length    MD5\n"
      "\t 0  .text          000000d0  00000014  66666666666666666666666666666666\n"
      "\t 1  .a_long_section_name  00000100  00000008  77777777777777777777777777777777\n"
      "\n"
      "Sections of member 2:\n"
      "\t #  name           start     length    MD5\n"
      "\t 0  .idata$4       --------  00000008  not in the file: made by libbfd\n"
      "\n"
      "Sections of member 3.1:\n"
      "\t #  name           start     length    MD5\n");
}

TEST(ArchiveBlocks, TheFirstLineSaysWhatTheFileIs) {
  struct first_line_case {
    const char* name;
    archive_listing::state found;
    const char* kind;
    std::size_t members;
    const char* stop;
    const char* printed;
  };
  const first_line_case cases[] = {
      {"one member", archive_listing::state::walked, "universal (fat) Mach-O", 1, "",
       "\tuniversal (fat) Mach-O of 1 member: see Members\n"},
      {"no member", archive_listing::state::walked, "ar archive", 0, "",
       "\tar archive of 0 members: see Members\n"},
      {"stopped before the first", archive_listing::state::walked, "aixcoff-rs6000 archive", 0,
       "member 1 cannot be read (libbfd: malformed archive)",
       "\taixcoff-rs6000 archive of 0 members before the walk stopped: see Members\n"},
      {"thin", archive_listing::state::thin, "", 0, "",
       "\tthin archive: its members are files of their own, which are not read\n"},
  };
  for (const first_line_case& c : cases) {
    SCOPED_TRACE(c.name);
    archive_listing listing;
    listing.found = c.found;
    listing.kind = c.kind;
    listing.top_level_members = c.members;
    for (std::size_t i = 0; i < c.members; ++i) {
      listing.members.push_back({std::to_string(i + 1), 8, 8, member_kind::other, "", "", "x", {}});
    }
    listing.stop = c.stop;
    const std::string printed = captured_output([&](std::FILE* out) {
      print_archive(listing, std::vector<md5_digest>(c.members, digest_of_byte(0)), out);
    });
    EXPECT_EQ(printed.substr(0, printed.find('\n') + 1), c.printed);
    if (c.found == archive_listing::state::walked && *c.stop != '\0' && c.members == 0) {
      EXPECT_NE(
          printed.find("\twalk stopped before the first member: " + std::string(c.stop) + "\n"),
          std::string::npos);
    }
  }
}

TEST(ArchiveMagic, OnlyArchivesThatTheWalkFollowsAreShownToLibbfdAsOnes) {
  struct magic_case {
    const char* name;
    std::string bytes;
    archive_magic magic;
  };
  const magic_case cases[] = {
      {"ar, and Windows .lib", "!<arch>\n/               ", archive_magic::ar},
      {"thin, never followed", "!<thin>\n", archive_magic::thin},
      {"universal", std::string("\xca\xfe\xba\xbe\0\0\0\2", 8), archive_magic::universal},
      {"AIX small archive", "<aiaff>\n", archive_magic::aix},
      {"AIX big archive", "<bigaf>\n", archive_magic::aix},
      // libbfd's PDB reader takes any PDB for an archive, and its streams cost it quadratic
      // time.
      {"PDB",
       std::string("Microsoft C/C++ MSF 7.00\r\n\x1a"
                   "DS\0\0\0",
                   32),
       archive_magic::none},
      {"magic cut short", "!<arch>", archive_magic::none},
      {"universal magic little-endian", "\xbe\xba\xfe\xca", archive_magic::none},
      {"empty", "", archive_magic::none},
  };
  for (const magic_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        archive_magic_of(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
        c.magic);
  }
}

// --- Reading reports ------------------------------------------------------------------

// The report's walk in short: the first line of the Sections block, "path kind name" per
// member, and the stop line, if any.
std::string walk_summary(const std::string& report) {
  const std::string block = sections_block(report);
  std::istringstream lines(block);
  std::string line;
  std::getline(lines, line);  // "Sections:"
  std::getline(lines, line);
  std::string summary = line.substr(line.empty() ? 0 : 1) + "\n";
  for (const member_row& member : report_members(report)) {
    summary += member.path + " " + member.kind + " " + member.name + "\n";
  }
  const std::size_t stop = report.find("\twalk stopped ");
  if (stop != std::string::npos) summary += report.substr(stop + 1, report.find('\n', stop) - stop);
  return summary;
}

// Runs vaskol on the file and checks that every member's range lies in the file and has the
// digest of its bytes; returns the report.
std::string report_with_checked_members(const std::string& path) {
  const bytes file = read_file(path);
  const run_result run = run_vaskol({path});
  EXPECT_EQ(run.status(), 0) << run.out << run.err;
  EXPECT_EQ(run.signal, 0);
  for (const member_row& member : report_members(run.out)) {
    SCOPED_TRACE("member " + member.path);
    EXPECT_LE(member.start, file.size());
    EXPECT_LE(member.length, file.size() - std::min<std::uint64_t>(member.start, file.size()));
    EXPECT_EQ(member.md5, expected_section_md5(file, member.start, member.length));
  }
  return run.out;
}

// --- Archives made by the tools, against extraction ------------------------------------

// Extracts members the way a user would, with ar and llvm-lipo, each once.
class extractor {
 public:
  extractor(const std::string& file, const std::string& report)
      : file_(file), top_kind_(walk_summary(report)), members_(report_members(report)) {}

  // The path of member `path`, extracted from its archive, which is extracted first.
  std::string extracted(const std::string& path) {
    if (const auto found = done_.find(path); found != done_.end()) return found->second;
    const std::size_t dot = path.rfind('.');
    const std::string parent_path = dot == std::string::npos ? "" : path.substr(0, dot);
    const std::string parent = parent_path.empty() ? file_ : extracted(parent_path);
    const bool universal = parent_path.empty() ? top_kind_.rfind("universal", 0) == 0
                                               : member(parent_path).kind == "universal";
    const member_row& wanted = member(path);
    const std::string directory = dir_.path() + "/" + path;
    std::filesystem::create_directory(directory);
    std::string out;
    if (universal) {
      static const std::map<std::string, std::string> lipo_names = {{"i386:x86-64", "x86_64"},
                                                                    {"aarch64", "arm64"}};
      out = directory + "/slice";
      shell_output(shell_quote(llvm_lipo()) + " " + shell_quote(parent) + " -thin " +
                   lipo_names.at(wanted.name) + " -output " + shell_quote(out));
    } else {
      // ar names the nth member of that name among its archive's members.
      int occurrence = 0;
      for (const member_row& other : members_) {
        if (parent_of(other.path) == parent_path && other.name == wanted.name) ++occurrence;
        if (other.path == path) break;
      }
      shell_output("cd " + shell_quote(directory) + " && ar xN " + std::to_string(occurrence) +
                   " " + shell_quote(parent) + " " + shell_quote(wanted.name));
      out = directory + "/" + wanted.name;
    }
    return done_[path] = out;
  }

  const member_row& member(const std::string& path) const {
    for (const member_row& row : members_) {
      if (row.path == path) return row;
    }
    throw std::runtime_error("no member " + path);
  }

 private:
  static std::string parent_of(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? "" : path.substr(0, dot);
  }

  std::string file_;
  std::string top_kind_;
  std::vector<member_row> members_;
  std::map<std::string, std::string> done_;
  temp_dir dir_;
};

// What the member's own listing says its sections are: objdump's where the system's
// objdump reads it, else llvm-readobj's for Mach-O.
std::vector<section_row> own_listing(const std::string& member,
                                     const std::vector<section_row>& reported) {
  if (shell_output("env -u GNUTARGET objdump -f " + shell_quote(member) + " 2>/dev/null || true")
          .find("file format") != std::string::npos) {
    return objdump_sections(member);
  }
  return mach_o_rows(llvm_readobj_sections(member), reported);
}

// Every object and import member's sections against its own listing, shifted by the
// member's start; each digest against OpenSSL over the extracted member's bytes.
void expect_member_sections(const std::string& report, const member_row& member,
                            const std::string& extracted) {
  const bytes own = read_file(extracted);
  std::vector<section_row> reported = report_member_sections(report, member.path);
  std::vector<section_row> expected = own_listing(extracted, reported);
  ASSERT_EQ(reported.size(), expected.size()) << report;
  for (std::size_t i = 0; i < reported.size(); ++i) {
    SCOPED_TRACE(reported[i].name);
    section_row& row = reported[i];
    if (member.kind == "import") {
      // libbfd makes a short import's sections in memory: objdump shows them at 0.
      EXPECT_EQ(row.md5, "-");
      EXPECT_EQ(expected[i].start, 0u);
    } else {
      EXPECT_EQ(row.md5, expected_section_md5(own, row.start - member.start, row.length));
      row.start -= member.start;
    }
    row.md5.clear();
    expected[i].md5.clear();
    EXPECT_EQ(row, expected[i]);
  }
}

struct made_case {
  const char* name;  // as made_archives() names it
  const char* summary;
};

const made_case made_cases[] = {
    {"ELF objects, a text file and odd names",
     "ar archive of 4 members: see Members\n"
     "1 object first.o\n"
     "2 other notes with spaces.txt\n"
     "3 object second.o\n"
     "4 object a_member_name_longer_than_sixteen.o\n"},
    {"nested archives",
     "ar archive of 2 members: see Members\n"
     "1 object second.o\n"
     "2 archive middle.a\n"
     "2.1 archive inner.a\n"
     "2.1.1 object first.o\n"
     "2.1.2 object second.o\n"
     "2.2 object first.o\n"},
    {"thin archive as a member",
     "ar archive of 2 members: see Members\n"
     "1 thin thin.a\n"
     "2 object first.o\n"},
    {"thin archive", "thin archive: its members are files of their own, which are not read\n"},
    {"Windows library of objects and short imports",
     "ar archive of 7 members: see Members\n"
     "1 object first.obj\n"
     "2 object second.obj\n"
     "3 object demo.dll\n"
     "4 object demo.dll\n"
     "5 object demo.dll\n"
     "6 import demo.dll\n"
     "7 import demo.dll\n"},
    {"i386 import library",
     "ar archive of 5 members: see Members\n"
     "1 object demo.dll\n"
     "2 object demo.dll\n"
     "3 object demo.dll\n"
     "4 import demo.dll\n"
     "5 import demo.dll\n"},
    {"universal objects",
     "universal (fat) Mach-O of 2 members: see Members\n"
     "1 object i386:x86-64\n"
     "2 object aarch64\n"},
    {"universal dylibs",
     "universal (fat) Mach-O of 2 members: see Members\n"
     "1 object i386:x86-64\n"
     "2 object aarch64\n"},
    // Darwin's symbol table is a member of its own that libbfd does not take for one.
    {"universal static library",
     "universal (fat) Mach-O of 2 members: see Members\n"
     "1 archive i386:x86-64\n"
     "1.1 other __.SYMDEF\n"
     "1.2 object first-x86_64.o\n"
     "1.3 object second-x86_64.o\n"
     "2 archive aarch64\n"
     "2.1 other __.SYMDEF\n"
     "2.2 object first-arm64.o\n"
     "2.3 object second-arm64.o\n"},
};

void PrintTo(const made_case& row, std::ostream* out) { *out << row.name; }

class MadeArchive : public testing::TestWithParam<made_case> {};

TEST_P(MadeArchive, MembersAreWhatExtractionGivesWithTheirOwnListings) {
  const made_archive* maker = nullptr;
  for (const made_archive& archive : made_archives()) {
    if (std::string(archive.name) == GetParam().name) maker = &archive;
  }
  ASSERT_NE(maker, nullptr);
  temp_dir dir;
  const std::string path = maker->make(dir);
  const run_result run = run_vaskol({path});
  EXPECT_EQ(run.err, "");
  const std::string report = report_with_checked_members(path);
  ASSERT_EQ(walk_summary(report), GetParam().summary) << report;

  const bytes file = read_file(path);
  extractor extract(path, report);
  for (const member_row& member : report_members(report)) {
    SCOPED_TRACE("member " + member.path);
    const std::string own = extract.extracted(member.path);
    const bytes extracted = read_file(own);
    ASSERT_EQ(extracted.size(), member.length);
    EXPECT_TRUE(std::equal(extracted.begin(), extracted.end(),
                           file.begin() + static_cast<std::ptrdiff_t>(member.start)));
    EXPECT_EQ(member.md5, md5sum_of(own));
    if (member.kind == "object" || member.kind == "import") {
      expect_member_sections(report, member, own);
      const std::string format =
          shell_output("env -u GNUTARGET objdump -f " + shell_quote(own) + " 2>/dev/null || true");
      if (format.find("file format") != std::string::npos) {
        EXPECT_NE(format.find("file format " + member.target + "\n"), std::string::npos);
      }
    } else {
      EXPECT_EQ(member.target, "-");
      EXPECT_EQ(member.arch, "-");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, MadeArchive, testing::ValuesIn(made_cases), row_name());

TEST(RealArchives, MinGWLibrariesAreWhatArAndObjdumpSay) {
  // Import and static libraries that GCC's and binutils' tools built: every member's bytes
  // are the extracted file's, and its sections objdump's listing of the archive, shifted.
  const std::vector<std::string> libraries =
      mingw_libraries({"libkernel32.a", "libmingwex.a", "libmoldname.a"});
  ASSERT_EQ(libraries.size(), 6u)
      << "MinGW-w64's x86-64 and i386 libraries: install g++-mingw-w64-x86-64-win32 and "
         "mingw-w64-i686-dev (scripts/install-deps tests does)";
  for (const std::string& library : libraries) {
    SCOPED_TRACE(library);
    const bytes file = read_file(library);
    const std::string report = report_with_checked_members(library);
    const std::vector<member_row> members = report_members(report);
    const std::vector<objdump_member> listed = objdump_archive(library);
    ASSERT_EQ(members.size(), listed.size());
    temp_dir dir;
    shell_output("cd " + shell_quote(dir.path()) + " && ar x " + shell_quote(library));
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const member_row& member = members[i];
      SCOPED_TRACE("member " + member.path + " " + member.name);
      ASSERT_EQ(member.name, listed[i].name);
      EXPECT_EQ(member.target, listed[i].format);
      // A name that repeats is extracted by ar x once, the last of them.
      if (++seen[member.name] == 1) {
        EXPECT_EQ(member.md5, expected_section_md5(file, member.start, member.length));
      }
      std::vector<section_row> reported = report_member_sections(report, member.path);
      ASSERT_EQ(reported.size(), listed[i].sections.size());
      for (std::size_t s = 0; s < reported.size(); ++s) {
        section_row row = reported[s];
        if (row.md5 != "-") row.start -= member.start;
        row.md5.clear();
        EXPECT_EQ(row, listed[i].sections[s]);
      }
    }
    for (const member_row& member : members) {
      if (seen[member.name] != 1) continue;
      const bytes extracted = read_file(dir.path() + "/" + member.name);
      ASSERT_EQ(extracted.size(), member.length) << member.name;
      EXPECT_TRUE(std::equal(extracted.begin(), extracted.end(),
                             file.begin() + static_cast<std::ptrdiff_t>(member.start)))
          << member.name;
    }
  }
}

// --- Core files ------------------------------------------------------------------------

TEST(CoreFile, ItsSectionsAreObjdumpsWithTheirBytesDigests) {
  // A core file that gdb writes of a small program it stopped: listed as an object is, with
  // its notes and memory at their places in the file.
  temp_dir dir;
  const std::string source = "int main(void) { volatile int spin = 1; return spin - 1; }\n";
  dir.write("stopped.c", bytes(source.begin(), source.end()));
  shell_output("cd " + shell_quote(dir.path()) +
               " && cc -g -O0 stopped.c -o stopped && gdb -nx -batch -ex 'break main' -ex run "
               "-ex 'gcore core' -ex kill ./stopped > gdb.log 2>&1");
  const std::string core = dir.path() + "/core";
  ASSERT_TRUE(std::filesystem::is_regular_file(core)) << "gdb wrote no core file";
  const bytes file = read_file(core);
  const run_result run = run_vaskol({core});
  EXPECT_EQ(run.status(), 0);
  std::vector<section_row> reported = report_sections(run.out);
  ASSERT_GT(reported.size(), 2u) << run.out;
  for (section_row& row : reported) {
    EXPECT_EQ(row.md5, expected_section_md5(file, row.start, row.length)) << row.name;
    row.md5.clear();
  }
  EXPECT_EQ(reported, objdump_sections(core));
  EXPECT_EQ(sections_block(run.out).find("Members:"), std::string::npos);
}

// --- Thin archives -----------------------------------------------------------------------

TEST(ThinArchives, NoFileButTheInputIsOpened) {
  // libbfd opens a thin archive's members by their paths when it is asked whether the file
  // is an archive: the program reads one file, once, wherever the thin archive is.
  std::string strace = shell_output("command -v strace || true");
  if (strace.empty()) FAIL() << "strace is missing: scripts/install-deps tests installs it";
  strace.pop_back();
  temp_dir dir;
  dir.write("member.o", write_coff_object({{.name = ".text", .data = pattern_bytes(16)}}));
  shell_output("cd " + shell_quote(dir.path()) + " && ar rcsT thin.a member.o");
  const bytes thin = read_file(dir.path() + "/thin.a");
  struct placement {
    const char* name;
    bytes file;
  };
  const placement placements[] = {
      {"the file", thin},
      {"a member", write_ar_archive({{"thin.a", thin}, {"other.o", pattern_bytes(10)}})},
      {"a universal slice",
       write_universal({{mach_o_cpu_x86_64, 3, write_ar_archive({{"thin.a", thin}})},
                        {mach_o_cpu_arm64, 0, thin}})},
  };
  // LeakSanitizer cannot run under a tracer; the sanitizer build's other tests have it.
  run_options options;
  options.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  for (const placement& p : placements) {
    SCOPED_TRACE(p.name);
    const std::string file = dir.write("subject", p.file);
    const std::string trace = dir.path() + "/trace";
    // From the archive's directory, where the member's relative path names it.
    const run_result run =
        run_program({"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path(), strace,
                     "-f", "-e", "trace=%file", "-o", trace, vaskol_path(), file},
                    options);
    ASSERT_EQ(run.status(), 0) << run.err;
    EXPECT_NE(run.out.find("thin"), std::string::npos) << run.out;
    const bytes log = read_file(trace);
    const std::string text(log.begin(), log.end());
    EXPECT_EQ(text.find("member.o"), std::string::npos) << text;
    EXPECT_EQ(text.find("thin.a\""), std::string::npos) << text;
  }
}

// --- Damaged and crafted archives --------------------------------------------------------

// A small COFF object that libbfd reads as pe-i386, and an ar member holding it.
bytes small_object(unsigned seed) {
  return write_coff_object({{.name = ".text", .data = pattern_bytes(24, seed)}});
}

ar_member object_member(const std::string& name, unsigned seed) {
  return {.name = name, .data = small_object(seed)};
}

// `levels` ar archives, each the only member of the one around it; the innermost holds an
// object.
bytes nest(int levels) {
  bytes inner = write_ar_archive({object_member("deepest.o", 1)});
  for (int level = 1; level < levels; ++level) {
    inner = write_ar_archive({{"level" + std::to_string(level) + ".a", inner}});
  }
  return inner;
}

bytes pdb_magic_file() {
  const std::string magic(
      "Microsoft C/C++ MSF 7.00\r\n\x1a"
      "DS\0\0\0",
      32);
  bytes file(magic.begin(), magic.end());
  file.resize(4096);
  put_u32(file, 32, 512);  // block size
  return file;
}

// An ar archive of one member, names.o: an i386 COFF object of 9 sections without data, each
// named from the string table by a different suffix of one string of 9,000 bytes, 200 bytes
// apart but the last, so that a section header of 40 bytes gives libbfd up to 9,000 bytes
// of name. The names kept, the member's and the sections', come to exactly the file's size
// and name_allowance, and `beyond` bytes more: the last suffix is chosen for that.
bytes names_at_the_budget(std::size_t beyond) {
  constexpr std::size_t string_length = 9000;
  constexpr std::size_t sections = 9;
  const std::string member_name = "names.o";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i + 1 < sections; ++i) offsets.push_back(200 * i);
  offsets.push_back(0);  // for now: a header's name field is 8 bytes whatever it names
  const auto archive_of = [&] {
    std::vector<pe_section> placed(sections, {.name = "s"});
    placed[0].name = std::string(string_length, 'n');  // the string table's one string, at 4
    bytes object = write_coff_object(placed);
    for (std::size_t i = 0; i < sections; ++i) {
      char field[9] = {};
      std::snprintf(field, sizeof field, "/%zu", 4 + offsets[i]);
      std::copy(field, field + 8, object.begin() + 20 + 40 * static_cast<long>(i));
    }
    return write_ar_archive({{member_name, object}});
  };
  const std::size_t budget = archive_of().size() + name_allowance + beyond;
  std::size_t kept = member_name.size();
  for (std::size_t i = 0; i + 1 < sections; ++i) kept += string_length - offsets[i];
  offsets.back() = string_length - (budget - kept);
  return archive_of();
}

struct crafted_case {
  const char* name;
  std::function<bytes()> make;
  const char* summary;  // walk_summary of the report
};

const crafted_case crafted_cases[] = {
    // Sizes and headers that libbfd refuses: the walk stops after the member before.
    {"a size that is no number",
     [] {
       return write_ar_archive({object_member("one.o", 1),
                                {.name = "two.o", .data = small_object(2), .size_field = "size"}});
     },
     "ar archive of 1 member before the walk stopped: see Members\n"
     "1 object one.o\n"
     "walk stopped after member 1: member 2 cannot be read (libbfd: malformed archive)\n"},
    {"a size past the end",
     [] {
       return write_ar_archive(
           {object_member("one.o", 1),
            {.name = "two.o", .data = small_object(2), .size_field = "999999"}});
     },
     "ar archive of 1 member before the walk stopped: see Members\n"
     "1 object one.o\n"
     "walk stopped after member 1: member 2 runs past the end of its archive\n"},
    {"a header without its end marker",
     [] {
       return write_ar_archive({{.name = "one.o", .data = small_object(1), .end_field = "!!"}});
     },
     "ar archive of 0 members before the walk stopped: see Members\n"
     "walk stopped before the first member: member 1 cannot be read (libbfd: malformed "
     "archive)\n"},
    {"a long name past the name table",
     [] {
       return write_ar_archive({{.name = "a_name_of_more_than_sixteen.o", .data = small_object(1)},
                                {.name = "two.o", .data = small_object(2), .name_field = "/9999"}});
     },
     "ar archive of 1 member before the walk stopped: see Members\n"
     "1 object a_name_of_more_than_sixteen.o\n"
     "walk stopped after member 1: member 2 cannot be read (libbfd: malformed archive)\n"},
    {"a header cut short at the end",
     [] {
       bytes file = write_ar_archive({object_member("one.o", 1), object_member("two.o", 2)});
       file.resize(8 + 60 + small_object(1).size() + 30);
       return file;
     },
     "ar archive of 1 member before the walk stopped: see Members\n"
     "1 object one.o\n"
     "walk stopped after member 1: the 30 bytes after member 1 are not a whole member\n"},
    {"a nested archive whose member runs past its end",
     [] {
       bytes inner = write_ar_archive({object_member("one.o", 1), object_member("two.o", 2)});
       inner.resize(inner.size() - 8);
       return write_ar_archive({{"inner.a", inner}, object_member("after.o", 3)});
     },
     "ar archive of 1 member before the walk stopped: see Members\n"
     "1 archive inner.a\n"
     "1.1 object one.o\n"
     "walk stopped after member 1.1: member 1.2 runs past the end of its archive\n"},
    {"a member of no format",
     [] {
       return write_ar_archive({{"text", pattern_bytes(99)}});
     },
     "ar archive of 1 member: see Members\n"
     "1 other text\n"},
    {"an empty archive", [] { return write_ar_archive({}); },
     "ar archive of 0 members: see Members\n"},
    // Universal files that libbfd refuses whole, and one of a CPU it does not know.
    {"universal slices that overlap",
     [] {
       return write_universal({{mach_o_cpu_x86_64, 3, small_object(1), 64},
                               {mach_o_cpu_arm64, 0, small_object(2), 80}});
     },
     "no section information for this file; probably not an executable\n"},
    {"a universal slice past the end",
     [] {
       return write_universal({{mach_o_cpu_x86_64, 3, small_object(1), std::nullopt, 0x10000}});
     },
     "no section information for this file; probably not an executable\n"},
    {"a universal slice of an unknown CPU",
     [] {
       return write_universal({{0x12345, 0x6, small_object(1)}});
     },
     "universal (fat) Mach-O of 1 member: see Members\n"
     "1 object 0x12345-0x6\n"},
    {"a universal file that libbfd refuses, as a member",
     [] {
       return write_ar_archive(
           {{"bad-universal",
             write_universal({{mach_o_cpu_x86_64, 3, small_object(1), std::nullopt, 0x10000}})}});
     },
     "ar archive of 1 member: see Members\n"
     "1 other bad-universal\n"},
    // A PDB is never shown to libbfd as an archive, in the file or as a member.
    {"a PDB", pdb_magic_file, "no section information for this file; probably not an executable\n"},
    {"a PDB as a member",
     [] {
       return write_ar_archive({{"debug.pdb", pdb_magic_file()}});
     },
     "ar archive of 1 member: see Members\n"
     "1 other debug.pdb\n"},
    // The nesting limit: members are listed to 8 levels; an archive at the 8th is listed as a
    // member, and its members are not, while the walk goes on.
    {"archives nested 8 deep", [] { return nest(8); },
     "ar archive of 1 member: see Members\n"
     "1 archive level7.a\n"
     "1.1 archive level6.a\n"
     "1.1.1 archive level5.a\n"
     "1.1.1.1 archive level4.a\n"
     "1.1.1.1.1 archive level3.a\n"
     "1.1.1.1.1.1 archive level2.a\n"
     "1.1.1.1.1.1.1 archive level1.a\n"
     "1.1.1.1.1.1.1.1 object deepest.o\n"},
    {"archives nested 9 deep", [] { return nest(9); },
     "ar archive of 1 member: see Members\n"
     "1 archive level8.a\n"
     "1.1 archive level7.a\n"
     "1.1.1 archive level6.a\n"
     "1.1.1.1 archive level5.a\n"
     "1.1.1.1.1 archive level4.a\n"
     "1.1.1.1.1.1 archive level3.a\n"
     "1.1.1.1.1.1.1 archive level2.a\n"
     "1.1.1.1.1.1.1.1 archive level1.a\n"},
    // The names' budget, at its bound: reached exactly, the walk goes on ...
    {"names of exactly the file's size and 64 KiB", [] { return names_at_the_budget(0); },
     "ar archive of 1 member: see Members\n"
     "1 object names.o\n"},
    // ... and one byte past it stops, at a section's name: those count as the members' do.
    // Uncounted, a 640 KB member of 2,000 such names took 619 MB.
    {"names of one byte more, the last a section's", [] { return names_at_the_budget(1); },
     "ar archive of 1 member before the walk stopped: see Members\n"
     "1 object names.o\n"
     "walk stopped after member 1: member 1: the names kept come to more than the file "
     "holds\n"},
    // One long name that every member's header refers to: what the walk keeps would grow
    // with the members, not with the file.
    {"names that repeat more than the file holds",
     [] {
       std::vector<ar_member> members = {{.name = std::string(40000, 'n'), .data = {1, 2}}};
       for (int i = 0; i < 3; ++i) members.push_back({"x", {3, 4}, "/0"});
       return write_ar_archive(members);
     },
     nullptr},
};

void PrintTo(const crafted_case& row, std::ostream* out) { *out << row.name; }

class CraftedArchive : public testing::TestWithParam<crafted_case> {};

TEST_P(CraftedArchive, TheWalkStopsWithItsReasonAndReadsNothingOutside) {
  temp_dir dir;
  const std::string path = dir.write("subject", GetParam().make());
  const std::string report = report_with_checked_members(path);
  if (GetParam().summary != nullptr) {
    EXPECT_EQ(walk_summary(report), GetParam().summary) << report;
    return;
  }
  // The names' case: 40,000 bytes each, against a file of about 40,300 and 64 KiB more.
  const std::string name(40000, 'n');
  EXPECT_EQ(walk_summary(report),
            "ar archive of 2 members before the walk stopped: see Members\n"
            "1 other " +
                name + "\n" + "2 other " + name + "\n" +
                "walk stopped after member 2: member 3: the names kept come to more than the file "
                "holds\n");
}

INSTANTIATE_TEST_SUITE_P(Files, CraftedArchive, testing::ValuesIn(crafted_cases), row_name());

TEST(ArchiveLimits, AtMost65536MembersAreListed) {
  // Members that begin with a thin archive's magic cost libbfd no format check, so a big
  // archive is quick to walk.
  for (const std::size_t count : {most_archive_members, most_archive_members + 1}) {
    SCOPED_TRACE(count);
    std::vector<ar_member> members(count, {"t", {'!', '<', 't', 'h', 'i', 'n', '>', '\n'}});
    temp_dir dir;
    const std::string path = dir.write("many.a", write_ar_archive(members));
    const run_result run = run_vaskol({path});
    ASSERT_EQ(run.status(), 0);
    const std::vector<member_row> listed = report_members(run.out);
    ASSERT_EQ(listed.size(), most_archive_members);
    EXPECT_EQ(listed.back().path, "65536");
    const bool stopped = count > most_archive_members;
    EXPECT_EQ(
        run.out.find("\tar archive of 65536 members" +
                     std::string(stopped ? " before the walk stopped" : "") + ": see Members\n"),
        run.out.find("Sections:\n") + 10);
    EXPECT_EQ(run.out.ends_with(
                  "\twalk stopped after member 65536: member 65537 is one more than the 65536 "
                  "that a walk lists\n"),
              stopped);
  }
}

TEST(ArchiveLimits, AMemberThatPointsBackStopsTheWalk) {
  // AIX's archives link each member to the next by its offset: one that points back to the
  // first would make the walk go round for ever.
  std::vector<std::uint64_t> offsets;
  write_aix_archive({{"one.o", small_object(1)}, {"two.o", small_object(2)}}, &offsets);
  const bytes looping =
      write_aix_archive({{"one.o", small_object(1)}, {"two.o", small_object(2), offsets.front()}});
  const bytes straight =
      write_aix_archive({{"one.o", small_object(1)}, {"two.o", small_object(2)}});
  temp_dir dir;
  run_options aix;
  aix.environment = {{"GNUTARGET", "aixcoff-rs6000"}};
  if (run_vaskol({dir.write("straight", straight)}, aix).status() == -6) {
    GTEST_SKIP() << "this libbfd reads no AIX archives, so no member of one can point back";
  }
  EXPECT_EQ(walk_summary(report_with_checked_members(dir.path() + "/straight")),
            "aixcoff-rs6000 archive of 2 members: see Members\n"
            "1 object one.o\n"
            "2 object two.o\n");
  EXPECT_EQ(walk_summary(report_with_checked_members(dir.write("looping", looping))),
            "aixcoff-rs6000 archive of 2 members before the walk stopped: see Members\n"
            "1 object one.o\n"
            "2 object two.o\n"
            "walk stopped after member 2: member 3 does not begin after the one before it\n");
}

TEST(ArchiveMemory, EachMemberIsClosedOnceItIsListed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  // libbfd builds each short import in memory, with tables of its own: 10,000 of them kept
  // open would take about 430 MB, far past this limit; closed one by one, a few MB.
  std::vector<ar_member> members;
  for (int i = 0; i < 10000; ++i) {
    members.push_back(
        {"demo.dll", short_import(0x8664, "function" + std::to_string(i), "demo.dll")});
  }
  temp_dir dir;
  const std::string path = dir.write("imports.lib", write_ar_archive(members));
  run_options options;
  options.address_space_limit = 256ul << 20;
  const run_result run = run_vaskol({path}, options);
  ASSERT_EQ(run.status(), 0) << run.err;
  EXPECT_NE(run.out.find("\tar archive of 10000 members: see Members\n"), std::string::npos);
  const std::vector<member_row> listed = report_members(run.out);
  ASSERT_EQ(listed.size(), 10000u);
  EXPECT_EQ(listed.back().kind, "import");
  EXPECT_EQ(run.out.find("walk stopped"), std::string::npos);
#endif
}

}  // namespace
