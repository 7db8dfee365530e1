// SPDX-License-Identifier: GPL-3.0-or-later
// The batch program's records as JSON Lines: one JSON object a line, one record for every input
// in input order, and a summary last. Names and paths are bytes, written losslessly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/record_kinds.h"
#include "report/report.h"

// The version of the records' schema (doc/vaskol-batch.schema.json), which every record carries
// as "schema". A reader ignores fields it does not know; a field's meaning never changes
// without a new version.
constexpr int record_schema_version = 1;

// Appends a name or path given as bytes: {"text":"..."} when the bytes are valid UTF-8 (with
// JSON's escapes), else {"bytes":"..."}, the bytes in base64 (RFC 4648, with padding). Either
// gives back exactly the bytes.
void append_name(std::string* out, std::string_view bytes);

// Appends the base64 of `bytes` (RFC 4648, the standard alphabet, padded with '='), which
// append_name writes for a name that is not UTF-8. Nothing is quoted or wrapped.
void append_base64(std::string* out, std::string_view bytes);

// Appends a JSON string of text that is UTF-8 as a rule (libbfd's names, messages): escaped as
// JSON asks, and any byte that is not UTF-8 replaced with U+FFFD, so the line stays JSON.
void append_text(std::string* out, std::string_view text);

// Appends `null` for empty text, else the text as append_text does.
void append_null_or_text(std::string* out, std::string_view text);

// Appends one record, ending with its line end. Each record begins with the same four fields,
// in this order and spelled so: {"type":"...","schema":N,"seq":N,"path":{...}, which a reader of
// an earlier output (--resume) relies on. `seq` is the input's place among every input of the
// names (input_entry::seq).

// A report: `report`'s values (its MD5s and, where it has them, its SHA-256s), and the lines
// that libbfd wrote while it read the file (`diagnostics`, each without its line end).
void append_file_record(std::string* out, std::uint64_t seq, std::string_view path,
                        const file_report& report, const std::vector<std::string>& diagnostics);

// An input that got no report: what went wrong, and in words.
void append_error_record(std::string* out, std::uint64_t seq, std::string_view path,
                         error_kind error, std::string_view message,
                         const std::vector<std::string>& diagnostics);

// A symbolic link found in a directory, which is not followed, and what it points to.
void append_link_record(std::string* out, std::uint64_t seq, std::string_view path,
                        std::string_view target);

// A FIFO, device or socket, which is not read: input_entry::special_kind.
void append_special_record(std::string* out, std::uint64_t seq, std::string_view path,
                           std::string_view kind);

// One thing that decides what a run's records hold: its name, and its value as text.
struct fingerprint_field {
  std::string name;
  std::string value;
};

// The fingerprint of a run whose records `fields` decide, in their order: 16 lowercase hex
// digits, FNV-1a (64 bits) of each name and value after its length, so that no two lists of
// fields give the same bytes. It tells two runs apart; it is no defence against a forger.
std::string fingerprint_of(const std::vector<fingerprint_field>& fields);

// The first record of an output:
// {"type":"begin","schema":N,"program":"vaskol-batch","version":"...","fingerprint":"..."}. It
// has no seq and no path; --resume compares it with its own command's.
void append_begin_record(std::string* out, std::string_view version, std::string_view fingerprint);

// What a run wrote, for its summary. With --resume, the counts cover the earlier output's
// records as well, `resumed` of them.
struct run_counts {
  std::uint64_t records = 0;  // every record but the summary
  std::uint64_t files = 0;
  std::uint64_t errors = 0;
  std::uint64_t links = 0;
  std::uint64_t special = 0;
  std::uint64_t resumed = 0;
  unsigned shard_index = 0;  // with --shard=I/N, I and N; else 0 and 0
  unsigned shard_count = 0;
  std::string fingerprint;   // the begin record's, or "" for none
  bool interrupted = false;  // a signal stopped the run before every input had its record
};

// The last record: {"type":"summary","schema":N, the counts, whether a signal stopped the run
// ("interrupted"), and the run's elapsed time in milliseconds, then the fingerprint where there
// is one. It has no seq and no path: a reader that finds it knows the output ends there, whole
// unless it was interrupted.
void append_summary_record(std::string* out, const run_counts& counts, std::uint64_t elapsed_ms);
