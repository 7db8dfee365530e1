// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput of our TLSH and ssdeep digests against libtlsh 3.4.4 and libfuzzy 2.14, whose
// digests they are, on random bytes and on bytes like a PE image's (code-like runs of few values
// and zero padding); and of a file's TLSH with its sections' in one pass against one pass each.
#include <benchmark/benchmark.h>
#include <fuzzy.h>
#include <tlsh.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/interleaved.h"
#include "bench/random_bytes.h"
#include "identify/identifiers.h"
#include "identify/tlsh.h"

namespace {

// Both peers take the length as a 32-bit number, so this must stay below 4 GiB or the casts in
// libtlsh and libfuzzy would cut it short. The heading printed by main states 32 MiB as text and
// has to change with it.
constexpr std::size_t buffer_size = std::size_t{32} << 20;

const std::vector<unsigned char>& random_input() {
  // Built on the first call and kept, so repetitions share one buffer. The benchmarks fetch it
  // before their timed loop, which keeps its making out of the measurement.
  static const std::vector<unsigned char> bytes = random_bytes(buffer_size, 20270103);
  return bytes;
}

// Sections of 64 KiB to 1 MiB: bytes of 40 values, short runs, and a tail of zeros each.
const std::vector<unsigned char>& image_like_bytes() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> out(buffer_size);
    std::mt19937 generator(7);
    for (std::size_t at = 0; at < out.size();) {
      // The offset picks the size: 0 % 5 gives 64 KiB, then 65536 % 5 = 1 gives 128 KiB, then
      // 196608 % 5 = 3 gives 512 KiB. The minimum keeps the last section inside the buffer.
      const std::size_t section = std::min<std::size_t>(out.size() - at, (64 << 10) << (at % 5));
      // The tail is never written: it keeps the zeros the vector was made with, 8 KiB of a 64 KiB
      // section.
      const std::size_t zeros = section / 8;
      // A third of the bytes are zero by the first draw and a fortieth of the rest by the second,
      // about 35% in all.
      for (std::size_t i = 0; i < section - zeros; ++i)
        out[at + i] = static_cast<unsigned char>(generator() % 3 == 0 ? 0 : generator() % 40);
      at += section;
    }
    return out;
  }();
  return bytes;
}

using input = const std::vector<unsigned char>& (*)();

