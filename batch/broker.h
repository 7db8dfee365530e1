// SPDX-License-Identifier: GPL-3.0-or-later
// The broker: it takes the inputs in order, hands each file's descriptor to one of its sandboxed
// workers, and delivers every input's outcome in input order, whatever happens to the worker
// that held it. It never reads a byte of a file itself.
#pragma once

#include <csignal>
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
  // Whether a worker serves file after file (--reuse-workers), where by default each file has a
  // worker process of its own, which ends with it.
  bool reuse_workers = false;
  // The files that the broker's sandbox lets it write (an index's database, its -wal and -shm),
  // each of which must exist; none for vaskol-batch.
  std::vector<std::string> writable_files;
  // Set, by a signal handler, to end the run early: at 1 the broker hands out no more files and
  // gives those running stop_grace_ms to finish; at 2 or more it ends at once. Null: never.
  const volatile std::sig_atomic_t* stop = nullptr;
  // Called with the sink's context at least every heartbeat_ms while the run goes on (a progress
  // line's redraw), and never from a signal handler. Null: none.
  void (*heartbeat)(void* context) = nullptr;
};

// How long the files running when a stop is asked may take to finish.
constexpr std::uint64_t stop_grace_ms = 1000;
constexpr std::uint64_t heartbeat_ms = 250;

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
  // A stop was asked (broker_settings::stop): the outcomes finished in time were delivered, in
  // input order up to the first that was not; the inputs after it got none.
  interrupted,
};

// Runs the broker over `inputs` with `settings`: confines itself (reading only, no program, no
// new socket or process), with the workers' template forked on the way, has the template fork a
// worker for each file, and delivers every input's outcome to `sink`. Nothing a worker sends is
// taken on trust: a worker that strays from the hand-off's protocol is ended, the file it worked
// on gets a record of kind protocol, and the files it held and had not begun go to another. The
// process's SIGCHLD is the broker's while it runs. `*problem` says what went wrong when the
// result is no_sandbox or no_workers.
broker_result run_broker(input_source* inputs, const broker_settings& settings, outcome_sink sink,
                         void* context, std::string* problem);
