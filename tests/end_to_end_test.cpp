// SPDX-License-Identifier: GPL-3.0-or-later
// The built program, run as a user runs it: command line, loading road and status codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/digests.h"
#include "tests/support/oracles.h"
#include "tests/support/pe_writer.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

// The documentation it names is what `make install` and the Debian package install:
// tests/check-install and tests/check-package find it there.
const char* const usage_text =
    "vaskol " VASKOL_VERSION
    " - size, MD5, version records and sections of a file\n"
    "Copyright (C) 2026 the Vaskol developers\n"
    "Documentation: the vaskol(1) manual page and the README in share/doc/vaskol\n"
    "Usage: vaskol <file.exe>\n";

const char* const no_sections =
    "Sections:\n\tno section information for this file; probably not an executable\n";

TEST(CommandLine, WrongArgumentCountPrintsBannerAndUsage) {
  temp_file file(std::string("x"));
  for (const auto& args :
       {std::vector<std::string>{}, std::vector<std::string>{file.path(), file.path()}}) {
    SCOPED_TRACE(args.size());
    const run_result run = run_vaskol(args);
    EXPECT_EQ(run.out, usage_text);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status(), -1);
    EXPECT_EQ(run.exit_code, 255);
  }
}

TEST(Loading, MissingPathIsStatusMinus2WithTheSystemText) {
  temp_dir dir;
  const std::string path = dir.path() + "/no such file.exe";
  const run_result run = run_vaskol({path});
  EXPECT_EQ(run.out, "could not open file '" + path + "': No such file or directory\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status(), -2);
}

TEST(Loading, EmptyFileGetsAFullReport) {
  temp_file file(std::string(""));
  const run_result run = run_vaskol({file.path()});
  EXPECT_EQ(run.out, std::string("General information:\n"
                                 "\tSize:\t0 bytes\n"
                                 "\tMD5:\td41d8cd98f00b204e9800998ecf8427e\n"
                                 "\n"
                                 "Versions:\n"
                                 "\n") +
                         no_sections);
  EXPECT_EQ(run.status(), 0);
}

TEST(Loading, SizeAndDigestAgreeWithMd5sum) {
  // Lengths at the padding boundaries, and a few MiB that are not whole blocks.
  for (std::size_t size : {55, 56, 63, 64, 65, 3 * 1048576 + 13}) {
    SCOPED_TRACE(size);
    temp_file file(fixture::pattern_bytes(size, 9));
    const run_result run = run_vaskol({file.path()});
    EXPECT_EQ(run.out.substr(0, run.out.find("Versions:")),
              general_information(size, md5sum_of(file.path())));
    EXPECT_EQ(run.status(), 0);
  }
}

TEST(Loading, ReadShorterThanTheSizeIsStatusMinus5) {
  // sysfs attributes claim a size of one page and yield a line of text.
  const char* path = "/sys/kernel/mm/transparent_hugepage/enabled";
  if (access(path, R_OK) != 0) GTEST_SKIP() << "no sysfs attribute to read here";
  const run_result run = run_vaskol({path});
  EXPECT_EQ(run.out, "could not read file into buffer\n");
  // Standard error says how much of it came.
  struct stat status;
  ASSERT_EQ(stat(path, &status), 0);
  const std::string prefix = std::string("vaskol: '") + path + "' gave ";
  const std::string suffix = " of its " + std::to_string(status.st_size) + " bytes\n";
  EXPECT_TRUE(run.err.starts_with(prefix) && run.err.ends_with(suffix)) << run.err;
  EXPECT_EQ(run.status(), -5);
}

// A PE image of about 200 KiB: more than the first buffer a stream of unknown size gets,
// so reading it to its end grows the buffer several times.
fixture::bytes program_for_streams() {
  using namespace fixture;
  pe_image image;
  image.sections.push_back({.name = ".text", .data = pattern_bytes(150000, 1)});
  image.sections.push_back({.name = ".rsrc", .data = version_record(1, 2, 3, 4)});
  image.sections.push_back({.name = ".data", .data = pattern_bytes(50000, 2)});
  return write_pe_image(image);
}

TEST(Loading, AProgramThroughAPipeIsReportedAsTheFileItself) {
  // A pipe's status says 0 bytes: the report must still be that of the file, sections
  // included, whether the pipe is standard input, a process substitution or a named pipe
  // whose writer comes after the program has started waiting for it.
  temp_dir dir;
  const std::string file = dir.write("program.exe", program_for_streams());
  const run_result direct = run_vaskol({file});
  ASSERT_EQ(direct.status(), 0);
  ASSERT_EQ(report_sections(direct.out).size(), 3u) << direct.out;
  const std::string vaskol = shell_quote(vaskol_path());
  const std::string f = shell_quote(file);
  const std::string fifo = shell_quote(dir.path() + "/fifo");
  const std::string commands[] = {
      "cat " + f + " | " + vaskol + " /dev/stdin",
      "bash -c " + shell_quote(vaskol + " <(cat " + f + ")"),
      "mkfifo " + fifo + " && { (sleep 0.3; cat " + f + " > " + fifo + ") & " + vaskol + " " +
          fifo + "; }",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(shell_output("env -u GNUTARGET sh -c " + shell_quote(command)), direct.out);
  }
}

TEST(Loading, AnInputOnDescriptor0GetsTheWholeReport) {
  // With standard input closed (`vaskol file <&-`), the file opens as descriptor 0, which the
  // sandbox must let the load read as it would any other: the report is the same, every
  // block of it right, and the status 0.
  temp_dir dir;
  const fixture::bytes contents = program_for_streams();
  const std::string file = dir.write("program.exe", contents);
  run_options closed;
  closed.stdin_closed = true;
  const run_result run = run_vaskol({file}, closed);
  ASSERT_EQ(run.status(), 0) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, run_vaskol({file}).out);

  const std::size_t versions = run.out.find("Versions:");
  EXPECT_EQ(run.out.substr(0, versions), general_information(contents.size(), md5sum_of(file)));
  // The version record begins .rsrc's data, which follows .text's 150000 bytes, padded to
  // the file alignment; its line gives the position 12 bytes on.
  const std::uint32_t rsrc = fixture::pe_headers_size(3) + (150000 + fixture::file_alignment - 1) /
                                                               fixture::file_alignment *
                                                               fixture::file_alignment;
  char record[64];
  std::snprintf(record, sizeof record, "Versions:\n\t@ %08x: 1.2.3.4\n\nSections:\n", rsrc + 12);
  EXPECT_EQ(run.out.substr(versions, std::strlen(record)), record);
  std::vector<section_row> expected = objdump_sections(file);
  ASSERT_EQ(expected.size(), 3u);
  for (section_row& row : expected) {
    row.md5 = expected_section_md5(contents, row.start, row.length);
  }
  EXPECT_EQ(report_sections(run.out), expected);
}

