// SPDX-License-Identifier: GPL-3.0-or-later
// What the index's commands print: each query's records as text for a person or as JSON Lines,
// from the same values, and an add run's counts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "index/queries.h"

// What an add run did, for its summary.
struct add_counts {
  std::uint64_t read = 0;       // files handed to a worker: reported on, or failed
  std::uint64_t unchanged = 0;  // files whose row matched their status, not read again
  std::uint64_t errors = 0;     // inputs that got an error row
  std::uint64_t links = 0;
  std::uint64_t special = 0;
  std::uint64_t pruned = 0;  // paths whose rows --prune removed
};

// The summary of an add run: one line of text, or a JSON record.
void print_add_summary(const add_counts& counts, std::uint64_t elapsed_ms, bool json,
                       std::FILE* out);

// match: the asked file's digests that the answer names (each once, with the asked sections it
// stands for), then each holder file with its units beneath it, then (as JSON) a summary.
void print_matches(const asked_file& asked, const match_answer& answer,
                   const match_settings& settings, bool json, std::FILE* out);

// unique: the asked file's sections that no other file has (places in asked.sections).
void print_unique(const asked_file& asked, const std::vector<std::size_t>& unique, bool json,
                  std::FILE* out);

// find: every holder of `digest` (its bytes, 16 or 32).
void print_holders(std::string_view digest, const std::vector<digest_holder>& holders, bool json,
                   std::FILE* out);

// find --imphash, --rich or --authentihash: every file and member whose identifier `kind` is
// `hex`.
void print_identifier_holders(std::string_view kind, std::string_view hex,
                              const std::vector<digest_holder>& holders, bool json, std::FILE* out);

// A similar holder's fields as JSON, without braces: its path and member, the wholes' TLSH
// distance and ssdeep score, whether they are near, and its sections near asked's.
void append_similar_fields(std::string* line, const asked_file& asked,
                           const similar_holder& holder);

// similar: the files and members like `asked`, nearest first.
void print_similar(const asked_file& asked, const std::vector<similar_holder>& holders,
                   const similar_counts& counts, bool json, std::FILE* out);

// stats: the index's counts and its most common digests.
void print_stats(const index_stats& stats, bool json, std::FILE* out);

// list: every path listed, with a file's size, MD5, format and counts.
void print_paths(const std::vector<listed_path>& paths, bool json, std::FILE* out);

// remove: how many paths' rows were removed, and the paths named that the index did not hold.
void print_removed(std::uint64_t removed, const std::vector<std::string>& missing, bool json,
                   std::FILE* out);

// The lowercase hexadecimal of `bytes`.
std::string hex_of(std::string_view bytes);
