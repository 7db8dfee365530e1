// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: any bytes taken for an index, as a query opens one (read-only, through every
// check of open_index), and, when it opens, every read-only query over it: stats, list, find by
// digest and by identifier, match, unique and similar for a file made of the index's own values
// (so that the lookups find rows), export, and the paths an add run would compare its walk with,
// each printed as text and as JSON. A database refused says why; whatever rows it holds (NULLs
// where a value was due, other types, blobs of other lengths, numbers out of range, rows that
// name rows it lacks), no query reads outside them, runs for ever or prints a line that a name
// splits or a control byte that a terminal obeys.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "batch/utf8.h"
#include "index/database.h"
#include "index/export.h"
#include "index/output.h"
#include "index/queries.h"

namespace {

// Names the line of the property that fails, for the run that reproduces a finding.
void require(bool holds, int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%d: the property fails\n", __FILE__, line);
  std::abort();
}

// The directory of this process's database file, and SQLite's files beside it.
struct scratch {
  std::string directory;
  std::string path;
};

void remove_files(const scratch& files) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    unlink((files.path + suffix).c_str());
  }
}

// Made once, and kept past the static objects' destructors for the removal at exit.
const scratch& scratch_files() {
  static const scratch* const files = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vaskol-index-fuzz-XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr);
    const scratch* made = new scratch{pattern, pattern + "/index"};
    std::atexit([] {
      remove_files(scratch_files());
      rmdir(scratch_files().directory.c_str());
    });
    return made;
  }();
  return *files;
}

bool write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

// What a printer wrote, in memory.
struct printed {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = nullptr;
  printed() : out(open_memstream(&text, &size)) { require(out != nullptr); }
  ~printed() { std::free(text); }
  std::string_view finish() {
    require(std::fclose(out) == 0);
    out = nullptr;
    return {text, size};
  }
};

// Text for a person and JSON Lines alike: UTF-8, no control byte but the line feed and the tab,
// every line ended.
void check_output(std::string_view output) {
  require(is_utf8(output));
  for (const char c : output) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte == '\n' || byte == '\t' || (byte >= 0x20 && byte != 0x7f));
  }
  require(output.empty() || output.back() == '\n');
}

template <typename Print>
void check_printer(const Print& print) {
  for (const bool json : {false, true}) {
    printed out;
    print(json, out.out);
    check_output(out.finish());
  }
}