TEST(Loading, APseudoFileIsReportedWithItsBytes) {
  // /proc files give a size of 0 in their status and yield their text when read.
  const char* path = "/proc/version";
  if (access(path, R_OK) != 0) GTEST_SKIP() << "no /proc/version here";
  const fixture::bytes contents = read_file(path);
  ASSERT_FALSE(contents.empty());
  const run_result run = run_vaskol({path});
  EXPECT_EQ(run.out.substr(0, run.out.find("Versions:")),
            general_information(contents.size(), openssl_md5(contents.data(), contents.size())));
  EXPECT_EQ(run.status(), 0);
}

TEST(Loading, ThePathIsOpenedOnce) {
  // libbfd reads the loaded image, so the file is opened by the load alone: a file
  // replaced meanwhile cannot lend the report another file's section table.
  std::string strace = shell_output("command -v strace || true");
  if (strace.empty()) FAIL() << "strace is missing: scripts/install-deps tests installs it";
  strace.pop_back();  // the line end
  temp_dir dir;
  const std::string file = dir.write("program.exe", program_for_streams());
  const std::string trace = dir.path() + "/trace";
  // LeakSanitizer cannot run under a tracer; the sanitizer build's other tests have it.
  run_options options;
  options.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  const run_result run = run_program(
      {strace, "-f", "-e", "trace=open,openat,openat2", "-o", trace, vaskol_path(), file}, options);
  ASSERT_EQ(run.status(), 0) << run.err;
  const fixture::bytes log = read_file(trace);
  const std::string text(log.begin(), log.end());
  std::size_t opens = 0;
  for (std::size_t at = text.find('"' + file + '"'); at != std::string::npos;
       at = text.find('"' + file + '"', at + 1)) {
    ++opens;
  }
  EXPECT_EQ(opens, 1u) << text;
}

TEST(Loading, ALargeProgramGetsTheSameReportOnOneProcessorAsOnSeveral) {
  // From two_threads_from bytes on, the whole file is digested on a second thread as it
  // loads, where the process may use a second processor; under taskset to one it is not.
  // Sections of no whole block and one over another, so that the two threads' shares of
  // the ranges end unevenly.
  std::string taskset = shell_output("command -v taskset || true");
  if (taskset.empty()) FAIL() << "taskset (util-linux) is missing";
  taskset.pop_back();  // the line end
  using namespace fixture;
  pe_image image;
  image.sections.push_back({.name = ".text", .data = pattern_bytes(33 * 1048576 + 5, 1)});
  image.sections.push_back({.name = ".rsrc", .data = version_record(1, 2, 3, 4)});
  image.sections.push_back({.name = ".data", .data = pattern_bytes(two_threads_from / 2 + 3, 2)});
  image.sections.push_back({.name = ".copy",
                            .virtual_size = 0x100000,
                            .raw_size = 0x100000,
                            .raw_offset = pe_headers_size(4) + 0x10000});
  const bytes contents = write_pe_image(image);
  ASSERT_GE(contents.size(), two_threads_from);
  temp_dir dir;
  const std::string file = dir.write("large.exe", contents);

  const run_result run = run_vaskol({file});
  ASSERT_EQ(run.status(), 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find("Versions:")),
            general_information(contents.size(), md5sum_of(file)));
  const std::vector<section_row> rows = report_sections(run.out);
  ASSERT_EQ(rows.size(), 4u) << run.out;
  for (const section_row& row : rows) {
    EXPECT_EQ(row.md5, expected_section_md5(contents, row.start, row.length)) << row.name;
  }
  const run_result one_processor = run_program({taskset, "-c", "0", vaskol_path(), file});
  EXPECT_EQ(one_processor.out, run.out);
  EXPECT_EQ(one_processor.status(), 0);
}

TEST(Output, AReportThatCannotBeWrittenIsNoSuccess) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  temp_file file(fixture::pattern_bytes(100));
  run_options options;
  options.stdout_path = "/dev/full";
  const run_result run = run_vaskol({file.path()}, options);
  EXPECT_EQ(run.err, "could not write report: No space left on device\n");
  EXPECT_EQ(run.status(), -7);
  EXPECT_EQ(run.exit_code, 249);
}

}  // namespace
