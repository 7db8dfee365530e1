// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput of digest_add and digest_add_pair against OpenSSL's MD5, and of the version scan
// against the digest.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/md5_textbook.h"
#include "digest/md5.h"
#include "report/versions.h"

namespace {

constexpr std::size_t buffer_size = std::size_t{64} << 20;

const std::vector<unsigned char>& random_buffer() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> bytes(buffer_size);
    std::mt19937_64 generator(20261221);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t word = generator();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
  }();
  return buffer;
}

void vaskol_digest_add(benchmark::State& state) {
  const auto& buffer = random_buffer();
  for (auto _ : state) {
    digest_state md5;
    digest_begin(&md5);
    digest_add(&md5, buffer.data(), static_cast<std::int32_t>(buffer.size()));
    unsigned char digest[16];
    digest_finish(&md5, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// The two halves of the buffer as two messages, one after the other: what the pair replaces.
void vaskol_digest_add_two_passes(benchmark::State& state) {
  const auto& buffer = random_buffer();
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
void vaskol_digest_add_pair(benchmark::State& state) {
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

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
    std::uint32_t abcd[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    textbook_md5_blocks(abcd, buffer.data(), buffer.size() / 64);
    benchmark::DoNotOptimize(abcd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void vaskol_scan_versions(benchmark::State& state) {
  const auto& buffer = random_buffer();
  file_image image;
  image.size = buffer.size();
  image.buffer.reset(static_cast<unsigned char*>(std::malloc(buffer.size())));
  std::memcpy(image.buffer.get(), buffer.data(), buffer.size());
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) scan_versions(image, sink);
  std::fclose(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

BENCHMARK(vaskol_digest_add)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(vaskol_digest_add_two_passes)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(vaskol_digest_add_pair)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(openssl_md5)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(textbook_blocks)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(vaskol_scan_versions)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Keeps each benchmark's median throughput, so the ratios can be printed at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median_bytes_per_second;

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

void print_ratio(const ratio_reporter& reporter, const char* what, const char* ours,
                 const char* peer, const char* target) {
  const auto a = reporter.median_bytes_per_second.find(ours);
  const auto b = reporter.median_bytes_per_second.find(peer);
  if (a == reporter.median_bytes_per_second.end() || b == reporter.median_bytes_per_second.end())
    return;
  std::printf("%-44s %7.1f MiB/s vs %7.1f MiB/s  ratio %.3fx  (%s)\n", what, a->second / 1048576,
              b->second / 1048576, a->second / b->second, target);
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaving the repetitions spreads a shared machine's noise over every contender.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nMedian throughput on 64 MiB of random data:\n");
  print_ratio(reporter, "digest_add / OpenSSL MD5", "vaskol_digest_add", "openssl_md5",
              "target >= 1.00x, aim 1.05x");
  print_ratio(reporter, "digest_add / textbook block function", "vaskol_digest_add",
              "textbook_blocks", "formulation check");
  print_ratio(reporter, "digest_add_pair / two digest_add passes", "vaskol_digest_add_pair",
              "vaskol_digest_add_two_passes", "two chains on one core");
  print_ratio(reporter, "digest_add_pair / OpenSSL MD5", "vaskol_digest_add_pair", "openssl_md5",
              "same 64 MiB in total");
  print_ratio(reporter, "version scan / digest_add (speed)", "vaskol_scan_versions",
              "vaskol_digest_add", "target >= 10x: scan costs <= 10% of the digest");
  benchmark::Shutdown();
  return 0;
}
