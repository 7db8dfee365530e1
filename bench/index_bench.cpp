// SPDX-License-Identifier: GPL-3.0-or-later
// The index's writer and queries with the records in memory. Writing: section rows a second into
// a new database, up to a million sections, against the batch program's JSON writer on the same
// reports, the peer; digests all distinct, or each repeated eight times as in MinGW's libraries.
// Querying: match and unique on an index of a million sections, against the SQL that
// doc/index.md gives for match, run as it stands. The database's size per million sections is a
// counter of the writing runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch/json_records.h"
#include "bench/interleaved.h"
#include "bench/report_fixtures.h"
#include "index/database.h"
#include "index/queries.h"
#include "report/report.h"
#include "tests/support/archive_writer.h"
#include "tests/support/in_process.h"
#include "tests/support/pe_writer.h"

namespace {

using namespace fixture;

constexpr std::uint64_t million = 1000000;

struct sample {
  file_report report;
  path_rows rows;
};

sample& sample_of(const bytes& contents) {
  auto* made = new sample;  // kept for the whole run
  const file_image image = image_of(contents);
  make_report("bench", image, long_sections::digested, digest_schedule::one_thread, &made->report);
  take_file_rows("bench", {}, made->report, {}, &made->rows);
  return *made;
}

sample& pe_sample() {
  static sample& made = sample_of(pe_of_5_sections());
  return made;
}

sample& archive_sample() {
  static sample& made = sample_of(archive_of_100_members());
  return made;
}

// A digest of 16 bytes from a number (splitmix64, twice), so that digests spread over the index
// as MD5s do.
md5_digest digest_of(std::uint64_t number) {
  md5_digest digest;
  for (int half = 0; half < 2; ++half) {
    std::uint64_t z = number * 2 + static_cast<std::uint64_t>(half) + 0x9e3779b97f4a7c15;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(digest.bytes + 8 * half, &z, 8);
  }
  return digest;
}

// Gives file `file` its path and its sections' digests: section rows numbered from `first`, each
// digest distinct, or one in `repeat` (rows of the same number modulo the pool share one).
void vary(path_rows* rows, std::uint64_t file, std::uint64_t first, std::uint64_t pool) {
  rows->path = "tree/d" + std::to_string(file / 1000) + "/f" + std::to_string(file);
  rows->identity.inode = file + 1;
  for (std::size_t i = 0; i < rows->sections.size(); ++i) {
    const std::uint64_t number = first + i;
    rows->sections[i].md5 = digest_of(pool == 0 ? number : number % pool);
  }
}

// A fresh database path in TMPDIR (or /tmp), with its directory, removed by remove_database.
std::string fresh_database() {
  const char* root = std::getenv("TMPDIR");
  std::string directory =
      std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/vaskol-index-bench-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) return "";
  return directory + "/index.db";
}

