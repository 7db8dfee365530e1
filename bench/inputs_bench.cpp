// SPDX-License-Identifier: GPL-3.0-or-later
// The batch program's input walk over a tree of empty files (100 directories of 1,000 by
// default) against `find DIR -type f` over the same tree, runs interleaved, wall-clock time.
// With --walk=DIR it walks DIR once and prints what it found, for strace -c to count its calls.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch/inputs.h"
#include "bench/interleaved.h"

namespace {

constexpr int directories = 100;
int files_per_directory = 1000;
std::string tree;

void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Makes the tree in a new directory under TMPDIR (or /tmp): d000/f0000 ... d099/f0999.
void make_tree() {
  const char* root = std::getenv("TMPDIR");
  std::string name =
      std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/vaskol-inputs-bench-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) fail("mkdtemp");
  tree = name;
  for (int d = 0; d < directories; ++d) {
    char directory[16];
    std::snprintf(directory, sizeof directory, "/d%03d", d);
    const std::string path = tree + directory;
    if (mkdir(path.c_str(), 0755) != 0) fail("mkdir");
    const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) fail("open");
    for (int f = 0; f < files_per_directory; ++f) {
      char file[16];
      std::snprintf(file, sizeof file, "f%04d", f);
      const int made = openat(descriptor, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (made < 0) fail("openat");
      close(made);
    }
    close(descriptor);
  }
}

void remove_tree() {
  for (int d = 0; d < directories; ++d) {
    char directory[16];
    std::snprintf(directory, sizeof directory, "/d%03d", d);
    const std::string path = tree + directory;
    const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int f = 0; descriptor >= 0 && f < files_per_directory; ++f) {
      char file[16];
      std::snprintf(file, sizeof file, "f%04d", f);
      unlinkat(descriptor, file, 0);
    }
    if (descriptor >= 0) close(descriptor);
    rmdir(path.c_str());
  }
  rmdir(tree.c_str());
}

// Walks `path` as the broker will: every input taken, every file's descriptor closed. Returns
// the number of inputs, or -1 when the walk found anything but files.
long walk(const std::string& path, const input_filters& filters) {
  input_options options;
  options.paths = {path};
  std::string problem;
  input_source_handle source = open_input_source(options, filters, &problem);
  if (!source) return -1;
  long inputs = 0;
  bool only_files = true;
  input_entry entry;
  while (next_input(source.get(), &entry)) {
    ++inputs;
    only_files = only_files && entry.kind == input_kind::file;
    if (entry.descriptor >= 0) close(entry.descriptor);
  }
  return only_files ? inputs : -1;
}

void check_count(benchmark::State& state, long inputs, long expected) {
  if (inputs != expected) state.SkipWithError("the walk did not give what the tree holds");
}

// Each file: one openat, one fstat, and the caller's close.
void BM_walk(benchmark::State& state) {
  const long files = long{directories} * files_per_directory;
  for (auto _ : state) check_count(state, walk(tree, {}), files);
  state.SetItemsProcessed(state.iterations() * files);
}

// With keep_file set, each file is queried first as well (an index's check of unchanged files).
void BM_walk_keep_file(benchmark::State& state) {
  const long files = long{directories} * files_per_directory;
  input_filters filters;
  filters.keep_file = [](std::string_view, const struct stat&) { return true; };
  for (auto _ : state) check_count(state, walk(tree, filters), files);
  state.SetItemsProcessed(state.iterations() * files);
}

// Every name refused by keep_name: the listing, sorting and paths alone, which is what find
// -type f does (it takes the type from the listing and opens no file).
void BM_walk_names_only(benchmark::State& state) {
  const long files = long{directories} * files_per_directory;
  input_filters filters;
  filters.keep_name = [](std::string_view) { return false; };
  for (auto _ : state) check_count(state, walk(tree, filters), 0);
  state.SetItemsProcessed(state.iterations() * files);
}

extern "C" char** environ;

void BM_find_type_f(benchmark::State& state) {
  const long files = long{directories} * files_per_directory;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string type = "-type";
  std::string f = "f";
  std::string find = "find";
  std::vector<char*> argv = {find.data(), tree.data(), type.data(), f.data(), nullptr};
  for (auto _ : state) {
    pid_t child;
    int status = 0;
    if (posix_spawnp(&child, "find", &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("find failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetItemsProcessed(state.iterations() * files);
}

BENCHMARK(BM_walk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_walk_keep_file)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_walk_names_only)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_type_f)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The runs are interleaved and repeated unless the command line says otherwise, so that the
// walk and find take turns on the shared machine.
int main(int argc, char** argv) {
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=9";
  std::string aggregates = "--benchmark_display_aggregates_only=true";
  args.push_back(repetitions.data());
  args.push_back(aggregates.data());
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--walk=", 7) == 0) {
      const long inputs = walk(argv[i] + 7, {});
      std::printf("%ld files\n", inputs);
      return inputs < 0 ? 1 : 0;
    }
    if (std::strncmp(argv[i], "--files_per_directory=", 22) == 0) {
      files_per_directory = std::atoi(argv[i] + 22);
      continue;
    }
    args.push_back(argv[i]);
  }
  if (!initialize_interleaved(args)) return 1;
  make_tree();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_tree();
  return 0;
}
