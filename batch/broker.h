// SPDX-License-Identifier: GPL-3.0-or-later
// The broker: it takes the inputs in order, hands each file's descriptor to one of its sandboxed
// workers, and delivers every input's outcome in input order, whatever happens to the worker
// that held it. It never reads a byte of a file itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/inputs.h"
#include "batch/record_kinds.h"
#include "batch/worker.h"
#include "report/report.h"

struct broker_settings {
  unsigned jobs = 1;             // workers
  std::uint64_t timeout_ms = 0;  // the longest a worker may take on one file; 0: no limit
  // What a worker may take of memory for one file beyond the file itself and what every worker
  // needs (worker_base_memory); 0: no limit.
  std::uint64_t max_memory = 0;
  // The most bytes of files that the workers hold at once: a file that would pass it waits for
  // others to finish, and one larger than it runs alone.
  std::uint64_t most_in_flight = 0;
  worker_settings worker;
  // The files that the broker's sandbox lets it write (an index's database, its -wal and -shm),
  // each of which must exist; none for vaskol-batch.
  std::vector<std::string> writable_files;
};

// The address space that a worker has for itself, whatever the file: its program and libraries
// (about 35 MiB), and a second thread's stack and the C library's arena for it, which reserves
// 64 MiB and more.
constexpr std::uint64_t worker_base_memory = std::uint64_t{256} << 20;

// What became of one input, in input order.
struct batch_outcome {
  const input_entry* entry = nullptr;  // the input: its seq, path and kind, and its status
  // A file's report, or null when it got none (or the input is no file).
  const file_report* report = nullptr;
  // When the input is an error, or a file that got no report: what went wrong, and in words.
  error_kind error = error_kind::open;
  std::string_view message;
  // What libbfd wrote to standard error while it read the file, a line each.
  const std::vector<std::string>* diagnostics = nullptr;
};

// Takes each outcome as it comes; false when it cannot (its output failed), which ends the run.
using outcome_sink = bool (*)(void* context, const batch_outcome& outcome);

// How a run ended.
enum class broker_result {
  done,         // every input's outcome was delivered
  sink_failed,  // the sink refused an outcome
  no_sandbox,   // VASKOL_SANDBOX=require, and the broker's or a worker's sandbox did not hold
  no_workers,   // the system refused the workers (a process, a socket pair or a pipe)
};

// Runs the broker over `inputs` with `settings`: makes its workers' sockets, confines itself
// (reading only, no program, no new socket), then forks each worker when a file first needs it,
// before it hands it any, and delivers every input's outcome to `sink`. `*problem`
// says what went wrong when the result is no_sandbox or no_workers.
broker_result run_broker(input_source* inputs, const broker_settings& settings, outcome_sink sink,
                         void* context, std::string* problem);