void remove_database(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

std::uint64_t file_size(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Fills a new database at `path` with files like `made` until it holds `sections` section rows.
// False, with the reason in `*problem`, when SQLite fails.
bool fill_database(const std::string& path, sample& made, std::uint64_t sections,
                   std::uint64_t pool, std::string* problem) {
  sqlite_handle db = open_index(path, index_access::write, problem);
  if (!db) return false;
  index_writer writer;
  if (!ready_writer(db.get(), {}, &writer)) {
    *problem = writer.problem;
    return false;
  }
  path_rows& rows = made.rows;
  rows.replaces = false;
  for (std::uint64_t file = 0, written = 0; written < sections; ++file) {
    vary(&rows, file, written, pool);
    if (!write_path_rows(&writer, rows)) {
      *problem = writer.problem;
      return false;
    }
    written += rows.sections.size();
  }
  if (!commit_batch(&writer)) {
    *problem = writer.problem;
    return false;
  }
  return true;
}

// A million section rows into a new database, from reports in memory; each iteration is one
// database, and the time is the writer's alone.
void index_writer_rows(benchmark::State& state, sample& (*made)(), std::uint64_t repeat) {
  sample& values = made();
  const std::uint64_t pool = repeat == 0 ? 0 : million / repeat;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = fresh_database();
    state.ResumeTiming();
    std::string problem;
    if (!fill_database(path, values, million, pool, &problem)) {
      state.SkipWithError(problem.c_str());
      remove_database(path);
      return;
    }
    state.PauseTiming();
    bytes = file_size(path) + file_size(path + "-wal");
    remove_database(path);
    state.ResumeTiming();
  }
  state.counters["section_rows_per_s"] = benchmark::Counter(
      static_cast<double>(million * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB_per_million_sections"] = static_cast<double>(bytes) / 1e6;
}

// The peer: the batch program's JSON records of the same reports, as many section rows.
void json_writer_rows(benchmark::State& state, sample& (*made)(), std::uint64_t) {
  sample& values = made();
  const std::vector<std::string> diagnostics;
  std::string out;
  for (auto _ : state) {
    std::uint64_t written = 0;
    for (std::uint64_t seq = 0; written < million; ++seq) {
      out.clear();
      append_file_record(&out, seq, "tree/d0/f0", values.report, diagnostics);
      benchmark::DoNotOptimize(out.data());
      written += values.rows.sections.size();
    }
  }
  state.counters["section_rows_per_s"] = benchmark::Counter(
      static_cast<double>(million * state.iterations()), benchmark::Counter::kIsRate);
}

#define ON_EACH_SAMPLE(function)                                                    \
  BENCHMARK_CAPTURE(function, pe_5_sections_distinct, &pe_sample, 0)                \
      ->Iterations(1)                                                               \
      ->Repetitions(3)                                                              \
      ->Unit(benchmark::kMillisecond);                                              \
  BENCHMARK_CAPTURE(function, archive_100_members_distinct, &archive_sample, 0)     \
      ->Iterations(1)                                                               \
      ->Repetitions(3)                                                              \
      ->Unit(benchmark::kMillisecond);                                              \
  BENCHMARK_CAPTURE(function, archive_100_members_each_8_times, &archive_sample, 8) \
      ->Iterations(1)                                                               \
      ->Repetitions(3)                                                              \
      ->Unit(benchmark::kMillisecond)
ON_EACH_SAMPLE(index_writer_rows);
ON_EACH_SAMPLE(json_writer_rows);

// An index of a million sections of PE files of 5 sections, each digest in 8 files, made once.
struct query_index {
  std::string path;
  sqlite_handle db;
  asked_file asked;  // a file outside the index whose 5 sections each 8 files share
};

query_index& shared_index() {
  static query_index* made = [] {
    auto* index = new query_index;
    index->path = fresh_database();
    std::string problem;
    sample& values = pe_sample();
    if (!fill_database(index->path, values, million, million / 8, &problem)) {
      std::fprintf(stderr, "index_bench: %s\n", problem.c_str());
      std::exit(1);
    }
    index->db = open_index(index->path, index_access::read, &problem);
    take_asked_file("outside/asked.exe", {}, values.report, &index->asked);
    // Its sections' digests are those of file 1000's, whose sections are rows 5000 to 5004.
    for (std::size_t i = 0; i < index->asked.sections.size(); ++i) {
      index->asked.sections[i].md5 = digest_of((5000 + i) % (million / 8));
    }
    std::atexit([] { remove_database(made->path); });
    return index;
  }();
  return *made;
}

void match_query(benchmark::State& state) {
  query_index& index = shared_index();
  match_answer answer;
  std::string problem;
  for (auto _ : state) {
    if (!match_file(index.db.get(), index.asked, match_settings{}, &answer, &problem)) {
      state.SkipWithError(problem.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer.holders.data());
  }
  state.counters["matches"] = static_cast<double>(answer.holders.size());
}
BENCHMARK(match_query)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// stats on a million sections: every table counted, and the most common digests.
void stats_query(benchmark::State& state) {
  query_index& index = shared_index();
  index_stats stats;
  std::string problem;
  for (auto _ : state) {
    if (!index_statistics(index.db.get(), 10, &stats, &problem)) {
      state.SkipWithError(problem.c_str());
      return;
    }
    benchmark::DoNotOptimize(stats.most_common.data());
  }
  state.counters["sections"] = static_cast<double>(stats.sections);
}
BENCHMARK(stats_query)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void unique_query(benchmark::State& state) {
  query_index& index = shared_index();
  std::vector<std::size_t> unique;
  std::string problem;
  for (auto _ : state) {
    if (!unique_sections(index.db.get(), index.asked, &unique, &problem)) {
      state.SkipWithError(problem.c_str());
      return;
    }
    benchmark::DoNotOptimize(unique.data());
  }
}
BENCHMARK(unique_query)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The peer: doc/index.md's SQL for match, with the asked file's digests in a table of its own.
void match_sql(benchmark::State& state) {
  query_index& index = shared_index();
  std::string problem;
  sqlite3* db = index.db.get();
  static const char* const query =
      "WITH asked(md5, bytes) AS (VALUES (?1, ?6), (?2, ?7), (?3, ?8), (?4, ?9), (?5, ?10)) "
      "SELECT f.path, u.member, sum(a.bytes) AS shared, count(*) AS digests "
      "FROM (SELECT DISTINCT file_id, member, md5 FROM sections "
      "      WHERE length > 0 AND md5 IN (SELECT md5 FROM asked)) AS u "
      "JOIN asked AS a ON a.md5 = u.md5 JOIN files AS f ON f.id = u.file_id "
      "GROUP BY u.file_id, u.member ORDER BY shared DESC, f.path, u.member";
  statement_handle statement = prepare(db, query, &problem);
  if (!statement) {
    state.SkipWithError(problem.c_str());
    return;
  }
  for (int i = 0; i < 5; ++i) {
    const asked_section& section = index.asked.sections[static_cast<std::size_t>(i)];
    sqlite3_bind_blob(statement.get(), i + 1, section.md5.bytes, 16, SQLITE_STATIC);
    sqlite3_bind_int64(statement.get(), i + 6, static_cast<sqlite3_int64>(section.bytes));
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) ++rows;
    sqlite3_reset(statement.get());
  }
  state.counters["matches"] = static_cast<double>(rows);
}
BENCHMARK(match_sql)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (!initialize_interleaved({argv, argv + argc})) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
