// SPDX-License-Identifier: GPL-3.0-or-later
// The loading road under faults: each ends with its one message and status, and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/support/oracles.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

using fixture::bytes;

// The size and the digest that a report's General information block gives.
std::size_t reported_size(const std::string& report) {
  return std::stoull(report.substr(report.find("\tSize:\t") + 7));
}

std::string reported_md5(const std::string& report) {
  return report.substr(report.find("\tMD5:\t") + 6, 32);
}

// Whether users other than the owner may search every directory above `path`.
bool reachable_by_others(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    struct stat status;
    if (stat(path.substr(0, slash).c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  return true;
}

// Runs vaskol on `path` and expects exactly `message` and `status`.
void expect_failure(const std::string& path, const std::string& message, int status,
                    const run_options& options = {}) {
  const run_result run = run_vaskol({path}, options);
  EXPECT_EQ(run.out, message);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status(), status);
}

TEST(Faults, PathsThatCannotBeQueried) {
  temp_dir dir;
  const std::string dangling = dir.path() + "/dangling";
  const std::string loop = dir.path() + "/loop";
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  const std::string too_long = dir.path() + "/" + std::string(300, 'x');
  struct path_case {
    const char* name;
    std::string path;
    const char* system_text;
  };
  const path_case cases[] = {
      {"dangling symbolic link", dangling, "No such file or directory"},
      {"symbolic-link loop", loop, "Too many levels of symbolic links"},
      {"name too long", too_long, "File name too long"},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(c.path, "could not open file '" + c.path + "': " + c.system_text + "\n", -2);
  }
}

TEST(Faults, ADirectoryCannotBeReadIntoTheBuffer) {
  // It opens for reading, but reading it fails: a read that fails is -5, not an empty file.
  temp_dir dir;
  expect_failure(dir.path(), "could not read file into buffer\n", -5);
}

TEST(Faults, AFileThatCannotBeOpenedForReading) {
  temp_file file(std::string("secret"));
  ASSERT_EQ(chmod(file.path().c_str(), 0), 0);
  const std::string message = "could not open file '" + file.path() + "': Permission denied\n";
  if (geteuid() != 0) {
    expect_failure(file.path(), message, -3);
    return;
  }
  // root reads anything, so the program runs as nobody, from a copy that nobody can
  // reach whatever the permissions of the build directory.
  temp_dir dir;
  const std::string program = dir.path() + "/vaskol";
  std::filesystem::copy_file(vaskol_path(), program);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  if (!reachable_by_others(program) || !reachable_by_others(file.path())) {
    GTEST_SKIP() << "running as root, and the temporary directory is closed to other users";
  }
  const run_result run = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", program, file.path()});
  EXPECT_EQ(run.out, message);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status(), -3);
}

TEST(Faults, AnAllocationThatFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  // Under an address-space limit of 256 MiB: a sparse file of 1 GiB, whose size is known
  // before the allocation, and /dev/zero, an endless stream whose buffer grows until the
  // memory runs out.
  temp_file file(std::string(""));
  ASSERT_EQ(truncate(file.path().c_str(), off_t{1} << 30), 0);
  run_options options;
  options.address_space_limit = 256ul << 20;
  for (const std::string& path : {file.path(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    expect_failure(path, "could not allocate space for file contents: Cannot allocate memory\n", -4,
                   options);
  }
#endif
}

TEST(Faults, AFileThatGrowsDuringTheRunIsReportedAtItsQueriedSize) {
  // Whenever the size was taken, what is reported must be exactly that many first bytes.
  // The writer is appending before the program starts and goes on after its size query.
  temp_file file(fixture::pattern_bytes(1 << 20, 1));
  const int fd = open(file.path().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const bytes chunk = fixture::pattern_bytes(4096, 2);
  std::atomic<bool> done = false;
  std::atomic<long> written = 0;
  std::thread writer([&] {
    while (!done && write(fd, chunk.data(), chunk.size()) > 0) ++written;
  });
  while (written == 0) std::this_thread::yield();
  const run_result run = run_vaskol({file.path()});
  const std::size_t size = reported_size(run.out);
  // Let the file pass the size the program saw, however the threads were scheduled.
  while (static_cast<std::size_t>(std::filesystem::file_size(file.path())) <= size) {
    std::this_thread::yield();
  }
  done = true;
  writer.join();
  close(fd);
  ASSERT_EQ(run.status(), 0) << run.out;

  EXPECT_GT(size, std::size_t{1} << 20);
  const bytes contents = read_file(file.path());
  ASSERT_LT(size, contents.size());
  EXPECT_EQ(reported_md5(run.out), openssl_md5(contents.data(), size));
}

TEST(Faults, PathsArePrintedUnchangedAndNeverUsedAsAFormat) {
  temp_dir dir;
  const std::string name = "odd name %s%n%x \xff\xfe\x80.exe";
  const std::string present = dir.write(name, fixture::pattern_bytes(100));
  const std::string missing = dir.path() + "/missing " + name;
  expect_failure(missing, "could not open file '" + missing + "': No such file or directory\n", -2);

  run_options unknown_target;
  unknown_target.environment = {{"GNUTARGET", "no-such-target"}};
  const run_result run = run_vaskol({present}, unknown_target);
  EXPECT_TRUE(run.out.ends_with("\n\nVersions:\n\ncould not open file '" + present + "'\n"))
      << run.out;
  EXPECT_EQ(run.status(), -6);
  EXPECT_EQ(run_vaskol({present}).status(), 0);
}

TEST(LargeFiles, AFileOfMoreThan4GiBIsReportedWhole) {
  // Sparse: 4 GiB + 4 KiB of zeros with a version record 60 bytes before the end, so
  // neither the size nor the record's position fits 32 bits.
  constexpr off_t size = (off_t{1} << 32) + 4096;
  constexpr off_t record_at = size - 60;
  temp_file file(std::string(""));
  const bytes record = fixture::version_record(1, 2, 3, 4);
  const int fd = open(file.path().c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, record.data(), record.size(), record_at),
            static_cast<ssize_t>(record.size()));
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);

  const run_result run = run_vaskol({file.path()});
  char position[32];
  std::snprintf(position, sizeof position, "%08llx",
                static_cast<unsigned long long>(record_at + 12));
  EXPECT_EQ(run.out.substr(0, run.out.find("Sections:")),
            general_information(size, md5sum_of(file.path())) + "Versions:\n\t@ " + position +
                ": 1.2.3.4\n\n");
  EXPECT_EQ(run.status(), 0);
}

}  // namespace
