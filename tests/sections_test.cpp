// SPDX-License-Identifier: GPL-3.0-or-later
// The Sections block: ranges kept inside the image, and listings checked against objdump.
#include "report/sections.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "report/digests.h"
#include "report/printable.h"
#include "report/status.h"
#include "tests/support/archive_writer.h"
#include "tests/support/in_process.h"
#include "tests/support/oracles.h"
#include "tests/support/pe_writer.h"
#include "tests/support/row_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

using namespace fixture;

const std::string empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";
const char* const header = "Sections:\n\t #  name           start     length    MD5\n";
const char* const no_sections =
    "Sections:\n\tno section information for this file; probably not an executable\n";

pe_image three_sections() {
  pe_image image;
  image.sections.push_back(
      {.name = ".text", .data = pattern_bytes(0x234, 1), .characteristics = code_section});
  image.sections.push_back({.name = ".data", .data = pattern_bytes(0x40, 2)});
  image.sections.push_back({.name = ".bss", .characteristics = bss_section, .virtual_size = 0x80});
  return image;
}

TEST(SectionRange, StaysInsideTheImage) {
  struct range_case {
    const char* name;
    std::uint64_t start, length;
    std::size_t image_size;
    std::size_t offset, count;
  };
  const range_case cases[] = {
      {"inside", 0x200, 0x100, 0x1000, 0x200, 0x100},
      {"ending at the last byte", 0xf00, 0x100, 0x1000, 0xf00, 0x100},
      {"running past the end keeps the part inside", 0xf00, 0x300, 0x1000, 0xf00, 0x100},
      {"starting at the end", 0x1000, 0x10, 0x1000, 0, 0},
      {"starting past the end", 0x5000, 0x10, 0x1000, 0, 0},
      {"starting past 4 GiB is not cut to 32 bits", 0x100000010, 0x10, 0x1000, 0, 0},
      // A section past 4 GiB of a larger image: cut to 32 bits, it would digest 0x400.
      {"starting past 4 GiB inside the image", 0x100000400, 0x10, 0x100001000, 0x100000400, 0x10},
      {"empty", 0x10, 0, 0x1000, 0x10, 0},
      {"the longest length a digest add takes", 0, 0x7fffffff, 0x1000, 0, 0x1000},
      {"2^31 and more is the empty message", 0, 0x80000000, 0x1000, 0, 0},
      {"2^32 + 16 is not cut to 16", 0, 0x100000010, 0x1000, 0, 0},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.name);
    const image_range range = section_range_in_image(c.start, c.length, c.image_size);
    EXPECT_EQ(range.length, c.count);
    if (c.count != 0) {
      EXPECT_EQ(range.offset, c.offset);
    }
  }
}

// The bytes from `first` to `last` but the backslash, in order.
std::string byte_run(unsigned first, unsigned last) {
  std::string run;
  for (unsigned byte = first; byte <= last; ++byte) {
    if (byte != '\\') run += static_cast<char>(byte);
  }
  return run;
}

