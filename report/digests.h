// SPDX-License-Identifier: GPL-3.0-or-later
// The report's digests, taken in one pass over the image: the whole file's and each range's.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "digest/md5.h"
#include "platform/threads.h"
#include "report/file_image.h"
#include "report/progress.h"
#include "report/section_entry.h"

// What to digest for a list of ranges: each distinct range once, in order of first
// appearance, and for each range asked for the index of its distinct one. Sections with
// identical ranges share one, so a file of many sections over one range costs one digest
// of it.
struct digest_plan {
  std::vector<image_range> ranges;
  std::vector<std::size_t> range_of_section;
};
digest_plan plan_section_digests(const std::vector<image_range>& section_ranges);

struct report_digests {
  md5_digest whole;                  // the whole image
  std::vector<md5_digest> sections;  // one per range asked for, in its order
};

// How the pass spreads its work over the processors. MD5 is one long dependency chain, so a
// thread runs two messages' chains side by side; either way every digest is the same.
enum class digest_schedule {
  // Everything on the calling thread, after the load: the whole file's chain beside the
  // ranges' one after another, and two ranges' at once where the ranges cover more than the
  // file.
  one_thread,
  // The whole file's chain on a second thread, fed piece by piece as the load brings them,
  // while the calling thread loads, has libbfd read the section table and runs the ranges'
  // chains two at a time; the second thread takes ranges too once the whole file is done.
  two_threads,
};

// Files from this size on get the second thread, where there is a second processor. On a busy
// machine a new thread starts on its parent's processor and shares it until the system moves
// it, which can take tens of milliseconds; meanwhile the two threads take longer than one, as
// the whole file's chain runs alone instead of beside a range's. Measured so, the thread cost
// up to a third more on files of 8 to 48 MiB and saved from 64 MiB on.
constexpr std::size_t two_threads_from = std::size_t{64} << 20;

// The schedule for an input of `size` bytes (0 when its status gives no size, whose buffer
// moves as it loads and so cannot be followed): two_threads for a sized file of at least
// two_threads_from bytes when the process may run on two processors or more.
digest_schedule choose_digest_schedule(std::size_t size);

// One message being digested: the bytes still to add and its record.
struct digest_job {
  const unsigned char* next;
  std::size_t remaining;
  digest_state state;
};

// A pass under way. Its second thread, when it has one, reads the image and the counts of
// `progress`, so those outlive the pass; and it is joined when the pass goes, on every path.
struct digest_pass {
  const file_image* image = nullptr;
  run_progress* progress = nullptr;
  digest_schedule schedule = digest_schedule::one_thread;
  std::size_t size = 0;  // the whole file's, as the load will bring it

  // The second thread's: the whole file's record, and whether it has finished (1) with that
  // and with every range that it took.
  thread_handle worker;
  digest_state whole;
  shared_count worker_done;

  // The ranges' messages, shared by both threads once `ranges_ready`: each takes the next
  // one not yet taken.
  std::vector<digest_job> ranges;
  std::atomic<std::size_t> next_range{0};
  std::atomic<bool> ranges_ready{false};

  digest_pass() = default;
  digest_pass(const digest_pass&) = delete;
  digest_pass& operator=(const digest_pass&) = delete;
  ~digest_pass();
};

// Begins the pass over `image`, into which the load is about to read `size` bytes, raising
// progress->loaded as they come. Under two_threads it starts the second thread here, which
// digests the whole file as the count allows; if the system refuses a thread, the pass runs
// as one_thread.
void begin_digest_pass(digest_pass* pass, const file_image* image, std::size_t size,
                       digest_schedule schedule, run_progress* progress);

// Digests the whole image, once loaded, and each of `ranges`, which lie inside it (sections'
// ranges as section_range_in_image clips them, archive members' and their sections'), ends
// the pass and returns the digests. On this thread it redraws the progress line as it goes.
// A range may be of any length.
report_digests finish_digest_pass(digest_pass* pass, const std::vector<image_range>& ranges);

// The whole pass over an image already loaded, under `schedule`: what tests and fuzzers run.
report_digests digest_report(const file_image& image, const std::vector<image_range>& ranges,
                             digest_schedule schedule = digest_schedule::one_thread);