void ours_tlsh(benchmark::State& state, input bytes) {
  const auto& buffer = bytes();
  for (auto _ : state) benchmark::DoNotOptimize(tlsh_digest(buffer.data(), buffer.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void libtlsh(benchmark::State& state, input bytes) {
  const auto& buffer = bytes();
  for (auto _ : state) {
    // A new object for each digest, because final() ends the one it is called on; making it is
    // therefore part of the measured time.
    Tlsh tlsh;
    tlsh.update(buffer.data(), static_cast<unsigned>(buffer.size()));
    tlsh.final();
    char digest[TLSH_STRING_BUFFER_LEN];
    benchmark::DoNotOptimize(tlsh.getHash(digest, sizeof digest));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void ours_ssdeep(benchmark::State& state, input bytes) {
  const auto& buffer = bytes();
  for (auto _ : state) benchmark::DoNotOptimize(ssdeep_digest(buffer.data(), buffer.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void libfuzzy(benchmark::State& state, input bytes) {
  const auto& buffer = bytes();
  for (auto _ : state) {
    char digest[FUZZY_MAX_RESULT];
    fuzzy_hash_buf(buffer.data(), static_cast<std::uint32_t>(buffer.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// The image-like bytes as a file of 1 MiB sections after a header of 4 KiB: the file's digest
// and its sections' in one pass, or each in a pass of its own. Bytes counted once, the file's.
std::vector<tlsh_range> sections() {
  std::vector<tlsh_range> out;
  // Gives 32 ranges: the last starts at 31 MiB + 4096 and is cut to 1 MiB - 4096 bytes, so that it
  // ends with the buffer. They don't follow the section sizes drawn in image_like_bytes.
  for (std::size_t at = 4096; at < buffer_size; at += 1 << 20)
    out.push_back({at, std::min<std::size_t>(buffer_size - at, 1 << 20)});
  return out;
}

void ours_tlsh_file_and_sections(benchmark::State& state) {
  const auto& buffer = image_like_bytes();
  const std::vector<tlsh_range> ranges = sections();
  // Sized before the call, which gets only a bare pointer to the strings, one for each range.
  std::vector<std::string> each(ranges.size());
  std::string whole;
  for (auto _ : state) {
    tlsh_digests(buffer.data(), buffer.size(), ranges.data(), ranges.size(), &whole, each.data());
    benchmark::DoNotOptimize(whole);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void ours_tlsh_file_then_sections(benchmark::State& state) {
  const auto& buffer = image_like_bytes();
  const std::vector<tlsh_range> ranges = sections();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tlsh_digest(buffer.data(), buffer.size()));
    for (const tlsh_range& range : ranges)
      benchmark::DoNotOptimize(tlsh_digest(buffer.data() + range.offset, range.length));
  }
  // The loop digests nearly 64 MiB, the file and then its ranges, but counts 32 MiB as the
  // one-pass benchmark does, so the ratio of the two throughputs is the ratio of their times.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// Registers names such as "ours_tlsh/random", which main builds again to look up the medians. The
// last statement has no semicolon, since the caller writes it.
#define EACH_INPUT(function)                                 \
  BENCHMARK_CAPTURE(function, random, &random_input)         \
      ->Unit(benchmark::kMillisecond)                        \
      ->Repetitions(5)                                       \
      ->ReportAggregatesOnly(true);                          \
  BENCHMARK_CAPTURE(function, image_like, &image_like_bytes) \
      ->Unit(benchmark::kMillisecond)                        \
      ->Repetitions(5)                                       \
      ->ReportAggregatesOnly(true)
EACH_INPUT(ours_tlsh);
EACH_INPUT(libtlsh);
EACH_INPUT(ours_ssdeep);
EACH_INPUT(libfuzzy);
BENCHMARK(ours_tlsh_file_and_sections)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(ours_tlsh_file_then_sections)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps each benchmark's median throughput, so the ratios can be printed at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median_bytes_per_second;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto counter = run.counters.find("bytes_per_second");
      // Repetitions yield several aggregates, and only the median is kept. The function name
      // leaves out the repetition and aggregate suffixes, so the key is plain "libtlsh/random".
      if (run.aggregate_name == "median" && counter != run.counters.end())
        median_bytes_per_second[run.run_name.function_name] = counter->second.value;
    }
    // The base class still prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
};

// Prints nothing when either median is absent, as when a filter on the command line left a
// benchmark out. A ratio above 1 means the first is faster: 400 against 200 MiB/s gives 2.00x.
void print_ratio(const ratio_reporter& reporter, const std::string& what, const std::string& ours,
                 const std::string& peer) {
  const auto a = reporter.median_bytes_per_second.find(ours);
  const auto b = reporter.median_bytes_per_second.find(peer);
  if (a == reporter.median_bytes_per_second.end() || b == reporter.median_bytes_per_second.end())
    return;
  std::printf("%-44s %7.1f MiB/s vs %7.1f MiB/s  ratio %.2fx\n", what.c_str(), a->second / 1048576,
              b->second / 1048576, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  if (!initialize_interleaved({argv, argv + argc})) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nMedian throughput on 32 MiB, the same digests (speed, higher is faster):\n");
  // These must match the case names in EACH_INPUT; a name that differs finds no median and its
  // line is silently dropped.
  for (const char* bytes : {"random", "image_like"}) {
    const std::string tail = std::string("/") + bytes;
    print_ratio(reporter, "TLSH, ours / libtlsh, " + std::string(bytes), "ours_tlsh" + tail,
                "libtlsh" + tail);
    print_ratio(reporter, "ssdeep, ours / libfuzzy, " + std::string(bytes), "ours_ssdeep" + tail,
                "libfuzzy" + tail);
  }
  // No tail here, as these two are registered without a case name.
  print_ratio(reporter, "TLSH of file and sections, one pass / each", "ours_tlsh_file_and_sections",
              "ours_tlsh_file_then_sections");
  benchmark::Shutdown();
  return 0;
}
