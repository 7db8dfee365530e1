// SPDX-License-Identifier: GPL-3.0-or-later
// A batch worker: a process forked by the broker before it is given any file, confined to its
// channel and the files it receives, which serves file after file until the broker is done.
#pragma once

#include "report/section_entry.h"

// What every file's report is made with.
struct worker_settings {
  long_sections rule = long_sections::digested;
  bool sha256 = false;
  unsigned identifiers = 0;  // the identifier_kind bits to add (--identifiers), 0 for none
};

// How a worker ends when it cannot go on, for its broker to tell why.
enum worker_exit : int {
  worker_done = 0,        // the broker closed the channel
  worker_no_memory = 3,   // an allocation failed where no answer could be sent
  worker_no_sandbox = 4,  // VASKOL_SANDBOX=require, and a layer did not take hold (its
                          // standard error says which)
  worker_broken = 5,      // the channel broke the hand-off's rules
};

// The descriptors a worker starts with: standard input and output on /dev/null, standard error
// the pipe its broker reads libbfd's diagnostics from, and the channel. Each file it receives
// lands at the next number, worker_input_slot.
constexpr int worker_channel = 3;
constexpr int worker_input_slot = 4;

// Readies OpenSSL's SHA-256 in the broker, before any worker is forked: a worker, confined,
// could not load what its first use loads. False when OpenSSL has no SHA-256.
bool ready_sha256();

// Enters the worker's sandbox and serves requests until the channel ends; never returns. Call it
// in the child right after fork, with the descriptors as above.
[[noreturn]] void run_worker(const worker_settings& settings);
