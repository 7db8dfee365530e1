// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput of digest_add and digest_add_pair against OpenSSL's MD5, for each build of the
// block compression, and of the version scan against the digest, on random data and on the
// inputs that a byte-at-a-time scan is slow on.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/interleaved.h"
#include "bench/md5_textbook.h"
#include "bench/random_bytes.h"
#include "digest/md5.h"
#include "report/versions.h"

namespace {

// Times the MD5 digest code and the version scan on 64 MiB buffers, with OpenSSL's MD5 and a
// textbook block loop as yardsticks. The benchmarks are registered under names made of the
// function and, where there is one, a build or an input. A reporter derived from the console one
// keeps each name's median throughput while the runs are printed. Once they are done, main looks
// those medians up by the same names and prints one ratio for each pair, so the registered names
// and the strings in main must agree.
constexpr std::size_t buffer_size = std::size_t{64} << 20;

// Filled on the first call and kept to the end of the process. Callers take the reference before
// their timed loop, so making the bytes is not part of any measurement.
const std::vector<unsigned char>& random_buffer() {
  static const std::vector<unsigned char> buffer = random_bytes(buffer_size, 20261221);
  return buffer;
}

// Forces `build` for one benchmark; false, with the benchmark marked as not run, when this
// processor cannot run it.
bool use_build(benchmark::State& state, digest_build build) {
  // The choice outlives this call: it stays in force until another benchmark forces a build or
  // main picks the best one.
  if (digest_use_build(build)) return true;
  // The caller must then return without entering its loop. A case skipped so yields no median, and
  // print_ratio leaves out the lines that need it.
  state.SkipWithError("this processor cannot run this build");
  return false;
}

void vaskol_digest_add(benchmark::State& state, digest_build build) {
  if (!use_build(state, build)) return;
  const auto& buffer = random_buffer();
  // The state is begun afresh in each iteration, as finishing ends the message; one iteration is
  // thus one whole digest, padding included.
  for (auto _ : state) {
    digest_state md5;
    digest_begin(&md5);
    // The length is a signed 32-bit number: 64 MiB is 67108864, well under its limit of
    // 2147483647. A buffer of 2 GiB or more would not fit.
    digest_add(&md5, buffer.data(), static_cast<std::int32_t>(buffer.size()));
    unsigned char digest[16];
    digest_finish(&md5, digest);
    benchmark::DoNotOptimize(digest);
  }
  // This gives the run its bytes_per_second counter, the one figure that ratio_reporter reads.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// The two halves of the buffer as two messages, one after the other: what the pair replaces.
void vaskol_digest_add_two_passes(benchmark::State& state, digest_build build) {
  if (!use_build(state, build)) return;
  const auto& buffer = random_buffer();
  // 67108864 / 2 = 33554432 bytes for each message, a whole number of 64-byte blocks.
  const std::int32_t half = static_cast<std::int32_t>(buffer.size() / 2);
  for (auto _ : state) {
    digest_state first, second;
    digest_begin(&first);
    digest_begin(&second);
    digest_add(&first, buffer.data(), half);
    digest_add(&second, buffer.data() + half, half);
    unsigned char digests[2][16];
    digest_finish(&first, digests[0]);
    digest_finish(&second, digests[1]);
    benchmark::DoNotOptimize(digests);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// The same two messages, their blocks compressed side by side.
void vaskol_digest_add_pair(benchmark::State& state, digest_build build) {
  if (!use_build(state, build)) return;
  const auto& buffer = random_buffer();
  const std::int32_t half = static_cast<std::int32_t>(buffer.size() / 2);
  for (auto _ : state) {
    digest_state first, second;
    digest_begin(&first);
    digest_begin(&second);
    digest_add_pair(&first, buffer.data(), half, &second, buffer.data() + half, half);
    unsigned char digests[2][16];
    digest_finish(&first, digests[0]);
    digest_finish(&second, digests[1]);
    benchmark::DoNotOptimize(digests);
  }
  // Both halves count, so an iteration stands for the same 64 MiB as in the two-pass benchmark,
  // and the ratio of the two is the gain from pairing alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// One context serves every iteration, set up again by the init call, so that its allocation stays
// out of the timing.
void openssl_md5(benchmark::State& state) {
  const auto& buffer = random_buffer();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    EVP_DigestUpdate(context, buffer.data(), buffer.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void textbook_blocks(benchmark::State& state) {
  const auto& buffer = random_buffer();
  for (auto _ : state) {
    // MD5's initial chaining values, set again for each iteration so that each does the same work.
    std::uint32_t abcd[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // 67108864 / 64 = 1048576 blocks. No padding block follows, unlike in the digest benchmarks:
    // one block in a million, too little to show in the ratio.
    textbook_md5_blocks(abcd, buffer.data(), buffer.size() / 64);
    benchmark::DoNotOptimize(abcd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// 64 MiB of `unit` over and over.
std::vector<unsigned char> repeated(const std::vector<unsigned char>& unit) {
  // `unit` must not be empty, as its size is the divisor below. It need not divide the buffer's
  // size: three bytes go into 67108864 with one left over, so that buffer ends with the unit's
  // first byte.
  std::vector<unsigned char> bytes(buffer_size);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = unit[i % unit.size()];
  return bytes;
}

// What a search that takes each candidate for the signature's first byte in turn is slow on:
// every byte a candidate, or every third byte one with two more bytes matching.
const std::vector<unsigned char>& all_bd() {
  static const std::vector<unsigned char> bytes = repeated({0xbd});
  return bytes;
}
const std::vector<unsigned char>& all_00() {
  static const std::vector<unsigned char> bytes = repeated({0x00});
  return bytes;
}
const std::vector<unsigned char>& bd_04_ef() {
  static const std::vector<unsigned char> bytes = repeated({0xbd, 0x04, 0xef});
  return bytes;
}

// The input comes as a function, not a buffer, so that its 64 MiB are made only if this benchmark
// runs. Copying them into the image and opening the sink also come before the timed loop.
void vaskol_scan_versions(benchmark::State& state, const std::vector<unsigned char>& (*input)()) {
  const auto& buffer = input();
  file_image image;
  image.size = buffer.size();
  image.buffer.reset(static_cast<unsigned char*>(std::malloc(buffer.size())));
  std::memcpy(image.buffer.get(), buffer.data(), buffer.size());
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) scan_versions(image, sink);
  std::fclose(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// Each digest benchmark once per build, named after it: vaskol_digest_add/portable, ...
#define PER_BUILD(function)                                       \
  BENCHMARK_CAPTURE(function, portable, digest_build::portable)   \
      ->Unit(benchmark::kMillisecond)                             \
      ->Repetitions(9)                                            \
      ->ReportAggregatesOnly(true);                               \
  BENCHMARK_CAPTURE(function, x86_64_v3, digest_build::x86_64_v3) \
      ->Unit(benchmark::kMillisecond)                             \
      ->Repetitions(9)                                            \
      ->ReportAggregatesOnly(true)
// Nine repetitions are reported only as aggregates, among them the median. Each macro leaves its
// last semicolon to the line that uses it.
PER_BUILD(vaskol_digest_add);
PER_BUILD(vaskol_digest_add_two_passes);
PER_BUILD(vaskol_digest_add_pair);
// No build is forced here or in the textbook benchmark, so their names have no suffix and one
// median serves as the peer for both builds.
BENCHMARK(openssl_md5)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(textbook_blocks)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
// The argument is used twice: as the case's name, giving vaskol_scan_versions/all_bd, and as the
// function whose address is passed.
#define SCAN(input)                                      \
  BENCHMARK_CAPTURE(vaskol_scan_versions, input, &input) \
      ->Unit(benchmark::kMillisecond)                    \
      ->Repetitions(9)                                   \
      ->ReportAggregatesOnly(true)
SCAN(random_buffer);
SCAN(all_bd);
SCAN(all_00);
SCAN(bd_04_ef);

// Keeps each benchmark's median throughput, so the ratios can be printed at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by function name and case, such as vaskol_digest_add/portable, without the repetition
  // count that the console shows after it.
  std::map<std::string, double> median_bytes_per_second;

  // Means, deviations and runs without a throughput are passed over; the base class still gets
  // every run, or the console table would be lost.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto counter = run.counters.find("bytes_per_second");
      if (run.aggregate_name == "median" && counter != run.counters.end()) {
        median_bytes_per_second[run.run_name.function_name] = counter->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Prints nothing when either median is missing, as when a filter left a benchmark out or the
// processor could not run its build.
void print_ratio(const ratio_reporter& reporter, const char* what, const std::string& ours,
                 const std::string& peer, const char* target) {
  const auto a = reporter.median_bytes_per_second.find(ours);
  const auto b = reporter.median_bytes_per_second.find(peer);
  if (a == reporter.median_bytes_per_second.end() || b == reporter.median_bytes_per_second.end())
    return;
  // 1048576 bytes make a MiB. The ratio is ours over the peer's, so above 1 ours is faster: 800
  // against 640 MiB/s prints 1.250x.
  std::printf("%-44s %7.1f MiB/s vs %7.1f MiB/s  ratio %.3fx  (%s)\n", what, a->second / 1048576,
              b->second / 1048576, a->second / b->second, target);
}

}  // namespace

int main(int argc, char** argv) {
  if (!initialize_interleaved({argv, argv + argc})) return 1;
  ratio_reporter reporter;
  // Fills the reporter's map, so every print_ratio call has to come after it.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  digest_use_best_build();
  std::printf("\nMedian throughput on 64 MiB of random data (scan: also of bytes repeated):\n");
  for (const char* build : {"portable", "x86_64_v3"}) {
    // Builds the registered name: vaskol_digest_add with portable gives
    // vaskol_digest_add/portable.
    const auto name = [&](const char* function) { return std::string(function) + "/" + build; };
    std::printf("%s build:\n", build);
    print_ratio(reporter, "digest_add / OpenSSL MD5", name("vaskol_digest_add"), "openssl_md5",
                "target >= 1.00x, aim 1.05x");
    print_ratio(reporter, "digest_add / textbook block function", name("vaskol_digest_add"),
                "textbook_blocks", "formulation check");
    print_ratio(reporter, "digest_add_pair / two digest_add passes", name("vaskol_digest_add_pair"),
                name("vaskol_digest_add_two_passes"), "two chains on one core, limit about 2x");
    print_ratio(reporter, "digest_add_pair / OpenSSL MD5", name("vaskol_digest_add_pair"),
                "openssl_md5", "same 64 MiB in total");
  }
  std::printf("x86_64_v3 build against the portable one:\n");
  print_ratio(reporter, "digest_add", "vaskol_digest_add/x86_64_v3", "vaskol_digest_add/portable",
              "the faster build that the program chooses where it runs");
  print_ratio(reporter, "digest_add_pair", "vaskol_digest_add_pair/x86_64_v3",
              "vaskol_digest_add_pair/portable", "the pair as digests take it");
  std::printf("version scan:\n");
  for (const char* input : {"random_buffer", "all_bd", "all_00", "bd_04_ef"}) {
    // The joined label is a temporary that lives until the call returns, long enough for its
    // c_str(). All four inputs are held against one peer, the portable digest of the random data.
    print_ratio(reporter, (std::string("scan / digest_add (speed), ") + input).c_str(),
                std::string("vaskol_scan_versions/") + input, "vaskol_digest_add/portable",
                "target >= 10x: scan costs <= 10% of the digest");
  }
  benchmark::Shutdown();
  return 0;
}
