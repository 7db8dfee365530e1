// SPDX-License-Identifier: GPL-3.0-or-later
// One pass over the image that digests the whole file and every range of the report.
#include "report/digests.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "digest/md5.h"

namespace {

// One message being digested: the bytes still to add and its record.
struct digest_job {
  const unsigned char* next;
  std::size_t remaining;
  digest_state state;
};

// One add takes at most 2^31 - 1 bytes; whole 1 GiB pieces keep every block in place.
constexpr std::size_t piece = std::size_t{1} << 30;

// Runs every job to its end, two at a time: each of two lanes works through one job and
// takes the next when it is done, so two chains run side by side while two jobs remain.
void run_jobs(std::vector<digest_job>& jobs) {
  std::size_t next = 0;
  const auto take = [&]() -> digest_job* {
    while (next < jobs.size()) {
      digest_job* job = &jobs[next++];
      if (job->remaining != 0) return job;
    }
    return nullptr;
  };
  digest_job* lanes[2] = {take(), take()};
  while (lanes[0] != nullptr) {
    digest_job* first = lanes[0];
    digest_job* second = lanes[1];
    if (second != nullptr) {
      const std::size_t length = std::min({first->remaining, second->remaining, piece});
      digest_add_pair(&first->state, first->next, static_cast<std::int32_t>(length), &second->state,
                      second->next, static_cast<std::int32_t>(length));
      second->next += length;
      second->remaining -= length;
      first->next += length;
      first->remaining -= length;
    } else {
      const std::size_t length = std::min(first->remaining, piece);
      digest_add(&first->state, first->next, static_cast<std::int32_t>(length));
      first->next += length;
      first->remaining -= length;
    }
    for (digest_job*& lane : lanes) {
      if (lane != nullptr && lane->remaining == 0) lane = take();
    }
    if (lanes[0] == nullptr) std::swap(lanes[0], lanes[1]);
  }
}

md5_digest finish(digest_job& job) {
  md5_digest digest;
  digest_finish(&job.state, digest.bytes);
  return digest;
}

}  // namespace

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

report_digests digest_report(const file_image& image, const std::vector<image_range>& ranges) {
  const digest_plan plan = plan_section_digests(ranges);

  // The whole file first, so that it pairs with the sections one after another.
  std::vector<digest_job> jobs;
  jobs.push_back({image.data(), image.size, {}});
  for (const image_range& range : plan.ranges) {
    jobs.push_back({image.data() + range.offset, range.length, {}});
  }
  for (digest_job& job : jobs) digest_begin(&job.state);
  run_jobs(jobs);

  report_digests digests;
  digests.whole = finish(jobs[0]);
  std::vector<md5_digest> range_digests;
  for (std::size_t i = 1; i < jobs.size(); ++i) range_digests.push_back(finish(jobs[i]));
  for (const std::size_t range : plan.range_of_section) {
    digests.sections.push_back(range_digests[range]);
  }
  return digests;
}
