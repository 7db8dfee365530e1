// SPDX-License-Identifier: GPL-3.0-or-later
// The loading road under faults: each ends with its one message and status, and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "report/file_image.h"
#include "report/status.h"
#include "tests/support/archive_writer.h"
#include "tests/support/in_process.h"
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

// Runs vaskol on `path` and expects exactly `message` and `status`, and `reason` on standard
// error.
void expect_failure(const std::string& path, const std::string& message, int status,
                    const run_options& options = {}, const std::string& reason = "") {
  const run_result run = run_vaskol({path}, options);
  EXPECT_EQ(run.out, message);
  EXPECT_EQ(run.err, reason);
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
  // It opens for reading, but reading it fails: a read that fails is -5, not an empty file,
  // and standard error says why.
  temp_dir dir;
  expect_failure(dir.path(), "could not read file into buffer\n", -5, {},
                 "vaskol: reading '" + dir.path() + "' failed: Is a directory\n");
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

// A path is printed as it is, bar the bytes that are no UTF-8 (which a terminal would take as it
// pleases), and never used as a format.
TEST(Faults, PathsArePrintedAsTheyAreAndNeverUsedAsAFormat) {
  temp_dir dir;
  const std::string name = "odd name %s%n%x caf\xc3\xa9 \xff\xfe\x80.exe";
  const std::string printed_name = "odd name %s%n%x caf\xc3\xa9 \\xff\\xfe\\x80.exe";
  const std::string present = dir.write(name, fixture::pattern_bytes(100));
  const std::string printed = dir.path() + "/" + printed_name;
  const std::string missing = dir.path() + "/missing " + name;
  expect_failure(missing,
                 "could not open file '" + dir.path() + "/missing " + printed_name +
                     "': No such file or directory\n",
                 -2);

  run_options unknown_target;
  unknown_target.environment = {{"GNUTARGET", "no-such-target"}};
  const run_result run = run_vaskol({present}, unknown_target);
  EXPECT_TRUE(run.out.ends_with("\n\nVersions:\n\ncould not open file '" + printed + "'\n"))
      << run.out;
  EXPECT_EQ(run.err, "vaskol: libbfd could not open '" + printed + "': invalid bfd target\n");
  EXPECT_EQ(run.status(), -6);
  EXPECT_EQ(run_vaskol({present}).status(), 0);
}

// A name's control bytes would split a message's line or reach the terminal as an escape
// sequence (a crafted name could move the cursor or recolour what follows): every message
// prints them as the report prints them in section names.
TEST(Faults, NamesInMessagesAreEscaped) {
  temp_dir dir;
  const std::string name = "no\nsuch\x1b[31mRED\\";
  const std::string escaped = "no\\nsuch\\x1b[31mRED\\\\";
  const std::string present = dir.write(name, fixture::pattern_bytes(100));
  const std::string missing = dir.path() + "/missing-" + name;
  expect_failure(missing,
                 "could not open file '" + dir.path() + "/missing-" + escaped +
                     "': No such file or directory\n",
                 -2);
  run_options unknown_target;
  unknown_target.environment = {{"GNUTARGET", "no-such-target"}};
  const run_result run = run_vaskol({present}, unknown_target);
  const std::string printed = dir.path() + "/" + escaped;
  EXPECT_TRUE(run.out.ends_with("\n\nVersions:\n\ncould not open file '" + printed + "'\n"))
      << run.out;
  EXPECT_EQ(run.err, "vaskol: libbfd could not open '" + printed + "': invalid bfd target\n");
  expect_failure(dir.path() + "/" + name + "/",
                 "could not open file '" + printed + "/': Not a directory\n", -2);
}

// The headers of a little-endian x86-64 ELF object of `count` sections, whose `size` bytes
// lie at file position `offset`: ELF header, the section headers (none, the `count` sections
// and the name table) and the name table, which holds `name` once. Every section is named
// `name`, or, with a `name_step`, section i (from 0) the suffix of `name` that begins i steps
// into it.
bytes elf64_object_headers(std::size_t count, const std::string& name, std::uint64_t offset,
                           std::uint64_t size, std::size_t name_step = 0) {
  const std::string names = std::string(1, '\0') + name + std::string(1, '\0') + ".shstrtab";
  const std::size_t headers = count + 2;
  bytes out(64 + 64 * headers);
  const auto put_u64 = [&](std::size_t at, std::uint64_t value) {
    fixture::put_u32(out, at, static_cast<std::uint32_t>(value));
    fixture::put_u32(out, at + 4, static_cast<std::uint32_t>(value >> 32));
  };
  const unsigned char identity[] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* LSB */, 1};
  std::copy(std::begin(identity), std::end(identity), out.begin());
  fixture::put_u16(out, 16, 1);   // relocatable
  fixture::put_u16(out, 18, 62);  // x86-64
  fixture::put_u32(out, 20, 1);
  put_u64(40, 64);  // section headers right after this header
  fixture::put_u16(out, 52, 64);
  fixture::put_u16(out, 58, 64);
  fixture::put_u16(out, 60, static_cast<std::uint16_t>(headers));
  fixture::put_u16(out, 62, static_cast<std::uint16_t>(headers - 1));  // the name table's index
  const auto section = [&](std::size_t index, std::uint32_t name_at, std::uint32_t type,
                           std::uint64_t flags, std::uint64_t at, std::uint64_t length) {
    const std::size_t header = 64 + 64 * index;
    fixture::put_u32(out, header, name_at);
    fixture::put_u32(out, header + 4, type);
    put_u64(header + 8, flags);
    put_u64(header + 24, at);
    put_u64(header + 32, length);
    put_u64(header + 48, 1);  // alignment
  };
  for (std::size_t i = 1; i <= count; ++i) {
    section(i, static_cast<std::uint32_t>(1 + (i - 1) * name_step), 1 /* PROGBITS */,
            3 /* write, alloc */, offset, size);
  }
  section(headers - 1, static_cast<std::uint32_t>(name.size() + 2), 3 /* STRTAB */, 0, out.size(),
          names.size() + 1);
  out.insert(out.end(), names.begin(), names.end());
  out.push_back(0);
  return out;
}