std::string column_bytes(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  return std::string(bytes != nullptr ? bytes : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// The first rows of `sql`, each its columns' bytes, through SQL of this target's own.
std::vector<std::vector<std::string>> some_rows(sqlite3* db, const char* sql, int columns) {
  std::vector<std::vector<std::string>> rows;
  std::string problem;
  statement_handle statement = prepare(db, sql, &problem);
  if (!statement) return rows;
  while (rows.size() < 8 && sqlite3_step(statement.get()) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int column = 0; column < columns; ++column) {
      row.push_back(column_bytes(statement.get(), column));
    }
  }
  return rows;
}

// A file to ask about, of the index's own values: the digests of its first sections, and the
// first TLSH and ssdeep digests it holds.
asked_file asked_of(sqlite3* db) {
  asked_file asked;
  asked.path = "asked";
  for (const auto& row : some_rows(db, "SELECT md5, length, name FROM sections", 3)) {
    asked_section& section = asked.sections.emplace_back();
    section.number = asked.sections.size() - 1;
    section.name = row[2];
    section.length = 1 + row[1].size();
    section.bytes = section.length;
    if (row[0].size() == sizeof section.md5.bytes) {
      std::memcpy(section.md5.bytes, row[0].data(), row[0].size());
    }
  }
  // The asked file's own digests are the worker's, of their fixed forms: printable ASCII.
  const auto plain = [](const std::string& text) {
    for (const char c : text) {
      if (c <= ' ' || c > '~') return false;
    }
    return true;
  };
  for (const auto& row : some_rows(db, "SELECT tlsh, ssdeep FROM identifiers", 2)) {
    if (asked.tlsh.empty() && plain(row[0])) asked.tlsh = row[0];
    if (asked.ssdeep.empty() && plain(row[1])) asked.ssdeep = row[1];
  }
  for (const auto& row : some_rows(db, "SELECT name, tlsh, ssdeep FROM section_identifiers", 3)) {
    if (!plain(row[1]) || !plain(row[2])) continue;
    asked.fuzzy_sections.push_back({row[0], asked.fuzzy_sections.size(), 1, row[1], row[2]});
  }
  return asked;
}

void query(sqlite3* db) {
  std::string problem;
  index_stats stats;
  if (index_statistics(db, 10, &stats, &problem)) {
    require(stats.most_common.size() <= 10);
    check_printer([&](bool json, std::FILE* out) { print_stats(stats, json, out); });
  }
  std::vector<listed_path> paths;
  if (list_paths(db, "", &paths, &problem)) {
    check_printer([&](bool json, std::FILE* out) { print_paths(paths, json, out); });
    // A prefix that a path has finds that path at least.
    const std::string prefix = paths.empty() ? "" : paths.front().path;
    if (!paths.empty() && list_paths(db, prefix, &paths, &problem)) require(!paths.empty());
  }

  std::vector<std::string> digests = {
      std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16)};
  for (const auto& row : some_rows(db, "SELECT md5, sha256 FROM members", 2)) {
    digests.insert(digests.end(), row.begin(), row.end());
  }
  for (const auto& row : some_rows(db, "SELECT md5 FROM sections", 1)) digests.push_back(row[0]);
  for (const std::string& digest : digests) {
    if (digest.size() != 16 && digest.size() != 32) continue;
    std::vector<digest_holder> holders;
    if (!find_digest(db, digest, &holders, &problem)) continue;
    check_printer([&](bool json, std::FILE* out) { print_holders(digest, holders, json, out); });
  }
  for (const auto& row : some_rows(db, "SELECT imphash, rich, authentihash FROM identifiers", 3)) {
    const char* const kinds[] = {"imphash", "rich", "authentihash"};
    for (int kind = 0; kind < 3; ++kind) {
      // Looked for as find looks for one given on its command line: hexadecimal, 32 or 64
      // digits, in lower case.
      std::string bytes;
      if (!parse_digest(row[kind], &bytes)) continue;
      const std::string hex = hex_of(bytes);
      std::vector<digest_holder> holders;
      if (!find_identifier(db, kinds[kind], hex, &holders, &problem)) continue;
      check_printer([&](bool json, std::FILE* out) {
        print_identifier_holders(kinds[kind], hex, holders, json, out);
      });
    }
  }

  const asked_file asked = asked_of(db);
  for (const bool sha256 : {false, true}) {
    match_settings settings;
    settings.sha256 = sha256;
    settings.common = 3;
    match_answer answer;
    if (!match_file(db, asked, settings, &answer, &problem)) continue;
    require(answer.holders.size() <= answer.found);
    for (const holder_file& holder : answer.holders) {
      require(holder.path != asked.path && !holder.units.empty());
      for (const holder_unit& unit : holder.units) {
        for (const shared_digest& shared : unit.shared) {
          require(shared.digest < answer.digests.size() && !shared.found.empty());
        }
      }
    }
    check_printer(
        [&](bool json, std::FILE* out) { print_matches(asked, answer, settings, json, out); });
  }
  std::vector<std::size_t> unique;
  if (unique_sections(db, asked, &unique, &problem)) {
    for (const std::size_t place : unique) require(place < asked.sections.size());
    check_printer([&](bool json, std::FILE* out) { print_unique(asked, unique, json, out); });
  }
  std::vector<similar_holder> similar;
  similar_counts candidates;
  if (similar_units(db, asked, similar_settings{}, &similar, &candidates, &problem)) {
    require(similar.size() <= candidates.candidates + candidates.section_candidates);
    const similar_settings settings;
    const auto near = [&](int distance, int score) {
      return (distance >= 0 && distance <= settings.max_distance) ||
             (score >= settings.min_score && score <= 100);
    };
    for (const similar_holder& holder : similar) {
      require(holder.path != asked.path);
      require(holder.near ? near(holder.distance, holder.score) : !holder.sections.empty());
      for (const similar_section& section : holder.sections) {
        require(section.asked < asked.fuzzy_sections.size());
        require(near(section.distance, section.score));
      }
    }
    check_printer(
        [&](bool json, std::FILE* out) { print_similar(asked, similar, candidates, json, out); });
  }
  std::uint64_t without = 0;
  files_without_sha256(db, &without, &problem);

  export_counts counts;
  export_records(
      db,
      [](std::string_view line) {
        // One record, one line.
        require(!line.empty() && line.find('\n') == line.size() - 1);
        check_output(line);
        return true;
      },
      &counts, &problem);
  known_paths known;
  load_known_paths(db, &known, &problem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const scratch& files = scratch_files();
  remove_files(files);
  require(write_bytes(files.path, data, size));
  std::string problem;
  sqlite_handle db = open_index(files.path, index_access::read, &problem);
  if (!db) {
    require(!problem.empty());
  } else {
    query(db.get());
  }
  db.reset();
  remove_files(files);
  return 0;
}
