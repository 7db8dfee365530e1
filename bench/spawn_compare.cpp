// SPDX-License-Identifier: GPL-3.0-or-later
// Times builds of the program against each other on one file, start-up included: each round
// runs every program once, in turn, so that the machine's drifts fall on all of them alike.
// Usage: spawn_compare ROUNDS FILE PROGRAM... ; prints each program's median and mean time
// per run and its difference from the first program's. Copy every build with cp before
// comparing them: a program run where the linker wrote it was measured here at about 0.09 ms
// a run slower than a copy of the same file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

extern char** environ;

namespace {

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// One run of `program` on `file`, standard output and error to /dev/null, in milliseconds;
// negative when the program cannot be run or fails.
double timed_run(const char* program, const char* file, const posix_spawn_file_actions_t* io) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(file), nullptr};
  const double start = now_ms();
  pid_t child;
  if (posix_spawn(&child, program, io, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return now_ms() - start;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: spawn_compare ROUNDS FILE PROGRAM...\n", stderr);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const char* file = argv[2];
  const std::vector<const char*> programs(argv + 3, argv + argc);
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::vector<double>> times(programs.size());
  for (int round = -1; round < rounds; ++round) {  // round -1 warms the caches, untimed
    for (std::size_t p = 0; p < programs.size(); ++p) {
      const double ms = timed_run(programs[p], file, &io);
      if (ms < 0) {
        std::fprintf(stderr, "spawn_compare: %s %s failed\n", programs[p], file);
        return 1;
      }
      if (round >= 0) times[p].push_back(ms);
    }
  }
  const double first_median = median(times[0]);
  const double first_mean = std::accumulate(times[0].begin(), times[0].end(), 0.0) / rounds;
  std::printf("%d alternating runs each on %s, ms per run:\n", rounds, file);
  for (std::size_t p = 0; p < programs.size(); ++p) {
    const double m = median(times[p]);
    const double mean = std::accumulate(times[p].begin(), times[p].end(), 0.0) / rounds;
    std::printf("  median %.4f (%+.4f)  mean %.4f (%+.4f)  %s\n", m, m - first_median, mean,
                mean - first_mean, programs[p]);
  }
  return 0;
}
