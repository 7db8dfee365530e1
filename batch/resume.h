// SPDX-License-Identifier: GPL-3.0-or-later
// An earlier run's output, read back so that a run can complete it: which inputs already have a
// whole record, and how many of each kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "batch/json_records.h"

struct earlier_output {
  std::unordered_set<std::string> recorded;  // the paths that have a record, as bytes
  run_counts counts;        // of those records (records, files, errors, links, special)
  std::uint64_t whole = 0;  // the bytes of whole records, after which the run appends
};

// Reads the records of `descriptor`, an output of vaskol-batch cut anywhere (even mid-line):
// every line but a last one without its line end must be a record; a summary, which only a whole
// output ends with, is left out like a cut line, as the run writes its own. False, with
// `*problem` saying which line is no record, when the file is not such an output.
bool read_earlier_output(int descriptor, earlier_output* earlier, std::string* problem);

// The path of a record line that this program wrote, as bytes, and its type: false when the line
// does not begin as every record but the summary does ({"type":"...","schema":N,"seq":N,"path":).
bool record_path(std::string_view line, std::string* type, std::string* path);
