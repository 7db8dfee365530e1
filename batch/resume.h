// SPDX-License-Identifier: GPL-3.0-or-later
// An earlier run's output, read back so that a run can complete it: which inputs already have a
// whole record, and how many of each kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/json_records.h"

// An input that the earlier output holds a record of: its seq, and the FNV-1a hash of its path.
struct recorded_input {
  std::uint64_t seq;
  std::uint64_t path_hash;
};

struct earlier_output {
  // Sorted by seq. The same name can be given twice (in a list, or on the command line and
  // inside a directory named beside it), each time an input of its own: so an input is known
  // by its seq, and its path tells whether the earlier run was given the same names.
  std::vector<recorded_input> recorded;
  run_counts counts;        // of those records (records, files, errors, links, special)
  std::uint64_t whole = 0;  // the bytes of whole records, after which the run appends
};

// Reads the records of `descriptor`, an output of vaskol-batch cut anywhere (even mid-line):
// every line but a last one without its line end must be a record; a summary, which only a whole
// output ends with, is left out like a cut line, as the run writes its own. False, with
// `*problem` saying which line is no record, when the file is not such an output.
bool read_earlier_output(int descriptor, earlier_output* earlier, std::string* problem);

// Whether the earlier output holds a record of input `seq` with path `path`: one that a run over
// the same names need not make again. A record of that seq with another path is of other names.
bool has_record(const earlier_output& earlier, std::uint64_t seq, std::string_view path);

// The type, seq and path (as bytes) of a record line that this program wrote: false when the line
// does not begin as every record but the summary does ({"type":"...","schema":N,"seq":N,"path":).
bool record_path(std::string_view line, std::string* type, std::uint64_t* seq, std::string* path);
