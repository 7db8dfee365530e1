// The built program, run as a user runs it: command line, loading road and status codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/oracles.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

const char* const usage_text =
    "vaskol 1.0.0 - size, MD5, version records and sections of a file\n"
    "Copyright (C) 2026 the Vaskol developers\n"
    "Documentation: the vaskol(1) manual page and README.md\n"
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
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status(), -5);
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