// What a listing prints of names is budgeted to the file's size and 64 KiB, each name counted
// every time it is listed: without it a file of a few hundred KiB whose sections all name one
// long string, or suffixes of it, makes a report, and memory, of sections times the name.
// Past the budget the listing stops with a line that says so, and the run still succeeds,
// within an address space far smaller than the listing would take.
TEST(Faults, SectionNamesAreListedWithinABudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  const std::string empty_md5 = openssl_md5("", 0);
  const std::string header = "\t #  name           start     length    MD5\n";
  struct budget_case {
    const char* name;
    std::size_t count;
    std::size_t name_length;
    std::size_t step;  // how far apart the sections' names begin in the one string; 0: the same
  };
  const budget_case cases[] = {
      // 2000 sections that all name one string of 128 KiB.
      {"one shared name", 2000, 128 << 10, 0},
      // 2000 sections, each a different suffix of one string of 500 KiB, 200 bytes apart.
      {"suffixes of one name", 2000, 500 << 10, 200},
  };
  for (const budget_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string long_name(c.name_length, 'n');
    for (std::size_t i = 0; i < long_name.size(); i += 7) long_name[i] = 'a' + i % 26;
    const bytes object = elf64_object_headers(c.count, long_name, 0, 0, c.step);
    // Which sections fit: each adds its name's length, until the next would pass the budget.
    const std::size_t budget = object.size() + 65536;
    std::string expected = header;
    std::size_t used = 0;
    std::size_t listed = 0;
    for (; listed < c.count; ++listed) {
      const std::string name = long_name.substr(listed * c.step);
      if (name.size() > budget - used) break;
      used += name.size();
      const std::string index = std::to_string(listed);
      expected += '\t';
      if (index.size() < 2) expected += ' ';
      expected += index + "  " + name + "  00000000  00000000  " + empty_md5 + "\n";
    }
    ASSERT_LT(listed, c.count);
    expected += "\tlisting stopped at section " + std::to_string(listed) +
                ": the names kept come to more than the file holds\n";

    temp_file file(object);
    run_options options;
    options.address_space_limit = 256ul << 20;
    const run_result run = run_vaskol({file.path()}, options);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.status(), 0);
    EXPECT_EQ(sections_block(run.out), "Sections:\n" + expected);

    // As an archive's member, the walk's own budget stops it, after the member's line.
    const bytes archive = fixture::write_ar_archive({{"crafted.o", object}});
    temp_file archived(archive);
    const run_result walked = run_vaskol({archived.path()}, options);
    EXPECT_EQ(walked.err, "");
    ASSERT_EQ(walked.status(), 0);
    EXPECT_NE(walked.out.find("\twalk stopped after member 1: member 1: the names kept come to "
                              "more than the file holds\n"),
              std::string::npos)
        << walked.out.substr(0, 2000);
  }
