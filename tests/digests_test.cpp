// SPDX-License-Identifier: GPL-3.0-or-later
// The one pass that takes every digest of the report: each equals OpenSSL's over its bytes.
#include "report/digests.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <string>
#include <vector>

#include "report/sections.h"
#include "tests/support/in_process.h"
#include "tests/support/oracles.h"
#include "tests/support/pe_writer.h"

namespace {

std::string hex(const md5_digest& digest) {
  return captured_output([&](std::FILE* out) { print_digest_text(digest, out); });
}

const char* schedule_name(digest_schedule schedule) {
  return schedule == digest_schedule::one_thread ? "one thread" : "two threads";
}

TEST(DigestPlan, IdenticalRangesAreDigestedOnce) {
  // A crafted file can give thousands of sections one range: it must cost one digest.
  const std::vector<image_range> sections = {{0, 100},  {50, 100}, {0, 100}, {0, 0},
                                             {50, 100}, {0, 0},    {0, 99}};
  const digest_plan plan = plan_section_digests(sections);
  ASSERT_EQ(plan.ranges.size(), 4u);
  EXPECT_EQ(plan.range_of_section, (std::vector<std::size_t>{0, 1, 0, 2, 1, 2, 3}));
  for (std::size_t i = 0; i < sections.size(); ++i) {
    EXPECT_EQ(plan.ranges[plan.range_of_section[i]].offset, sections[i].offset);
    EXPECT_EQ(plan.ranges[plan.range_of_section[i]].length, sections[i].length);
  }
}

struct pass_case {
  const char* name;
  std::size_t image_size;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sections;  // start, length
};

// The whole file's chain runs beside the sections' one after another, and two sections run
// side by side once the whole file is done; every way that can end must give each digest.
const pass_case pass_cases[] = {
    {"no sections", 5000, {}},
    {"an empty image", 0, {}},
    {"an empty image whose sections lie past its end", 0, {{0, 64}, {100, 10}}},
    {"sections that cover the file once", 4096, {{0, 1024}, {1024, 2048}, {3072, 1024}}},
    {"sections that cover more than the file, so two run at once",
     4000,
     {{0, 4000}, {100, 3900}, {7, 3000}, {64, 64}, {0, 1}, {3999, 1}}},
    {"one section longer than what is left of the whole file", 3000, {{10, 100}, {0, 3000}}},
    {"lengths of no whole block, and empty sections",
     1000,
     {{1, 55}, {3, 0}, {5, 63}, {0, 0}, {7, 65}, {11, 129}, {13, 1}}},
    {"sections past the end and of 2^31 bytes or more get the empty digest",
     2048,
     {{2000, 100}, {2048, 10}, {0x100000000, 16}, {0, 0x80000000}, {16, 0x100000010}}},
    {"many sections over one range", 70000,
     std::vector<std::pair<std::uint64_t, std::uint64_t>>(300, {64, 69000})},
};

const digest_schedule schedules[] = {digest_schedule::one_thread, digest_schedule::two_threads};

TEST(DigestReport, EveryDigestIsOpenSslsOverItsBytes) {
  for (const digest_schedule schedule : schedules) {
    SCOPED_TRACE(schedule_name(schedule));
    for (const pass_case& c : pass_cases) {
      SCOPED_TRACE(c.name);
      const fixture::bytes contents = fixture::pattern_bytes(c.image_size, 3);
      const file_image image = image_of(contents);
      section_table table;
      table.recognised = true;
      for (const auto& [start, length] : c.sections) {
        table.sections.push_back(
            {static_cast<unsigned>(table.sections.size()), ".s", start, length});
      }
      // The pass as digest_report runs it, with the counts in sight: once done, the whole
      // file's count has risen to its size, on either schedule.
      run_progress progress;
      raise_count(&progress.loaded, image.size);
      digest_pass pass;
      begin_digest_pass(&pass, &image, image.size, schedule, &progress);
      const report_digests digests =
          finish_digest_pass(&pass, section_digest_ranges(table, image.size));
      EXPECT_EQ(progress.digested.value.load(), image.size);
      EXPECT_EQ(hex(digests.whole), openssl_md5(contents.data(), contents.size()));
      ASSERT_EQ(digests.sections.size(), c.sections.size());
      for (std::size_t i = 0; i < c.sections.size(); ++i) {
        const auto [start, length] = c.sections[i];
        EXPECT_EQ(hex(digests.sections[i]), expected_section_md5(contents, start, length))
            << "section " << i;
      }
    }
  }
}

// Sets the calling thread to run on the first `count` processors it may run on, and back to
// all of them when it goes. usable_processors() asks it of the calling thread.
class processors_for_this_thread {
 public:
  explicit processors_for_this_thread(unsigned count) {
    sched_getaffinity(0, sizeof all_, &all_);
    cpu_set_t some;
    CPU_ZERO(&some);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    set_ = taken == count && sched_setaffinity(0, sizeof some, &some) == 0;
  }
  ~processors_for_this_thread() { sched_setaffinity(0, sizeof all_, &all_); }
  bool set() const { return set_; }

