// SPDX-License-Identifier: GPL-3.0-or-later
// One pass over the image that digests the whole file and every range of the report, on one
// thread or two.
#include "report/digests.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

namespace {

// Work is done in pieces of this size, between which the progress line may be redrawn and
// the whole file's count raised: a few hundredths of a second each. Whole 64-byte blocks, so
// that every block is compressed where it lies.
constexpr std::size_t piece = std::size_t{64} << 20;

// Takes the next range that has bytes to digest, or null when none is left.
digest_job* take_range(std::vector<digest_job>& jobs, std::atomic<std::size_t>& next) {
  for (;;) {
    const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
    if (index >= jobs.size()) return nullptr;
    if (jobs[index].remaining != 0) return &jobs[index];
  }
}

// Adds up to a piece of the job's bytes, or, with `second`, as many of both jobs' side by side.
void advance(digest_job* first, digest_job* second) {
  if (second == nullptr) {
    const std::size_t length = std::min(first->remaining, piece);
    digest_add(&first->state, first->next, static_cast<std::int32_t>(length));
    first->next += length;
    first->remaining -= length;
    return;
  }
  const std::size_t length = std::min({first->remaining, second->remaining, piece});
  digest_add_pair(&first->state, first->next, static_cast<std::int32_t>(length), &second->state,
                  second->next, static_cast<std::int32_t>(length));
  first->next += length;
  first->remaining -= length;
  second->next += length;
  second->remaining -= length;
}

// Runs jobs to their end, two at a time: each of two lanes works through one job and takes
// the next when it is done, so two chains run side by side while two jobs remain. `lead`, when
// given, is the first lane's first job, taken before the shared ones; `after_piece` runs
// after each piece (it counts the whole file and redraws the progress line).
template <typename AfterPiece>
void run_lanes(digest_job* lead, std::vector<digest_job>& jobs, std::atomic<std::size_t>& next,
               AfterPiece after_piece) {
  digest_job* lanes[2] = {lead != nullptr && lead->remaining != 0 ? lead : take_range(jobs, next),
                          nullptr};
  if (lanes[0] != nullptr) lanes[1] = take_range(jobs, next);
  while (lanes[0] != nullptr) {
    advance(lanes[0], lanes[1]);
    after_piece();
    for (digest_job*& lane : lanes) {
      if (lane != nullptr && lane->remaining == 0) lane = take_range(jobs, next);
    }
    if (lanes[0] == nullptr) std::swap(lanes[0], lanes[1]);
  }
}

md5_digest finish(digest_state* state) {
  md5_digest digest;
  digest_finish(state, digest.bytes);
  return digest;
}

// The second thread: the whole file as the load brings it, then ranges, if they are ready by
// then, beside the first thread. It never waits for ranges: where libbfd is slower than the
// whole file's digest, the first thread digests them all.
void run_worker(void* opaque) {
  auto* pass = static_cast<digest_pass*>(opaque);
  run_progress* progress = pass->progress;
  std::size_t done = 0;
  std::uint64_t loaded = 0;
  while (done < pass->size) {
    if (loaded == done) {
      loaded = wait_for_count(&progress->loaded, done, 0);
      if (loaded == loading_failed) break;
      continue;
    }
    // The count was raised after the bytes it covers were read, and after the buffer was had.
    const unsigned char* data = pass->image->data();
    const std::size_t length = std::min<std::size_t>(loaded - done, piece);
    digest_add(&pass->whole, data + done, static_cast<std::int32_t>(length));
    done += length;
    note_digested(progress, done);
  }
  if (done == pass->size && pass->ranges_ready.load(std::memory_order_acquire)) {
    run_lanes(nullptr, pass->ranges, pass->next_range, [] {});
  }
  raise_count(&pass->worker_done, 1);
}

// Waits for the second thread to finish, redrawing the progress line meanwhile where there is
// one, and joins it.
void join_worker(digest_pass* pass) {
  if (pass->progress->terminal) {
    while (wait_for_count(&pass->worker_done, 0, 100) == 0) redraw_progress(pass->progress);
  }
  join_thread(&pass->worker);
}

}  // namespace

digest_schedule choose_digest_schedule(std::size_t size) {
  if (size < two_threads_from) return digest_schedule::one_thread;
  return usable_processors() >= 2 ? digest_schedule::two_threads : digest_schedule::one_thread;
}

digest_plan plan_section_digests(const std::vector<image_range>& section_ranges) {
  digest_plan plan;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> index_of_range;
  for (const image_range& range : section_ranges) {
    const auto [found, added] =
        index_of_range.try_emplace({range.offset, range.length}, plan.ranges.size());
    if (added) plan.ranges.push_back(range);
    plan.range_of_section.push_back(found->second);
  }
  return plan;
}

digest_pass::~digest_pass() {
  if (!worker.running) return;
  // A pass that did not finish (the load failed): the thread may be waiting for bytes that
  // will not come.
  raise_count(&progress->loaded, loading_failed);
  join_thread(&worker);
}

void begin_digest_pass(digest_pass* pass, const file_image* image, std::size_t size,
                       digest_schedule schedule, run_progress* progress) {
  pass->image = image;
  pass->progress = progress;
  pass->size = size;
  pass->schedule = schedule;
  digest_begin(&pass->whole);
  if (schedule == digest_schedule::two_threads && !start_thread(&pass->worker, run_worker, pass)) {
    pass->schedule = digest_schedule::one_thread;
  }
}

report_digests finish_digest_pass(digest_pass* pass, const std::vector<image_range>& ranges) {
  const file_image& image = *pass->image;
  const digest_plan plan = plan_section_digests(ranges);
  for (const image_range& range : plan.ranges) {
    pass->ranges.push_back({image.data() + range.offset, range.length, {}});
  }
  for (digest_job& job : pass->ranges) digest_begin(&job.state);

  run_progress* progress = pass->progress;
  if (pass->schedule == digest_schedule::two_threads) {
    pass->ranges_ready.store(true, std::memory_order_release);
    run_lanes(nullptr, pass->ranges, pass->next_range, [progress] { redraw_progress(progress); });
    join_worker(pass);
  } else {
    // The whole file first, so that it pairs with the ranges one after another.
    digest_job whole{image.data(), image.size, pass->whole};
    run_lanes(&whole, pass->ranges, pass->next_range, [&whole, &image, progress] {
      note_digested(progress, image.size - whole.remaining);
      redraw_progress(progress);
    });
    pass->whole = whole.state;
  }

  report_digests digests;
  digests.whole = finish(&pass->whole);
  std::vector<md5_digest> range_digests;
  for (digest_job& job : pass->ranges) range_digests.push_back(finish(&job.state));
  for (const std::size_t range : plan.range_of_section) {
    digests.sections.push_back(range_digests[range]);
  }
  return digests;
}

report_digests digest_report(const file_image& image, const std::vector<image_range>& ranges,
                             digest_schedule schedule) {
  run_progress progress;
  raise_count(&progress.loaded, image.size);
  digest_pass pass;
  begin_digest_pass(&pass, &image, image.size, schedule, &progress);
  return finish_digest_pass(&pass, ranges);
}