TEST(SectionName, ControlsInvalidUtf8AndTheBackslashAreEscapedAndNothingElseChanges) {
  struct name_case {
    const char* name;
    std::string raw;
    std::string printed;
  };
  const name_case cases[] = {
      {"plain", ".text", ".text"},
      {"line end, tab and carriage return as their C escapes", ".rd\nata\t\r", ".rd\\nata\\t\\r"},
      {"other control bytes as two lowercase digits", "\x01\x1b[2J\x1f", "\\x01\\x1b[2J\\x1f"},
      {"delete is a control byte", "a\x7f", "a\\x7f"},
      // Else the four characters \x01 would print as the byte 0x01 does.
      {"a backslash is doubled", "a\\x01\\", "a\\\\x01\\\\"},
      // A space or any other printable byte escaped would change every name that holds it.
      {"every printable byte but the backslash as it is", byte_run(0x20, 0x7e),
       byte_run(0x20, 0x7e)},
      // Valid UTF-8 is text a terminal shows as it is: escaped, every such name would change.
      {"valid UTF-8 as it is", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      // A terminal takes U+009B as CSI and U+009D as OSC, as it takes ESC [ and ESC ].
      {"C1 controls byte by byte",
       "a\xc2\x85"
       "b\xc2\x9b"
       "2J\xc2\x9f",
       "a\\xc2\\x85b\\xc2\\x9b2J\\xc2\\x9f"},
      // They would show "exe.txt" for "txt.exe", and hide what follows.
      {"bidirectional overrides and isolates", "\xe2\x80\xaetxt.exe \xe2\x81\xa6x\xe2\x81\xa9",
       "\\xe2\\x80\\xaetxt.exe \\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      {"bytes of no valid sequence", "\xff\xc3(\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82",
       "\\xff\\xc3(\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xe2\\x82"},
      {"empty", "", ""},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable_name(c.raw), c.printed);
  }
}

TEST(ReportReader, ReadsBackEveryRowAndFailsOnALineItCannotRead) {
  // The tests' reader of a report must read every row that print_sections writes, names
  // with spaces among them, and fail on any other line of the block: one that dropped such
  // lines would let a section vanish from both sides of a comparison.
  section_table table;
  table.recognised = true;
  table.sections = {{0, "a b", 0x400, 0x10},
                    {1, " lead", 0x600, 0x20},
                    {2, "a name with spaces", 0xa00, 0x30},
                    {3, "x  00000200", 0x100000400, 0x100001000},
                    {10, "", 0, 0},
                    {100, "exactly13char", 0x200, 0x40}};
  std::vector<md5_digest> digests(table.sections.size());
  std::vector<section_row> expected;
  for (std::size_t i = 0; i < table.sections.size(); ++i) {
    for (unsigned char& byte : digests[i].bytes) byte = static_cast<unsigned char>(0x11 * i);
    const section_entry& s = table.sections[i];
    expected.push_back(
        {s.index, std::string(s.name), s.start, s.length, std::string(32, "0123456789abcdef"[i])});
  }
  const std::string block =
      captured_output([&](std::FILE* out) { print_sections(table, digests, out); });
  EXPECT_EQ(report_sections("Versions:\n\n" + block), expected) << block;

  const std::string md5(32, 'a');
  for (const std::string& line :
       {"\t 0  .text          00000200  00000010  " + md5.substr(1),
        "\t 0  .text          0200  00000010  " + md5,
        "\t 0  .text          00000200  00000010  " + md5 + " extra",
        "\tx0  .text          00000200  00000010  " + md5,
        "\t 0  .text  00000200  00000010  " + md5, " 0  .text          00000200  00000010  " + md5,
        std::string("\tsomething else")}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(report_sections("Sections:\n" + line + "\n"), std::runtime_error);
  }
}

TEST(FixtureWriter, LibbfdReadsItsImagesAsPeAndCoff) {
  // The facts the other tests build on: 0x234 bytes of code padded to 0x400 are reported
  // with their virtual size; data without raw bytes sits at file position 0.
  temp_file image(write_pe_image(three_sections()));
  EXPECT_NE(shell_output("objdump -f " + image.path()).find("file format pei-i386"),
            std::string::npos);
  EXPECT_EQ(objdump_sections(image.path()),
            (std::vector<section_row>{{0, ".text", 0x200, 0x234, ""},
                                      {1, ".data", 0x600, 0x40, ""},
                                      {2, ".bss", 0, 0x80, ""}}));

  temp_file object(write_coff_object({{.name = ".text", .data = pattern_bytes(10)}}));
  EXPECT_NE(shell_output("objdump -f " + object.path()).find("file format pe-i386"),
            std::string::npos);
  EXPECT_EQ(objdump_sections(object.path()), (std::vector<section_row>{{0, ".text", 60, 10, ""}}));
}

TEST(Listing, ReportsASmallExecutableWhole) {
  // .bss has no raw data: libbfd puts it at position 0, so its digest covers the
  // first 0x80 bytes of the file.
  const bytes file = write_pe_image(three_sections());
  temp_file image(file);
  const run_result run = run_vaskol({image.path()});
  EXPECT_EQ(run.out, general_information(2048, openssl_md5(file.data(), file.size())) +
                         "Versions:\n"
                         "\n"
                         "Sections:\n"
                         "\t #  name           start     length    MD5\n"
                         "\t 0  .text          00000200  00000234  " +
                         openssl_md5(file.data() + 0x200, 0x234) +
                         "\n"
                         "\t 1  .data          00000600  00000040  " +
                         openssl_md5(file.data() + 0x600, 0x40) +
                         "\n"
                         "\t 2  .bss           00000000  00000080  " +
                         openssl_md5(file.data(), 0x80) + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status(), 0);
}

TEST(Listing, LongNamesFillTheirColumnOrShiftTheRest) {
  pe_image image;
  image.sections.push_back({.name = ".thirteen_char", .data = pattern_bytes(16)});
  image.sections.push_back({.name = "exactly13char", .data = pattern_bytes(16)});
  image.sections.push_back({.name = ".a_name_longer_than_13", .data = pattern_bytes(16)});
  const bytes file = write_pe_image(image);
  temp_file path(file);
  const std::string digest = openssl_md5(pattern_bytes(16).data(), 16);
  EXPECT_EQ(sections_block(run_vaskol({path.path()}).out),
            std::string(header) + "\t 0  .thirteen_char  00000200  00000010  " + digest +
                "\n"
                "\t 1  exactly13char  00000400  00000010  " +
                digest +
                "\n"
                "\t 2  .a_name_longer_than_13  00000600  00000010  " +
                digest + "\n");
}

TEST(Listing, ControlBytesInNamesCannotSplitOrForgeALine) {
  // A crafted file whose names hold line ends or tabs must still give one line per section,
  // and the column rule holds for the escaped name: 13 printed characters fill the column.
  // A name holding a backslash and "x01" must not print as the byte 0x01 does. Six
  // section headers put the first section's data at 0x400.
  pe_image image;
  for (const char* name : {".rd\nata", "\tx\r", "\x1b[2J", "end\x7f",
                           "\x01"
                           "abcdefghi",
                           "\\x01abcdefghi"}) {
    image.sections.push_back({.name = name, .data = pattern_bytes(16)});
  }
  temp_file path(write_pe_image(image));
  const std::string digest = openssl_md5(pattern_bytes(16).data(), 16);
  EXPECT_EQ(sections_block(run_vaskol({path.path()}).out),
            std::string(header) + "\t 0  .rd\\nata       00000400  00000010  " + digest + "\n" +
                "\t 1  \\tx\\r          00000600  00000010  " + digest + "\n" +
                "\t 2  \\x1b[2J        00000800  00000010  " + digest + "\n" +
                "\t 3  end\\x7f        00000a00  00000010  " + digest + "\n" +
                "\t 4  \\x01abcdefghi  00000c00  00000010  " + digest + "\n" +
                "\t 5  \\\\x01abcdefghi  00000e00  00000010  " + digest + "\n");
}

TEST(Listing, SectionOf2To31BytesOrMoreGetsTheEmptyDigest) {
  pe_image image;
  image.sections.push_back(
      {.name = ".text", .data = pattern_bytes(16), .characteristics = code_section});
  image.sections.push_back(
      {.name = ".bss", .characteristics = bss_section, .virtual_size = 0x80000000});
  temp_file path(write_pe_image(image));
  const run_result run = run_vaskol({path.path()});
  EXPECT_EQ(report_sections(run.out).at(1), (section_row{1, ".bss", 0, 0x80000000, empty_md5}));
  EXPECT_EQ(run.status(), 0);
}

TEST(Listing, ObjectWithoutSectionsGetsTheHeaderOnly) {
  temp_file object(write_coff_object({}));
  const run_result run = run_vaskol({object.path()});
  EXPECT_EQ(sections_block(run.out), header);
  EXPECT_EQ(run.status(), 0);
}

TEST(Listing, FilesThatAreNoObjectGetTheNoSectionLine) {
  // Text, and a COFF object of one .bss header cut one byte short (59 of its 60 bytes): a
  // read of the section table that handed libbfd one byte from past the image would let it
  // list the section.
  temp_dir dir;
  const std::string text = dir.write("notes.txt", bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  bytes object =
      write_coff_object({{.name = ".bss", .characteristics = bss_section, .virtual_size = 0x80}});
  ASSERT_EQ(object.size(), 60u);
  object.pop_back();
  const std::string cut = dir.write("cut.o", object);
  for (const std::string& path : {text, cut}) {
    SCOPED_TRACE(path);
    const run_result run = run_vaskol({path});
    EXPECT_EQ(sections_block(run.out), no_sections);
    EXPECT_EQ(run.status(), 0);
  }
}

TEST(Listing, AnArchiveGetsItsMembersInPlaceOfTheSectionTable) {
  // The walk itself is archives_test's: here, that an archive takes the block's place.
  temp_dir dir;
  const std::string text = dir.write("notes.txt", bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  const std::string member = dir.write("member.exe", write_pe_image(three_sections()));
  shell_output("ar rc " + shell_quote(dir.path() + "/lib.a") + " " + shell_quote(member) + " " +
               shell_quote(text));
  const run_result run = run_vaskol({dir.path() + "/lib.a"});
  const std::string first = "Sections:\n\tar archive of 2 members: see Members\n\nMembers:\n";
  EXPECT_EQ(sections_block(run.out).substr(0, first.size()), first);
  const std::vector<member_row> members = report_members(run.out);
  ASSERT_EQ(members.size(), 2u) << run.out;
  EXPECT_EQ(members[0].kind + " " + members[0].target + " " + members[0].name,
            "object pei-i386 member.exe");
  EXPECT_EQ(members[1].kind + " " + members[1].name, "other notes.txt");
  EXPECT_EQ(run.status(), 0);
}

// Files whose section table vaskol must report as objdump does, with every digest
// taken from the file's own bytes.
struct listing_case {
  const char* name;
  std::function<bytes(const temp_dir&)> make;
};

// A format objcopy writes from the fixture executable, or from raw bytes when the
// format cannot take the executable's byte order.
bytes converted(const temp_dir& dir, const std::string& format, bool from_raw = false) {
  const std::string input = from_raw ? dir.write("input.bin", pattern_bytes(300, 6))
                                     : dir.write("input.exe", write_pe_image(three_sections()));
  const std::string output = dir.path() + "/converted";
  shell_output("objcopy " + std::string(from_raw ? "-I binary " : "") + "-O " + format + " " +
               shell_quote(input) + " " + shell_quote(output));
  EXPECT_NE(shell_output("objdump -f " + shell_quote(output)).find("file format " + format),
            std::string::npos);
  return read_file(output);
}

const listing_case listing_cases[] = {
    {"executable", [](const temp_dir&) { return write_pe_image(three_sections()); }},
    {"executable cut inside its last section",
     [](const temp_dir&) {
       pe_image image = three_sections();
       image.sections.push_back({.name = ".tail", .data = pattern_bytes(0x300, 4)});
       bytes file = write_pe_image(image);
       file.resize(file.size() - 0x280);  // .tail now has 0x80 of its 0x300 bytes
       return file;
     }},
    {"executable whose section starts past the end",
     [](const temp_dir&) {
       pe_image image = three_sections();
       image.sections.push_back({.name = ".far", .data = pattern_bytes(8), .raw_offset = 0x100000});
       bytes file = write_pe_image(image);
       file.resize(0x800);
       return file;
     }},
    {"coff object",
     [](const temp_dir&) {
       return write_coff_object(
           {{.name = ".text", .data = pattern_bytes(100, 1), .characteristics = code_section},
            {.name = ".data", .data = pattern_bytes(33, 2)},
            {.name = ".rdata$zzz", .data = pattern_bytes(7, 3)}});
     }},
    {"elf32-i386", [](const temp_dir& dir) { return converted(dir, "elf32-i386"); }},
    {"elf32-little", [](const temp_dir& dir) { return converted(dir, "elf32-little"); }},
    {"elf32-big", [](const temp_dir& dir) { return converted(dir, "elf32-big", true); }},
    {"srec", [](const temp_dir& dir) { return converted(dir, "srec"); }},
    {"symbolsrec",
     [](const temp_dir& dir) {
       // S-records behind a block of symbols; objcopy writes none for a file without any.
       const std::string symbols = "$$ subject\n  _start $401000\n$$ \n";
       bytes file(symbols.begin(), symbols.end());
       const bytes records = converted(dir, "srec");
       file.insert(file.end(), records.begin(), records.end());
       const std::string path = dir.write("symbols", file);
       EXPECT_NE(shell_output("objdump -f " + path).find("file format symbolsrec"),
                 std::string::npos);
       return file;
     }},
    {"ihex", [](const temp_dir& dir) { return converted(dir, "ihex"); }},
    {"tekhex", [](const temp_dir& dir) { return converted(dir, "tekhex"); }},
};

class Listing : public testing::TestWithParam<listing_case> {};

TEST_P(Listing, AgreesWithObjdumpAndTheFileBytes) {
  temp_dir dir;
  const bytes file = GetParam().make(dir);
  const std::string path = dir.write("subject", file);
  const run_result run = run_vaskol({path});
  ASSERT_EQ(run.status(), 0) << run.out;

  std::vector<section_row> reported = report_sections(run.out);
  std::vector<section_row> objdump = objdump_sections(path);
  ASSERT_FALSE(objdump.empty());
  ASSERT_EQ(reported.size(), objdump.size()) << run.out;
  for (std::size_t i = 0; i < reported.size(); ++i) {
    SCOPED_TRACE(reported[i].name);
    EXPECT_EQ(reported[i].md5, expected_section_md5(file, reported[i].start, reported[i].length));
    reported[i].md5.clear();
    EXPECT_EQ(reported[i], objdump[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Listing, testing::ValuesIn(listing_cases), row_name());

TEST(Gnutarget, BinaryMakesTheWholeFileOneSection) {
  const bytes file = write_pe_image(three_sections());
  temp_file path(file);
  run_options options;
  options.environment = {{"GNUTARGET", "binary"}};
  const run_result run = run_vaskol({path.path()}, options);
  EXPECT_EQ(sections_block(run.out), std::string(header) +
                                         "\t 0  .data          00000000  00000800  " +
                                         openssl_md5(file.data(), file.size()) + "\n");
  EXPECT_NE(run.out.find("\tMD5:\t" + openssl_md5(file.data(), file.size()) + "\n"),
            std::string::npos);
}

TEST(Gnutarget, AConfigurationTripletNamesATarget) {
  // i686-pc-mingw32 maps to pe-i386, which then reads the image as its own default would.
  const bytes file = write_pe_image(three_sections());
  temp_file path(file);
  run_options options;
  options.environment = {{"GNUTARGET", "i686-pc-mingw32"}};
  const run_result run = run_vaskol({path.path()}, options);
  ASSERT_EQ(run.status(), 0) << run.out;
  std::vector<section_row> reported = report_sections(run.out);
  for (section_row& row : reported) {
    EXPECT_EQ(row.md5, expected_section_md5(file, row.start, row.length)) << row.name;
    row.md5.clear();
  }
  EXPECT_EQ(reported, objdump_sections(path.path()));
}

TEST(Gnutarget, ANameTheLibraryLacksFailsTheOpen) {
  const bytes file = write_pe_image(three_sections());
  temp_file path(file);
  for (const char* target : {"no-such-target", ""}) {
    SCOPED_TRACE(target);
    run_options options;
    options.environment = {{"GNUTARGET", target}};
    const run_result run = run_vaskol({path.path()}, options);
    EXPECT_EQ(run.out, general_information(2048, openssl_md5(file.data(), file.size())) +
                           "Versions:\n"
                           "\n"
                           "could not open file '" +
                           path.path() + "'\n");
    EXPECT_EQ(run.status(), -6);
  }
}

// Loads `path` as the program does; the test fails if that does not succeed.
file_image loaded(const std::string& path) {
  file_image image;
  EXPECT_EQ(load_file_image(path.c_str(), &image, stderr), status_ok);
  return image;
}

// The Sections block of an image already loaded, as the program prints it; `*opened`
// tells whether libbfd opened it.
std::string sections_of(const std::string& path, const file_image& image, bool* opened) {
  return captured_output([&](std::FILE* out) {
    section_table table;
    *opened = read_section_table(path.c_str(), image, &table);
    if (*opened) {
      print_sections(table, digest_report(image, section_digest_ranges(table, image.size)).sections,
                     out);
    }
  });
}

TEST(OneRead, TheListingDescribesTheLoadedBytesWhenTheFileIsReplaced) {
  // A build rewriting its output, or someone racing the scan: the file on disk is replaced
  // between the load and the listing. Every row must still describe the bytes loaded, as
  // objdump reads them from a copy, with digests over those bytes.
  temp_dir dir;
  const bytes first = write_pe_image(three_sections());
  const std::string path = dir.write("program.exe", first);
  const std::string copy = dir.write("copy.exe", first);
  const file_image image = loaded(path);

  pe_image other;
  other.sections.push_back({.name = ".other", .data = pattern_bytes(0x900, 7)});
  std::filesystem::rename(dir.write("replacement.exe", write_pe_image(other)), path);
  bool opened = false;
  const std::string listing = sections_of(path, image, &opened);
  EXPECT_TRUE(opened);

  std::vector<section_row> expected = objdump_sections(copy);
  for (section_row& row : expected) row.md5 = expected_section_md5(first, row.start, row.length);
  EXPECT_EQ(report_sections(listing), expected);
}

TEST(OneRead, EveryStreamLibbfdOpensOnTheImageIsClosed) {
  // The handle must be closed on every road: recognised, not recognised, GNUTARGET's
  // binary, an archive's walk however it ends; and when GNUTARGET names no target, libbfd
  // opens nothing at all. An archive's members share the image's stream, and closing them
  // must not count as closing it.
  temp_dir dir;
  const bytes object = write_coff_object({{.name = ".text", .data = pattern_bytes(9)}});
  const bytes archive = write_ar_archive({{"one.o", object}, {"two.o", object}});
  struct road {
    const char* name;
    std::string path;
    const char* gnutarget;  // null: unset
    bool opens;
  };
  const road roads[] = {
      {"executable", dir.write("program.exe", write_pe_image(three_sections())), nullptr, true},
      {"object",
       dir.write("object.o", write_coff_object({{.name = ".text", .data = pattern_bytes(9)}})),
       nullptr, true},
      {"text", dir.write("notes.txt", bytes{'h', 'i', '\n'}), nullptr, true},
      {"empty", dir.write("empty", bytes{}), nullptr, true},
      {"binary", dir.path() + "/program.exe", "binary", true},
      {"unknown target", dir.path() + "/program.exe", "no-such-target", false},
      {"archive", dir.write("lib.a", archive), nullptr, true},
      {"nested archive", dir.write("nested.a", write_ar_archive({{"lib.a", archive}})), nullptr,
       true},
      {"universal file of an archive",
       dir.write("universal", write_universal({{mach_o_cpu_x86_64, 3, archive}})), nullptr, true},
      // libbfd moves a short import into memory, and closes the image's stream as it does.
      {"short import on its own", dir.write("import", short_import(0x8664, "one", "demo.dll")),
       nullptr, true},
      {"short imports",
       dir.write("imports.lib",
                 write_ar_archive({{"demo.dll", short_import(0x8664, "one", "demo.dll")},
                                   {"demo.dll", short_import(0x8664, "two", "demo.dll")}})),
       nullptr, true},
      {"archive whose walk stops",
       dir.write("damaged.a",
                 write_ar_archive({{"one.o", object}, {"two.o", object, std::nullopt, "99999"}})),
       nullptr, true},
  };
  for (const road& r : roads) {
    SCOPED_TRACE(r.name);
    if (r.gnutarget != nullptr) {
      setenv("GNUTARGET", r.gnutarget, 1);
    } else {
      unsetenv("GNUTARGET");
    }
    const file_image image = loaded(r.path);
    const image_stream_counts before = image_stream_activity();
    bool opened = false;
    sections_of(r.path, image, &opened);
    const image_stream_counts after = image_stream_activity();
    EXPECT_EQ(opened, r.opens);
    EXPECT_EQ(after.opened - before.opened, r.opens ? 1u : 0u);
    EXPECT_EQ(after.closed, after.opened);
  }
  unsetenv("GNUTARGET");
}

}  // namespace