 private:
  cpu_set_t all_;
  bool set_ = false;
};

TEST(DigestSchedule, TwoThreadsFromTheSizeOnWithTwoProcessors) {
  struct schedule_case {
    const char* name;
    unsigned processors;
    std::size_t size;
    digest_schedule schedule;
  };
  const schedule_case cases[] = {
      // One processor runs one thread, whatever the size: two would share it.
      {"on one processor", 1, std::size_t{1} << 30, digest_schedule::one_thread},
      // Both bounds inclusive: a check of more than two processors, or of more than the
      // size, keeps this to one thread.
      {"two_threads_from bytes on two processors", 2, two_threads_from,
       digest_schedule::two_threads},
      {"a byte short of it", 2, two_threads_from - 1, digest_schedule::one_thread},
      // A stream's buffer moves as it grows: the second thread could not follow it.
      {"a stream, whose size is unknown", 2, 0, digest_schedule::one_thread},
  };
  for (const schedule_case& c : cases) {
    SCOPED_TRACE(c.name);
    const processors_for_this_thread affinity(c.processors);
    if (!affinity.set()) {
      GTEST_SKIP() << "this process may not run on " << c.processors << " processors";
    }
    ASSERT_EQ(usable_processors(), c.processors);
    EXPECT_STREQ(schedule_name(choose_digest_schedule(c.size)), schedule_name(c.schedule));
  }
}

TEST(SharedCount, AWaitThatNoRaiseEndsLastsItsTimeout) {
  // The second thread is joined in a loop of such waits that redraws the progress line
  // between them: a wait that ended early would make the loop spin.
  shared_count count;
  raise_count(&count, 7);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_count(&count, 7, 100), 7u);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
}

// The load, as the second thread sees it: the bytes of the image arrive piece by piece, and
// only those that the count covers are in place.
struct staged_load {
  fixture::bytes contents;
  file_image image;
  run_progress progress;

  explicit staged_load(std::size_t size) : contents(fixture::pattern_bytes(size, 5)) {
    // Bytes that the digest must not take: each piece is written just before its raise.
    image = image_of(fixture::bytes(size, 0xee));
  }
  void land(std::size_t from, std::size_t to) {
    std::copy(contents.begin() + from, contents.begin() + to, image.buffer.get() + from);
    note_loaded(&progress, to);
  }
};

TEST(DigestPass, TheSecondThreadTakesEachPieceOnlyOnceItIsInPlace) {
  // Pieces of no whole block, of one byte and of several blocks; after the first, the test
  // waits until the thread has taken it, so the thread meets the end of the bytes in place.
  constexpr std::size_t size = 3 * 65536 + 17;
  const std::size_t ends[] = {1, 64, 65, 4096 + 63, 65536, 2 * 65536 + 1, size};
  staged_load load(size);
  digest_pass pass;
  begin_digest_pass(&pass, &load.image, size, digest_schedule::two_threads, &load.progress);
  ASSERT_EQ(pass.schedule, digest_schedule::two_threads) << "the system refused a thread";
  std::size_t from = 0;
  for (const std::size_t to : ends) {
    load.land(from, to);
    from = to;
    if (to == size) break;
    std::uint64_t digested = 0;
    while (digested < to) {
      const std::uint64_t seen = wait_for_count(&load.progress.digested, digested, 10000);
      if (seen == digested) break;  // ten seconds without a raise: the thread is stuck
      digested = seen;
    }
    EXPECT_EQ(digested, to) << "the thread took bytes that were not in place";
  }
  const std::vector<image_range> ranges = {{0, size}, {100, 5000}};
  const report_digests digests = finish_digest_pass(&pass, ranges);
  EXPECT_EQ(hex(digests.whole), openssl_md5(load.contents.data(), size));
  EXPECT_EQ(hex(digests.sections[0]), openssl_md5(load.contents.data(), size));
  EXPECT_EQ(hex(digests.sections[1]), openssl_md5(load.contents.data() + 100, 5000));
}

TEST(DigestPass, AFailedLoadEndsTheSecondThread) {
  // The pass goes without being finished, as on the road of a short read: its thread must
  // stop where the load stopped, not wait for bytes that will never come.
  constexpr std::size_t size = 1 << 20;
  staged_load load(size);
  {
    digest_pass pass;
    begin_digest_pass(&pass, &load.image, size, digest_schedule::two_threads, &load.progress);
    ASSERT_EQ(pass.schedule, digest_schedule::two_threads) << "the system refused a thread";
    load.land(0, 4096);
    note_loaded(&load.progress, loading_failed);
  }
  EXPECT_LE(load.progress.digested.value.load(), 4096u);
}

}  // namespace
