// SPDX-License-Identifier: GPL-3.0-or-later
// Records a second that the batch program's writer makes of typical reports (a PE image of 5
// sections, an ar archive of 100 objects of 3 sections each), against the text report that
// print_report writes of the same values, the peer: what vaskol prints for one file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "batch/json_records.h"
#include "bench/interleaved.h"
#include "bench/report_fixtures.h"
#include "report/report.h"
#include "tests/support/archive_writer.h"
#include "tests/support/in_process.h"
#include "tests/support/pe_writer.h"

namespace {

using namespace fixture;

file_report report_of(const bytes& contents) {
  const file_image image = image_of(contents);
  file_report report;
  make_report("bench", image, long_sections::digested, digest_schedule::one_thread, &report);
  return report;
}

const file_report& pe_report() {
  static const file_report report = report_of(pe_of_5_sections());
  return report;
}

const file_report& archive_report() {
  static const file_report report = report_of(archive_of_100_members());
  return report;
}

// One record after another into one string, cleared as the broker clears its buffer once it is
// written out.
void json_record(benchmark::State& state, const file_report& (*report)()) {
  const file_report& values = report();
  const std::vector<std::string> diagnostics;
  std::string out;
  std::uint64_t seq = 0;
  std::size_t bytes_written = 0;
  for (auto _ : state) {
    out.clear();
    append_file_record(&out, seq++, "build/objects/library.a", values, diagnostics);
    bytes_written += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes_written));
}

// The same into a new string each time, which grows from empty.
void json_record_new_string(benchmark::State& state, const file_report& (*report)()) {
  const file_report& values = report();
  const std::vector<std::string> diagnostics;
  std::uint64_t seq = 0;
  std::size_t bytes_written = 0;
  for (auto _ : state) {
    std::string out;
    append_file_record(&out, seq++, "build/objects/library.a", values, diagnostics);
    bytes_written += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes_written));
}

// The peer: vaskol's text report of the same values, through stdio to /dev/null.
void text_report(benchmark::State& state, const file_report& (*report)()) {
  const file_report& values = report();
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) {
    state.SkipWithError("/dev/null cannot be opened");
    return;
  }
  for (auto _ : state) print_report("bench", values, sink);
  std::fclose(sink);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

#define ON_EACH_REPORT(function)                                    \
  BENCHMARK_CAPTURE(function, pe_5_sections, &pe_report)            \
      ->Repetitions(9)                                              \
      ->ReportAggregatesOnly(true);                                 \
  BENCHMARK_CAPTURE(function, archive_100_members, &archive_report) \
      ->Repetitions(9)                                              \
      ->ReportAggregatesOnly(true)
ON_EACH_REPORT(json_record);
ON_EACH_REPORT(json_record_new_string);
ON_EACH_REPORT(text_report);

}  // namespace

int main(int argc, char** argv) {
  if (!initialize_interleaved({argv, argv + argc})) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
