// SPDX-License-Identifier: GPL-3.0-or-later
// An earlier run's output, read back so that a run can complete it: which inputs already have a
// whole record, and how many of each kind.
#pragma once

#include <cstdint>
#include <cstdio>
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
  bool has_begin = false;   // it starts with the begin record whole, which the run then keeps
  // With --retry-errors, where the records to make again lie: [start, end) of each line.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped;
};

// What an output must be for this run to complete it.
struct resume_check {
  std::string begin;          // the begin record that this run writes, with its line end
  bool retry_errors = false;  // the errors that another run may pass are dropped, not kept
};

// Reads the records of `descriptor`, an output of vaskol-batch cut anywhere (even mid-line),
// and checks that this run can complete it: its first line is `check.begin` (the same command
// and version made it), every later line but a last one without its line end is one of the
// records, each a JSON object, and only the last whole line may be a summary. A summary is
// left out like a cut line, as the run writes its own. An empty file, or one that holds only
// the start of the begin record, is an output cut before its first record. False, with
// `*problem` saying why, for any other file: then nothing of it is changed.
bool read_earlier_output(int descriptor, const resume_check& check, earlier_output* earlier,
                         std::string* problem);

// Makes the file at `path`, open as `descriptor` and read by read_earlier_output, ready for
// the run to append to, and returns the stream to append with. Without records to drop, the
// file is cut after its whole records. With some, its kept lines are copied to a new file
// beside it, which is renamed over it: the run appends to that. Null, with `*problem`, when
// this fails (then the file is as it was); either way `descriptor` is the function's.
std::FILE* continue_earlier_output(const std::string& path, int descriptor,
                                   const earlier_output& earlier, std::string* problem);

// Whether an error record's kind is one that another run may pass: a timeout, a worker out of
// memory or killed by a signal, which a less busy machine or larger limits may not meet again.
bool may_pass(std::string_view error_kind_name);

// Whether the earlier output holds a record of input `seq` with path `path`: one that a run over
// the same names need not make again. A record of that seq with another path is of other names.
bool has_record(const earlier_output& earlier, std::uint64_t seq, std::string_view path);

// The type, seq and path (as bytes) of a record line that this program wrote, and in `*rest`
// what follows the path: false when the line does not begin as every record but the begin record
// and the summary do ({"type":"...","schema":N,"seq":N,"path":).
bool record_path(std::string_view line, std::string* type, std::uint64_t* seq, std::string* path,
                 std::string_view* rest = nullptr);

// Whether `text` is one JSON value and nothing more (RFC 8259), nested at most 64 deep.
bool is_json_value(std::string_view text);
