// SPDX-License-Identifier: GPL-3.0-or-later
// The batch workers: a template process, which the broker forks once and which enters the
// workers' sandbox, forks one worker for each file it is handed; a worker, confined to its
// channel and the file it is given, makes that file's report and ends (or, with
// --reuse-workers, serves the files the broker sends it after that one until it is told to end).
#pragma once

#include "report/section_entry.h"

// What every file's report is made with.
struct worker_settings {
  long_sections rule = long_sections::digested;
  bool sha256 = false;
  unsigned identifiers = 0;  // the identifier_kind bits to add (--identifiers), 0 for none
};

// How a worker, or the template, ends when it cannot go on, for its broker to tell why.
enum worker_exit : int {
  worker_done = 0,        // the broker closed the channel
  worker_no_memory = 3,   // an allocation failed where no answer could be sent
  worker_no_sandbox = 4,  // VASKOL_SANDBOX=require, and a layer did not take hold (its
                          // standard error says which)
  worker_broken = 5,      // the channel broke the hand-off's rules
  worker_unsealed = 6,    // the worker could not seal itself
};

// The descriptors of a worker: standard input and output on /dev/null, standard error the pipe
// its broker reads libbfd's diagnostics from, and the channel. Each file it receives lands at the
// next number, worker_input_slot. The template has its control socket where a worker has its
// channel, and receives each file's descriptor at the same slot.
constexpr int worker_channel = 3;
constexpr int worker_input_slot = 4;
constexpr int template_control = worker_channel;

// Readies OpenSSL's SHA-256 in the broker, before any worker is forked: a worker, confined,
// could not load what its first use loads. False when OpenSSL has no SHA-256.
bool ready_sha256();

// The template's life: enters the workers' sandbox, then forks a worker for each request that
// comes on template_control, until the broker closes it; never returns. Call it in the child
// right after fork, with standard input and output on /dev/null, standard error the broker's and
// the control socket at template_control.
[[noreturn]] void run_worker_template(const worker_settings& settings);