#endif
}

TEST(LargeFiles, AFileOfMoreThan4GiBIsReportedWhole) {
  // Sparse: 4 GiB + 4 KiB, an ELF object whose one section lies past 4 GiB, and a version
  // record 60 bytes before the end, so that neither the size, the section's position nor
  // the record's fits 32 bits. libbfd lists the section at its full position, with the
  // digest of its bytes there, not of those at the position cut to 32 bits. With
  // GNUTARGET=binary the file is one section as long as the size that libbfd's status
  // call got, 2^31 or more, so its digest is the empty message's, not the first 4 KiB's.
  constexpr std::uint64_t size = (std::uint64_t{1} << 32) + 4096;
  constexpr std::uint64_t record_at = size - 60;
  constexpr std::uint64_t section_at = (std::uint64_t{1} << 32) + 0x400;
  const bytes contents = fixture::pattern_bytes(0x40, 3);
  temp_file file(std::string(""));
  write_sparse_file(file.path(), size,
                    {{0, elf64_object_headers(1, ".data", section_at, contents.size())},
                     {section_at, contents},
                     {record_at, fixture::version_record(1, 2, 3, 4)}});
  const std::string head = general_information(size, md5sum_of(file.path())) +
                           "Versions:\n\t@ 100000fd0: 1.2.3.4\n\n"  // 12 bytes past the signature
                           "Sections:\n"
                           "\t #  name           start     length    MD5\n";
  struct target_case {
    const char* name;
    std::optional<std::string> gnutarget;
    std::string section_line;
  };
  const target_case cases[] = {
      {"recognised", std::nullopt,
       "\t 0  .data          100000400  00000040  " +
           openssl_md5(contents.data(), contents.size()) + "\n"},
      {"binary", "binary",
       "\t 0  .data          00000000  100001000  " + openssl_md5("", 0) + "\n"},
  };
  ASSERT_EQ(objdump_sections(file.path()),
            (std::vector<section_row>{{0, ".data", section_at, contents.size(), ""}}));
  for (const target_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_options options;
    options.environment = {{"GNUTARGET", c.gnutarget}};
    const run_result run = run_vaskol({file.path()}, options);
    EXPECT_EQ(run.out, head + c.section_line);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status(), 0);
  }
}

}  // namespace

namespace {

// A stream has no size to read to, so it is read to its end, but never past half the machine's
// memory: /dev/zero would otherwise fill it. Past the limit the run ends as a failed
// allocation, with that message alone; a stream of exactly the limit is read whole.
TEST(Faults, AStreamIsReadToItsLimitAndNoFurther) {
  const std::uint64_t memory = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                               static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  input_file endless;
  ASSERT_EQ(open_input("/dev/zero", &endless, stderr), status_ok);
  EXPECT_FALSE(endless.sized);
  EXPECT_EQ(endless.stream_limit, memory / 2);

  constexpr std::size_t limit = 300000;  // past the first buffer, and no power of two
  struct stream_case {
    const char* name;
    std::size_t length;
    int status;
  };
  const stream_case cases[] = {
      {"shorter than the limit", limit - 1, status_ok},
      {"exactly the limit", limit, status_ok},
      {"one byte more", limit + 1, status_no_memory},
  };
  for (const stream_case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
      const bytes contents = fixture::pattern_bytes(c.length, 3);
      std::size_t done = 0;
      while (done < contents.size()) {
        const ssize_t wrote = write(ends[1], contents.data() + done, contents.size() - done);
        if (wrote <= 0) break;  // the reader gave up
        done += static_cast<std::size_t>(wrote);
      }
      close(ends[1]);
    });
    input_file stream;
    stream.path = "stream";
    stream.opened.descriptor = ends[0];
    stream.stream_limit = limit;
    file_image image;
    run_progress progress;
    const std::string message = captured_output(
        [&](std::FILE* out) { EXPECT_EQ(read_input(&stream, &image, &progress, out), c.status); });
    writer.join();
    if (c.status == status_ok) {
      EXPECT_EQ(message, "");
      ASSERT_EQ(image.size, c.length);
      EXPECT_EQ(openssl_md5(image.data(), image.size),
                openssl_md5(fixture::pattern_bytes(c.length, 3).data(), c.length));
    } else {
      EXPECT_EQ(message, "could not allocate space for file contents: Cannot allocate memory\n");
    }
  }
}

}  // namespace
