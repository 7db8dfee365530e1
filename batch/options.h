// SPDX-License-Identifier: GPL-3.0-or-later
// The batch programs' command line: the inputs, the workers and their limits, and the output.
#pragma once

#include <cstdint>
#include <string>

#include "batch/broker.h"
#include "batch/inputs.h"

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
// beyond its size, half of the machine's memory in flight. False, with `*problem` saying what
// is wrong, for a usage error.
bool parse_batch_options(int argc, char** argv, int first, const option_set& set,
                         batch_options* options, std::string* problem);

// A stable hash of a name's bytes: 64-bit FNV-1a.
std::uint64_t name_hash(std::string_view name);

// The share of --shard=I/N that a name belongs to: its name_hash modulo N.
unsigned shard_of(std::string_view name, unsigned count);

// The options' help text, the lines after the usage line.
extern const char* const batch_option_help;
