// SPDX-License-Identifier: GPL-3.0-or-later
// export: the index's rows back as the batch program's records, so that an index can become
// JSON Lines again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "index/database.h"

// What an export wrote, for its summary record.
struct export_counts {
  std::uint64_t files = 0;
  std::uint64_t errors = 0;
  std::uint64_t links = 0;
  std::uint64_t special = 0;
};

// Hands `write` one record a line (its line end included) for every path of the index, in byte
// order of path, as vaskol-batch writes them (seq counting from 0 in that order), then the
// summary. Stops when `write` returns false. False, with `*problem`, when SQLite fails or a row
// breaks the schema's rules.
bool export_records(sqlite3* db, const std::function<bool(std::string_view)>& write,
                    export_counts* counts, std::string* problem);
