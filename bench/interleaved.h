// SPDX-License-Identifier: GPL-3.0-or-later
// Google Benchmark's start with the runs of every benchmark interleaved at random, so that a busy
// spell on a shared machine falls on each contender alike.
#ifndef VASKOL_BENCH_INTERLEAVED_H
#define VASKOL_BENCH_INTERLEAVED_H

#include <benchmark/benchmark.h>

#include <vector>

// args: argv[0] and the arguments for Google Benchmark; an argument given there wins over the
// interleaving put before it. False when an argument is not Google Benchmark's (it says which).
inline bool initialize_interleaved(std::vector<char*> args) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

#endif  // VASKOL_BENCH_INTERLEAVED_H
