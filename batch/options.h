// SPDX-License-Identifier: GPL-3.0-or-later
// The batch programs' command line: the inputs, the workers and their limits, and the output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/broker.h"
#include "batch/inputs.h"
#include "batch/json_records.h"

enum class output_format { json, text };

struct batch_options {
  input_options inputs;
  broker_settings broker;
  std::string output;  // --output=FILE; "" for standard output
  output_format format = output_format::json;
  bool sha256 = false;
  // --shard=I/N: only the inputs whose name's hash is I modulo N; both 0 without it.
  unsigned shard_index = 0;
  unsigned shard_count = 0;
  std::string resume;  // --resume=FILE: an earlier output to complete
  // --retry-errors, with --resume: the earlier output's errors that another run may pass
  // (timeout, memory, crashed) are made again, and their old records dropped.
  bool retry_errors = false;
  // --progress (1) or --no-progress (0): whether the progress line and final count are drawn on
  // standard error; -1 without either, for a terminal there alone.
  int progress = -1;
  bool help = false;
  bool version = false;
};

// Which options a program takes beside the inputs' and the workers' (which all take).
struct option_set {
  bool output = true;  // --output, --format, --sha256, --shard and --resume
};

// Parses the command line from argv[first] on into `*options`, which holds the defaults first:
// as many workers as processors may run the process, a timeout of 60 s, 1 GiB of memory a file
// beyond its size, half of the machine's memory in flight. Long options may be abbreviated to
// any prefix that only one of them has, and short ones bundled (-Lj4), as getopt_long takes
// them. False, with `*problem` saying what is wrong (the user's bytes escaped), for a usage
// error, an ambiguous abbreviation among them.
//
// With `set.output` (vaskol-batch), the command line's "-" and FIFOs are read as streams
// (input_options::named_streams).
bool parse_batch_options(int argc, char** argv, int first, const option_set& set,
                         batch_options* options, std::string* problem);

// A stable hash of a name's bytes: 64-bit FNV-1a.
std::uint64_t name_hash(std::string_view name);

// The share of --shard=I/N that a name belongs to: its name_hash modulo N.
unsigned shard_of(std::string_view name, unsigned count);

// What decides the records of a run with `options`, in a fixed order: the program's `version`,
// the inputs as given (the command line's paths and the list's name, in order), and every
// option that can change a record or which inputs there are. Not the workers, the bytes in
// flight, the output or --resume, which change none. A new option that changes records adds
// its field here.
std::vector<fingerprint_field> fingerprint_fields(const batch_options& options,
                                                  std::string_view version);

// The options' help text, the lines after the usage line.
extern const char* const batch_option_help;
