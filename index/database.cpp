// SPDX-License-Identifier: GPL-3.0-or-later
// The index's database through SQLite's C library: the schema's steps, the checks before a
// database is used, and the writer's prepared statements.
#include "index/database.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

#include "batch/utf8.h"
#include "identify/identifiers.h"
#include "platform/threads.h"
#include "report/printable.h"

namespace {

// The schema, one step a version: steps[N - 1] brings a database of version N - 1 to version N,
// steps[0] making version 1 from nothing. A later version appends its step (ALTER TABLE, new
// tables or indexes, rows rewritten) and never changes an earlier one, so that a database of any
// version reaches the newest through the steps after its own. doc/index.md has the same text.
const char* const schema_steps[] = {
    R"sql(
CREATE TABLE files (
  id INTEGER PRIMARY KEY,
  path BLOB NOT NULL UNIQUE,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  md5 BLOB NOT NULL,
  sha256 BLOB,
  format TEXT,
  target TEXT,
  arch TEXT,
  listing_stopped TEXT,
  archive_kind TEXT,
  members_at_top INTEGER,
  walk_stopped TEXT,
  diagnostics BLOB NOT NULL
);
CREATE INDEX files_by_md5 ON files (md5);
CREATE INDEX files_by_sha256 ON files (sha256) WHERE sha256 IS NOT NULL;
CREATE TABLE versions (
  file_id INTEGER NOT NULL,
  number INTEGER NOT NULL,
  position INTEGER NOT NULL,
  major INTEGER NOT NULL,
  minor INTEGER NOT NULL,
  build INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  PRIMARY KEY (file_id, number)
) WITHOUT ROWID;
CREATE TABLE members (
  file_id INTEGER NOT NULL,
  member INTEGER NOT NULL,
  path TEXT NOT NULL,
  start INTEGER NOT NULL,
  length INTEGER NOT NULL,
  md5 BLOB NOT NULL,
  sha256 BLOB,
  kind TEXT NOT NULL,
  target TEXT,
  arch TEXT,
  name BLOB NOT NULL,
  PRIMARY KEY (file_id, member)
) WITHOUT ROWID;
CREATE INDEX members_by_md5 ON members (md5);
CREATE INDEX members_by_sha256 ON members (sha256) WHERE sha256 IS NOT NULL;
CREATE TABLE sections (
  file_id INTEGER NOT NULL,
  member INTEGER NOT NULL,
  number INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  name BLOB NOT NULL,
  start INTEGER,
  length INTEGER NOT NULL,
  md5 BLOB,
  sha256 BLOB,
  PRIMARY KEY (file_id, member, number)
) WITHOUT ROWID;
CREATE INDEX sections_by_md5 ON sections (md5) WHERE length > 0 AND md5 IS NOT NULL;
CREATE INDEX sections_by_sha256 ON sections (sha256) WHERE length > 0 AND sha256 IS NOT NULL;
CREATE TABLE errors (
  path BLOB PRIMARY KEY,
  error TEXT NOT NULL,
  message TEXT NOT NULL,
  diagnostics BLOB NOT NULL
);
CREATE TABLE links (
  path BLOB PRIMARY KEY,
  target BLOB NOT NULL
);
CREATE TABLE specials (
  path BLOB PRIMARY KEY,
  kind TEXT NOT NULL
);
)sql",
    // 2: how many files hold each counting digest, which ranks a match's holders by rarity.
    R"sql(
CREATE TABLE digests (
  md5 BLOB PRIMARY KEY,
  files INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO digests (md5, files)
SELECT md5, count(DISTINCT file_id) FROM sections
WHERE length > 0 AND md5 IS NOT NULL AND md5 <> x'd41d8cd98f00b204e9800998ecf8427e'
GROUP BY md5;
)sql",
    // 3: the identifiers of files and of their PE members (add --identifiers), looked up by
    // find.
    R"sql(
CREATE TABLE identifiers (
  file_id INTEGER NOT NULL,
  member INTEGER NOT NULL,
  kinds INTEGER NOT NULL,
  pe INTEGER NOT NULL,
  imphash TEXT,
  rich TEXT,
  authentihash TEXT,
  entropy REAL,
  ssdeep TEXT,
  tlsh TEXT,
  PRIMARY KEY (file_id, member)
) WITHOUT ROWID;
CREATE INDEX identifiers_by_imphash ON identifiers (imphash) WHERE imphash IS NOT NULL;
CREATE INDEX identifiers_by_rich ON identifiers (rich) WHERE rich IS NOT NULL;
CREATE INDEX identifiers_by_authentihash ON identifiers (authentihash)
  WHERE authentihash IS NOT NULL;
CREATE TABLE tlsh_bands (
  band INTEGER NOT NULL,
  file_id INTEGER NOT NULL,
  member INTEGER NOT NULL,
  PRIMARY KEY (band, file_id, member)
) WITHOUT ROWID;
CREATE TABLE ssdeep_grams (
  gram TEXT NOT NULL,
  file_id INTEGER NOT NULL,
  member INTEGER NOT NULL,
  PRIMARY KEY (gram, file_id, member)
) WITHOUT ROWID;
)sql",
    // 4: the rest of each unit's identifiers, so that export gives its records back whole, and
    // each section's own, which similar ranks section by section. The identifiers of version 3
    // lacked them: they go, and the next add --identifiers reads those files again.
    R"sql(
DELETE FROM identifiers;
DELETE FROM tlsh_bands;
DELETE FROM ssdeep_grams;
ALTER TABLE identifiers ADD COLUMN rich_checksum INTEGER;
ALTER TABLE identifiers ADD COLUMN rich_checksum_valid INTEGER;
ALTER TABLE identifiers ADD COLUMN signature TEXT;
ALTER TABLE identifiers ADD COLUMN stored_algorithm TEXT;
ALTER TABLE identifiers ADD COLUMN stored_digest TEXT;
CREATE TABLE rich_entries (
  file_id INTEGER NOT NULL,
  member INTEGER NOT NULL,
  number INTEGER NOT NULL,
  product INTEGER NOT NULL,
  build INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (file_id, member, number)
) WITHOUT ROWID;
CREATE TABLE section_identifiers (
  file_id INTEGER NOT NULL,
  member INTEGER NOT NULL,
  number INTEGER NOT NULL,
  name BLOB NOT NULL,
  start INTEGER NOT NULL,
  length INTEGER NOT NULL,
  entropy REAL,
  ssdeep TEXT,
  tlsh TEXT,
  PRIMARY KEY (file_id, member, number)
) WITHOUT ROWID;
CREATE INDEX section_identifiers_by_start ON section_identifiers (file_id, member, start);
CREATE TABLE section_tlsh_bands (
  band INTEGER NOT NULL,
  file_id INTEGER NOT NULL,
  member INTEGER NOT NULL,
  number INTEGER NOT NULL,
  PRIMARY KEY (band, file_id, member, number)
) WITHOUT ROWID;
CREATE TABLE section_ssdeep_grams (
  gram TEXT NOT NULL,
  file_id INTEGER NOT NULL,
  member INTEGER NOT NULL,
  number INTEGER NOT NULL,
  PRIMARY KEY (gram, file_id, member, number)
) WITHOUT ROWID;
)sql",
};
static_assert(std::size(schema_steps) == index_schema_version,
              "one step for every version of the schema");

// The page cache of a connection: enough for the digest indexes of a few million sections, so
// that a batch's inserts, which land all over them, rarely wait for a read.
constexpr int cache_kibibytes = 256 * 1024;
// How long a writer waits for another's batch to be committed before it gives up.
constexpr int busy_milliseconds = 30000;

// A zero-length blob needs a pointer that is not null: null binds SQL NULL.
constexpr char no_bytes[1] = "";

std::string sqlite_problem(sqlite3* db) { return sqlite3_errmsg(db); }

// Runs `sql`, any number of statements without results. False, with `*problem`, on failure.
bool execute(sqlite3* db, const char* sql, std::string* problem) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *problem = message != nullptr ? message : sqlite_problem(db);
  sqlite3_free(message);
  return false;
}

// The one integer that `sql` gives (a pragma's value, a count), into `*value`.
bool query_integer(sqlite3* db, const char* sql, std::int64_t* value, int* code,
                   std::string* problem) {
  statement_handle statement = prepare(db, sql, problem);
  if (!statement) {
    *code = sqlite3_errcode(db);
    return false;
  }
  *code = sqlite3_step(statement.get());
  if (*code != SQLITE_ROW) {
    *problem = sqlite_problem(db);
    return false;
  }
  *value = sqlite3_column_int64(statement.get(), 0);
  return true;
}

// Brings `db`, whose schema is of version `version` (0: empty), to index_schema_version in one
// transaction, with the application's mark. The version is read again inside it, so that two runs
// that open an empty database at once make the schema once.
bool bring_up_to_date(sqlite3* db, std::int64_t version, std::string* problem) {
  if (!execute(db, "BEGIN IMMEDIATE", problem)) return false;
  int code = SQLITE_OK;
  std::string ignored;
  if (!query_integer(db, "PRAGMA user_version", &version, &code, problem)) {
    execute(db, "ROLLBACK", &ignored);
    return false;
  }
  for (std::int64_t step = version; step < index_schema_version; ++step) {
    if (!execute(db, schema_steps[step], problem)) {
      execute(db, "ROLLBACK", &ignored);
      return false;
    }
  }
  const std::string marks = "PRAGMA application_id = " + std::to_string(index_application_id) +
                            "; PRAGMA user_version = " + std::to_string(index_schema_version);
  if (!execute(db, marks.c_str(), problem) || !execute(db, "COMMIT", problem)) {
    execute(db, "ROLLBACK", &ignored);
    return false;
  }
  return true;
}

// The directory that holds `path`, where SQLite keeps the database's -wal and -shm files.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether this process may not make files in `directory`.
bool access_denied(const std::string& directory) {
  return access(directory.c_str(), W_OK | X_OK) != 0;
}

// `path` as the path of a file: URI (RFC 8089), every byte but the unreserved ones and '/'
// percent-encoded, so that no '?', '#' or '%' in a name is taken for the URI's own.
std::string uri_path(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // An absolute path follows an empty authority ("file:///..."); a relative one, "file:".
  std::string uri = path.starts_with('/') ? "//" : "";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '/' || byte == '.' || byte == '_' || byte == '-' ||
        byte == '~') {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(digits[byte >> 4]);
      uri.push_back(digits[byte & 0xf]);
    }
  }
  return uri;
}

// When a query's statements are stopped: a database of a stranger may hold what makes a
// statement run for ever, and an answer that takes longer is no answer.
constexpr std::uint64_t query_milliseconds = 300000;
std::uint64_t query_deadline_ms = 0;  // the connections of one process are used one at a time

int past_deadline(void*) { return clock_milliseconds() > query_deadline_ms ? 1 : 0; }

// Every defence against a database file that a stranger made, before any statement reads it:
// SQLite's defensive mode (no writable schema, no direct changes to its pages), no function of
// the schema's own run unless it is harmless, no triggers nor views at all (an index has none),
// no extensions, bounds on the size of any value and statement, no checkpoint on closing until
// the database has passed every check (a -wal that did not come with it stays out of it), and,
// for a query, a time after which its statements stop.
bool defend(sqlite3* db, bool writing, std::string* problem) {
  const struct {
    int option;
    int value;
  } settings[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
      {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
      {SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1},
  };
  for (const auto& [option, value] : settings) {
    int now = -1;
    if (sqlite3_db_config(db, option, value, &now) != SQLITE_OK || now != value) {
      *problem = "this SQLite cannot be made to treat the database as untrusted";
      return false;
    }
  }
  const struct {
    int limit;
    int value;
  } limits[] = {
      // A path, name or diagnostics' text, far above any that a report holds.
      {SQLITE_LIMIT_LENGTH, 256 * 1024 * 1024},
      {SQLITE_LIMIT_SQL_LENGTH, 64 * 1024},
      {SQLITE_LIMIT_COLUMN, 64},
      {SQLITE_LIMIT_EXPR_DEPTH, 100},
      {SQLITE_LIMIT_COMPOUND_SELECT, 8},
      {SQLITE_LIMIT_FUNCTION_ARG, 8},
      {SQLITE_LIMIT_ATTACHED, 0},
      {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 256},
      {SQLITE_LIMIT_VARIABLE_NUMBER, 32},
      {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
      {SQLITE_LIMIT_WORKER_THREADS, 0},
  };
  for (const auto& [limit, value] : limits) sqlite3_limit(db, limit, value);
  if (!writing) {
    start_query_clock();
    sqlite3_progress_handler(db, 100000, past_deadline, nullptr);
  }
  return true;
}

// What the schema of `db` is, one line an object and one a column of each table and index:
// sqlite_schema's rows, then PRAGMA table_xinfo and index_xinfo of each, all in name order.
bool describe_schema(sqlite3* db, std::vector<std::string>* lines, std::string* problem) {
  lines->clear();
  statement_handle objects = prepare(
      db, "SELECT type, name, tbl_name, sql FROM main.sqlite_schema ORDER BY name, type", problem);
  if (!objects) return false;
  std::vector<std::pair<std::string, std::string>> named;  // type, name
  int code;
  while ((code = sqlite3_step(objects.get())) == SQLITE_ROW) {
    std::string line;
    for (int column = 0; column < 4; ++column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(objects.get(), column));
      line += text != nullptr ? text : "NULL";
      line += '\x1f';
    }
    lines->push_back(line);
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(objects.get(), 0));
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(objects.get(), 1));
    named.emplace_back(type != nullptr ? type : "", name != nullptr ? name : "");
  }
  if (code != SQLITE_DONE) {
    *problem = sqlite_problem(db);
    return false;
  }
  for (const auto& [type, name] : named) {
    if (type != "table" && type != "index") continue;
    const char* pragma = type == "table" ? "table_xinfo" : "index_xinfo";
    statement_handle columns =
        prepare(db, std::string("SELECT * FROM pragma_") + pragma + "(?1, 'main')", problem);
    if (!columns) return false;
    sqlite3_bind_text(columns.get(), 1, name.c_str(), -1, SQLITE_STATIC);
    while ((code = sqlite3_step(columns.get())) == SQLITE_ROW) {
      std::string line = type + " " + name + ":";
      for (int column = 0; column < sqlite3_column_count(columns.get()); ++column) {
        const auto* text =
            reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), column));
        line += text != nullptr ? text : "NULL";
        line += '\x1f';
      }
      lines->push_back(line);
    }
    if (code != SQLITE_DONE) {
      *problem = sqlite_problem(db);
      return false;
    }
  }
  return true;
}

// The object or column that a schema's line names, for a message.
std::string named_in(std::string_view line) {
  std::string shown;
  for (const char c : line.substr(0, 120)) shown.push_back(c == '\x1f' ? ' ' : c);
  return printable_name(shown);
}

// Whether `db`'s schema is exactly the one that this program's steps make for `version`: the
// same tables, indexes and columns, and nothing else (no trigger, view or virtual table).
bool same_schema(sqlite3* db, int version, std::string* problem) {
  sqlite3* made = nullptr;
  if (sqlite3_open_v2(":memory:", &made, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(made);
    *problem = "no memory for the schema to compare with";
    return false;
  }
  const sqlite_handle reference(made);
  for (int step = 0; step < version; ++step) {
    if (!execute(made, schema_steps[step], problem)) return false;
  }
  std::vector<std::string> ours;
  std::vector<std::string> theirs;
  if (!describe_schema(made, &ours, problem)) return false;
  if (!describe_schema(db, &theirs, problem)) return false;
  for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
    if (i < ours.size() && i < theirs.size() && ours[i] == theirs[i]) continue;
    *problem = i < theirs.size() ? "where the index has " +
                                       (i < ours.size() ? named_in(ours[i]) : "nothing more") +
                                       ", it has " + named_in(theirs[i])
                                 : "it lacks " + named_in(ours[i]);
    return false;
  }
  return true;
}

// PRAGMA quick_check: "ok", or false with its first finding.
bool quick_check(sqlite3* db, std::string* problem) {
  statement_handle check = prepare(db, "PRAGMA quick_check(1)", problem);
  if (!check) return false;
  const int code = sqlite3_step(check.get());
  if (code != SQLITE_ROW) {
    *problem = sqlite_problem(db);
    return false;
  }
  const auto* found = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  if (found != nullptr && std::string_view(found) == "ok") return true;
  *problem = printable_name(found != nullptr ? found : "no answer");
  return false;
}

// The binders: every parameter of a statement is bound before each step, so that nothing of the
// row before is left. Blobs and text are bound without a copy: each stays alive until the step.
void bind_number(sqlite3_stmt* statement, int parameter, std::uint64_t value) {
  // Values of 2^63 and more, which only a crafted file gives, keep their 64 bits as negative
  // numbers (doc/index.md).
  sqlite3_bind_int64(statement, parameter, static_cast<sqlite3_int64>(value));
}

void bind_signed(sqlite3_stmt* statement, int parameter, std::int64_t value) {
  sqlite3_bind_int64(statement, parameter, value);
}

void bind_bytes(sqlite3_stmt* statement, int parameter, std::string_view bytes) {
  sqlite3_bind_blob64(statement, parameter, bytes.empty() ? no_bytes : bytes.data(), bytes.size(),
                      SQLITE_STATIC);
}

void bind_digest(sqlite3_stmt* statement, int parameter, const unsigned char* bytes,
                 std::size_t size) {
  sqlite3_bind_blob(statement, parameter, bytes, static_cast<int>(size), SQLITE_STATIC);
}

// Text, or NULL where the records have null: an empty target, architecture or reason.
void bind_text_or_null(sqlite3_stmt* statement, int parameter, std::string_view text) {
  if (text.empty()) {
    sqlite3_bind_null(statement, parameter);
  } else if (is_utf8(text)) {
    sqlite3_bind_text64(statement, parameter, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  } else {
    const std::string valid = utf8_text(text);
    sqlite3_bind_text64(statement, parameter, valid.data(), valid.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
  }
}

void bind_double_or_null(sqlite3_stmt* statement, int parameter, bool has, double value) {
  if (has) {
    sqlite3_bind_double(statement, parameter, value);
  } else {
    sqlite3_bind_null(statement, parameter);
  }
}

void bind_text(sqlite3_stmt* statement, int parameter, std::string_view text) {
  if (text.empty()) {
    sqlite3_bind_text(statement, parameter, no_bytes, 0, SQLITE_STATIC);
    return;
  }
  bind_text_or_null(statement, parameter, text);
}

// Steps a statement that gives no rows and resets it. False, with writer->problem, on failure.
bool run(index_writer* writer, sqlite3_stmt* statement) {
  const int code = sqlite3_step(statement);
  sqlite3_reset(statement);
  if (code == SQLITE_DONE) return true;
  writer->problem = sqlite_problem(writer->db);
  return false;
}

// A failed write: the batch in flight goes, so that the database keeps its last commit whole.
bool abandon_batch(index_writer* writer) {
  if (writer->in_transaction) {
    sqlite3_step(writer->rollback.get());
    sqlite3_reset(writer->rollback.get());
    writer->in_transaction = false;
  }
  return false;
}

bool begin_batch(index_writer* writer) {
  if (writer->in_transaction) return true;
  if (!run(writer, writer->begin.get())) return false;
  writer->in_transaction = true;
  writer->rows = 0;
  writer->began_ms = clock_milliseconds();
  return true;
}

// Counts a path's rows into the batch, and commits it once it is due.
bool end_path(index_writer* writer, std::uint64_t rows) {
  writer->rows += rows;
  if (writer->rows < writer->limits.rows &&
      clock_milliseconds() - writer->began_ms < writer->limits.milliseconds) {
    return true;
  }
  return commit_batch(writer);
}

void bind_md5(sqlite3_stmt* statement, int parameter, const md5_digest& digest) {
  bind_digest(statement, parameter, digest.bytes, sizeof digest.bytes);
}

// Writes (`insert`) or removes the keys of similar for unit `member` of file `id`, or for its
// section `number` where the statements are the sections' (which take a fourth parameter).
bool key_similar(index_writer* writer, const similar_key_statements& keys, bool insert,
                 std::int64_t id, std::uint64_t member, std::uint64_t number,
                 std::string_view tlsh, std::string_view ssdeep) {
  const auto bind_unit = [&](sqlite3_stmt* statement) {
    bind_signed(statement, 2, id);
    bind_number(statement, 3, member);
    if (sqlite3_bind_parameter_count(statement) == 4) bind_number(statement, 4, number);
  };
  tlsh_band_keys(tlsh, &writer->bands);
  sqlite3_stmt* band = insert ? keys.insert_band.get() : keys.delete_band.get();
  for (const std::int64_t key : writer->bands) {
    bind_signed(band, 1, key);
    bind_unit(band);
    if (!run(writer, band)) return false;
  }
  ssdeep_gram_keys(ssdeep, &writer->grams);
  sqlite3_stmt* gram = insert ? keys.insert_gram.get() : keys.delete_gram.get();
  for (const std::string& key : writer->grams) {
    sqlite3_bind_text(gram, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    bind_unit(gram);
    if (!run(writer, gram)) return false;
  }
  return true;
}

// Removes the keys of similar of file `id` that `keys` keep, which the digests of its rows give
// (the keys are looked up by key, and a file's are found again from the digests alone).
bool unkey_similar(index_writer* writer, const similar_key_statements& keys, std::int64_t id) {
  sqlite3_stmt* found = keys.select.get();
  bind_signed(found, 1, id);
  struct keyed {
    std::uint64_t member, number;
    std::string tlsh, ssdeep;
  };
  std::vector<keyed> units;
  int code;
  while ((code = sqlite3_step(found)) == SQLITE_ROW) {
    const auto* tlsh = reinterpret_cast<const char*>(sqlite3_column_text(found, 2));
    const auto* ssdeep = reinterpret_cast<const char*>(sqlite3_column_text(found, 3));
    units.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(found, 0)),
                     static_cast<std::uint64_t>(sqlite3_column_int64(found, 1)),
                     tlsh != nullptr ? tlsh : "", ssdeep != nullptr ? ssdeep : ""});
  }
  sqlite3_reset(found);
  if (code != SQLITE_DONE) {
    writer->problem = sqlite_problem(writer->db);
    return false;
  }
  for (const keyed& unit : units) {
    if (!key_similar(writer, keys, false, id, unit.member, unit.number, unit.tlsh, unit.ssdeep)) {
      return false;
    }
  }
  return true;
}

// Removes every row of `path` from every table, in the open transaction.
bool clear_path(index_writer* writer, std::string_view path) {
  sqlite3_stmt* found = writer->delete_file.get();
  bind_bytes(found, 1, path);
  std::vector<std::int64_t> ids;
  int code;
  while ((code = sqlite3_step(found)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(found, 0));
  sqlite3_reset(found);
  if (code != SQLITE_DONE) {
    writer->problem = sqlite_problem(writer->db);
    return false;
  }
  for (const std::int64_t id : ids) {
    if (!unkey_similar(writer, writer->unit_keys, id) ||
        !unkey_similar(writer, writer->section_keys, id)) {
      return false;
    }
    // The digests' counts first, while the file's sections are there to say which.
    for (sqlite3_stmt* counts : {writer->uncount_digests.get(), writer->drop_digests.get()}) {
      bind_signed(counts, 1, id);
      bind_md5(counts, 2, empty_md5);
      if (!run(writer, counts)) return false;
    }
    for (sqlite3_stmt* rows : {writer->delete_versions.get(), writer->delete_members.get(),
                               writer->delete_sections.get(), writer->delete_identifiers.get(),
                               writer->delete_rich_entries.get(),
                               writer->delete_section_identifiers.get()}) {
      bind_signed(rows, 1, id);
      if (!run(writer, rows)) return false;
    }
  }
  for (sqlite3_stmt* other :
       {writer->delete_error.get(), writer->delete_link.get(), writer->delete_special.get()}) {
    bind_bytes(other, 1, path);
    if (!run(writer, other)) return false;
  }
  return true;
}

void bind_sha256_or_null(sqlite3_stmt* statement, int parameter, bool has,
                         const sha256_digest& digest) {
  if (has) {
    bind_digest(statement, parameter, digest.bytes, sizeof digest.bytes);
  } else {
    sqlite3_bind_null(statement, parameter);
  }
}

// Writes the identifiers of one unit of file `id`: its row, its Rich header's entries, its
// sections' identifiers, and the keys of similar of the unit and of each section.
bool insert_identifiers(index_writer* writer, std::int64_t id, unsigned kinds,
                        const identifier_row& row) {
  const file_identifiers& ids = row.identifiers;
  sqlite3_stmt* unit = writer->insert_identifiers.get();
  bind_signed(unit, 1, id);
  bind_number(unit, 2, row.member);
  bind_number(unit, 3, kinds);
  bind_number(unit, 4, ids.pe ? 1 : 0);
  bind_text_or_null(unit, 5, ids.has_imphash ? std::string_view(ids.imphash) : "");
  const bool rich = (kinds & identify_rich) && ids.rich.present;
  bind_text_or_null(unit, 6, rich ? std::string_view(ids.rich.hash) : "");
  const bool signed_digest = (kinds & identify_authentihash) && ids.has_authenticode;
  const authenticode& code = ids.authenticode_digest;
  bind_text_or_null(unit, 7, signed_digest ? std::string_view(code.sha256) : "");
  bind_double_or_null(unit, 8, (kinds & identify_entropy) != 0, ids.entropy);
  bind_text_or_null(unit, 9, ids.ssdeep);
  bind_text_or_null(unit, 10, ids.tlsh);
  if (rich) {
    bind_number(unit, 11, ids.rich.stored_checksum);
    bind_number(unit, 12, ids.rich.checksum_matches ? 1 : 0);
  } else {
    sqlite3_bind_null(unit, 11);
    sqlite3_bind_null(unit, 12);
  }
  bind_text_or_null(unit, 13, signed_digest ? signature_state_name(code.signature) : "");
  bind_text_or_null(unit, 14, signed_digest ? std::string_view(code.stored_algorithm) : "");
  bind_text_or_null(unit, 15, signed_digest ? std::string_view(code.stored_digest) : "");
  if (!run(writer, unit)) return false;
  if (!key_similar(writer, writer->unit_keys, true, id, row.member, 0, ids.tlsh, ids.ssdeep)) {
    return false;
  }
  sqlite3_stmt* entry = writer->insert_rich_entry.get();
  for (std::size_t i = 0; rich && i < ids.rich.entries.size(); ++i) {
    bind_signed(entry, 1, id);
    bind_number(entry, 2, row.member);
    bind_number(entry, 3, i);
    bind_number(entry, 4, ids.rich.entries[i].product);
    bind_number(entry, 5, ids.rich.entries[i].build);
    bind_number(entry, 6, ids.rich.entries[i].count);
    if (!run(writer, entry)) return false;
  }
  sqlite3_stmt* section = writer->insert_section_identifiers.get();
  for (std::size_t i = 0; i < ids.sections.size(); ++i) {
    const section_identifiers& own = ids.sections[i];
    bind_signed(section, 1, id);
    bind_number(section, 2, row.member);
    bind_number(section, 3, i);
    bind_bytes(section, 4, own.name);
    bind_number(section, 5, own.offset);
    bind_number(section, 6, own.length);
    bind_double_or_null(section, 7, (kinds & identify_entropy) != 0, own.entropy);
    bind_text_or_null(section, 8, own.ssdeep);
    bind_text_or_null(section, 9, own.tlsh);
    if (!run(writer, section)) return false;
    if (!key_similar(writer, writer->section_keys, true, id, row.member, i, own.tlsh,
                     own.ssdeep)) {
      return false;
    }
  }
  return true;
}

bool insert_file(index_writer* writer, const path_rows& rows) {
  sqlite3_stmt* file = writer->insert_file.get();
  bind_bytes(file, 1, rows.path);
  bind_number(file, 2, rows.identity.device);
  bind_number(file, 3, rows.identity.inode);
  bind_number(file, 4, rows.size);
  bind_signed(file, 5, rows.identity.mtime_ns);
  bind_signed(file, 6, rows.identity.ctime_ns);
  bind_md5(file, 7, rows.md5);
  bind_sha256_or_null(file, 8, rows.has_sha256, rows.sha256);
  bind_text_or_null(file, 9, rows.format);
  bind_text_or_null(file, 10, rows.target);
  bind_text_or_null(file, 11, rows.arch);
  bind_text_or_null(file, 12, rows.listing_stopped);
  bind_text_or_null(file, 13, rows.walked ? std::string_view(rows.archive_kind) : "");
  if (rows.walked) {
    bind_number(file, 14, rows.members_at_top);
  } else {
    sqlite3_bind_null(file, 14);
  }
  bind_text_or_null(file, 15, rows.walked ? std::string_view(rows.walk_stopped) : "");
  bind_bytes(file, 16, rows.diagnostics);
  if (!run(writer, file)) return false;
  const std::int64_t id = sqlite3_last_insert_rowid(writer->db);

  sqlite3_stmt* version = writer->insert_version.get();
  for (std::size_t i = 0; i < rows.versions.size(); ++i) {
    const version_record& record = rows.versions[i];
    bind_signed(version, 1, id);
    bind_number(version, 2, i);
    bind_number(version, 3, record.position);
    bind_number(version, 4, record.major);
    bind_number(version, 5, record.minor);
    bind_number(version, 6, record.build);
    bind_number(version, 7, record.revision);
    if (!run(writer, version)) return false;
  }
  sqlite3_stmt* member = writer->insert_member.get();
  for (std::size_t i = 0; i < rows.members.size(); ++i) {
    const member_row& row = rows.members[i];
    bind_signed(member, 1, id);
    bind_number(member, 2, i + 1);
    bind_text(member, 3, row.path);
    bind_number(member, 4, row.start);
    bind_number(member, 5, row.length);
    bind_md5(member, 6, row.md5);
    bind_sha256_or_null(member, 7, rows.has_sha256, row.sha256);
    sqlite3_bind_text(member, 8, row.kind, -1, SQLITE_STATIC);
    bind_text_or_null(member, 9, row.target);
    bind_text_or_null(member, 10, row.arch);
    bind_bytes(member, 11, row.name);
    if (!run(writer, member)) return false;
  }
  sqlite3_stmt* section = writer->insert_section.get();
  for (const section_row& row : rows.sections) {
    bind_signed(section, 1, id);
    bind_number(section, 2, row.member);
    bind_number(section, 3, row.number);
    bind_number(section, 4, row.index);
    bind_bytes(section, 5, row.name);
    if (row.in_file) {
      bind_number(section, 6, row.start);
      bind_md5(section, 8, row.md5);
    } else {
      sqlite3_bind_null(section, 6);
      sqlite3_bind_null(section, 8);
    }
    bind_number(section, 7, row.length);
    bind_sha256_or_null(section, 9, rows.has_sha256 && row.in_file, row.sha256);
    if (!run(writer, section)) return false;
  }
  for (const identifier_row& row : rows.identifiers) {
    if (!insert_identifiers(writer, id, rows.identifier_kinds, row)) return false;
  }
  // Each digest counts the file once, however many of its sections have it.
  std::vector<md5_digest>& digests = writer->file_digests;
  digests.clear();
  for (const section_row& row : rows.sections) {
    if (section_row_counts(row.in_file, row.length, row.md5)) digests.push_back(row.md5);
  }
  const auto before = [](const md5_digest& a, const md5_digest& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
  };
  const auto same = [](const md5_digest& a, const md5_digest& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
  };
  std::sort(digests.begin(), digests.end(), before);
  digests.erase(std::unique(digests.begin(), digests.end(), same), digests.end());
  sqlite3_stmt* count = writer->count_digest.get();
  for (const md5_digest& digest : digests) {
    bind_md5(count, 1, digest);
    if (!run(writer, count)) return false;
  }
  return true;
}

bool insert_other(index_writer* writer, const path_rows& rows) {
  sqlite3_stmt* insert = nullptr;
  switch (rows.kind) {
    case row_kind::error:
      insert = writer->insert_error.get();
      sqlite3_bind_text(insert, 2, error_kind_name(rows.error), -1, SQLITE_STATIC);
      bind_text(insert, 3, rows.text);
      bind_bytes(insert, 4, rows.diagnostics);
      break;
    case row_kind::link:
      insert = writer->insert_link.get();
      bind_bytes(insert, 2, rows.text);
      break;
    case row_kind::special:
      insert = writer->insert_special.get();
      bind_text(insert, 2, rows.text);
      break;
    case row_kind::file:
    case row_kind::removed:
      return true;
  }
  bind_bytes(insert, 1, rows.path);
  return run(writer, insert);
}

const char* format_name(const section_table& table) {
  if (table.recognised) return table.core ? "core" : "object";
  switch (table.archive.found) {
    case archive_listing::state::walked:
      return "archive";
    case archive_listing::state::thin:
      return "thin archive";
    case archive_listing::state::none:
      break;
  }
  return "";
}

// The digests of a report's ranges, taken in their order: each section's, then each member's,
// then each member's sections'.
struct range_digests {
  const file_report& report;
  std::size_t next = 0;
};

// The next range's digests into `md5` and `sha256` (a section not in the file takes its place
// all the same, with digests that mean nothing).
void take_range_digests(range_digests* digests, md5_digest* md5, sha256_digest* sha256) {
  const file_report& report = digests->report;
  const std::size_t index = digests->next++;
  if (index < report.range_md5.size()) *md5 = report.range_md5[index];
  if (report.has_sha256 && index < report.range_sha256.size()) {
    *sha256 = report.range_sha256[index];
  }
}

void take_sections(std::uint64_t member, const std::vector<section_entry>& sections,
                   range_digests* digests, std::vector<section_row>* rows) {
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const section_entry& entry = sections[i];
    section_row& row = rows->emplace_back();
    row.member = member;
    row.number = i;
    row.index = entry.index;
    row.start = entry.start;
    row.length = entry.length;
    row.in_file = entry.in_file;
    row.name.assign(entry.name);
    take_range_digests(digests, &row.md5, &row.sha256);
  }
}

// `hex` in lowercase, as the identifiers' tables hold it and find looks it up.
std::string lowercase(std::string_view hex) {
  std::string lower(hex);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

void take_identifier_row(std::uint64_t member, const file_identifiers& ids, identifier_row* row) {
  row->member = member;
  file_identifiers& own = row->identifiers;
  own.computed = ids.computed;
  own.pe = ids.pe;
  own.has_imphash = ids.has_imphash;
  own.imphash = lowercase(ids.imphash);
  own.rich = ids.rich;
  own.rich.hash = lowercase(ids.rich.hash);
  own.has_authenticode = ids.has_authenticode;
  own.authenticode_digest = ids.authenticode_digest;
  own.authenticode_digest.sha256 = lowercase(ids.authenticode_digest.sha256);
  own.entropy = ids.entropy;
  own.ssdeep = ids.ssdeep;
  own.tlsh = ids.tlsh;
  own.sections = ids.sections;
  own.members.clear();
}

// The identifiers' rows of a report that has identifiers: the file's own, then each PE
// member's, numbered as its member's row.
void take_identifiers(const file_report& report, path_rows* rows) {
  rows->identifiers.clear();
  rows->identifier_kinds = 0;
  if (!report.identifiers || report.identifiers->computed == 0) return;
  const file_identifiers& ids = *report.identifiers;
  rows->identifier_kinds = ids.computed;
  take_identifier_row(0, ids, &rows->identifiers.emplace_back());
  for (const member_identifiers& member : ids.members) {
    take_identifier_row(member.member + 1, member.identifiers, &rows->identifiers.emplace_back());
  }
}

}  // namespace

void tlsh_band_keys(std::string_view tlsh, std::vector<std::int64_t>* keys) {
  keys->clear();
  // "T1", the checksum, length and quartiles (6 digits), then 64 digits of body.
  if (tlsh.size() != 72 || !tlsh.starts_with("T1")) return;
  const std::string_view body = tlsh.substr(8);
  for (std::int64_t band = 0; band < tlsh_bands; ++band) {
    std::int64_t value = 0;
    for (const char c : body.substr(static_cast<std::size_t>(band) * 4, 4)) {
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else {
        keys->clear();
        return;
      }
      value = value << 4 | digit;
    }
    keys->push_back(band << 16 | value);
  }
}

void ssdeep_gram_keys(std::string_view ssdeep, std::vector<std::string>* keys) {
  keys->clear();
  const std::size_t first = ssdeep.find(':');
  const std::size_t second = first == std::string_view::npos ? first : ssdeep.find(':', first + 1);
  if (first == 0 || first > 10 || second == std::string_view::npos) return;
  std::uint64_t block = 0;
  for (const char c : ssdeep.substr(0, first)) {
    if (c < '0' || c > '9') return;
    block = block * 10 + static_cast<unsigned>(c - '0');
  }
  const struct {
    std::uint64_t block;
    std::string_view part;
  } parts[] = {{block, ssdeep.substr(first + 1, second - first - 1)},
               {block * 2, ssdeep.substr(second + 1)}};
  std::string cuts[2];
  for (std::size_t p = 0; p < 2; ++p) {
    // libfuzzy compares the parts with runs of more than 3 of one character cut to 3.
    std::string& cut = cuts[p];
    for (const char c : parts[p].part.substr(0, 64)) {
      const std::size_t n = cut.size();
      if (n >= 3 && cut[n - 1] == c && cut[n - 2] == c && cut[n - 3] == c) continue;
      cut.push_back(c);
    }
    const std::string prefix = std::to_string(parts[p].block) + ":";
    for (std::size_t at = 0; at + ssdeep_gram_length <= cut.size(); ++at) {
      keys->push_back(prefix + cut.substr(at, ssdeep_gram_length));
    }
  }
  // libfuzzy scores 100 for two digests of one block size whose parts are the same once cut,
  // however short: with no 7-gram, such a digest (a file of a few dozen bytes) is kept under the
  // whole of it, which no 7-gram's key can equal (it has two colons).
  if (keys->empty()) keys->push_back(std::to_string(block) + ":" + cuts[0] + ":" + cuts[1]);
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
}

const md5_digest empty_md5 = {{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09,
                               0x98, 0xec, 0xf8, 0x42, 0x7e}};

bool section_row_counts(bool in_file, std::uint64_t length, const md5_digest& md5) {
  return in_file && length > 0 && std::memcmp(md5.bytes, empty_md5.bytes, sizeof md5.bytes) != 0;
}

void start_query_clock() { query_deadline_ms = clock_milliseconds() + query_milliseconds; }

void sqlite_closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void statement_finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

statement_handle prepare(sqlite3* db, std::string_view sql, std::string* problem) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) != SQLITE_OK) {
    *problem = sqlite_problem(db);
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement_handle(statement);
}

sqlite_handle open_index(const std::string& path, index_access access, std::string* problem) {
  const std::string shown = printable_name(path);
  const bool writing = access == index_access::write;
  // No count of the memory that SQLite holds, which its allocator would otherwise keep under a
  // lock at every allocation. It can be set only before SQLite's first use; later it fails and
  // changes nothing.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // A query opens the database read-only, so that it never writes it nor checkpoints a -wal into
  // it; in a directory it may not write, where a reader could not keep the -shm file that WAL
  // mode shares, the database is opened immutable, its -wal (if any) left unread.
  const bool immutable = !writing && access_denied(directory_of(path));
  const std::string uri = "file:" + uri_path(path) + (writing ? "?mode=rwc" : "?mode=ro") +
                          (immutable ? "&immutable=1" : "");
  // One thread uses the connection at a time (the writer's, while a run writes), so SQLite need
  // not lock it for each call.
  const int flags = (writing ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* opened = nullptr;
  const int code = sqlite3_open_v2(uri.c_str(), &opened, flags, nullptr);
  sqlite_handle db(opened);
  if (code != SQLITE_OK) {
    *problem = "cannot open " + shown + ": " +
               (db ? sqlite_problem(db.get()) : std::string(sqlite3_errstr(code)));
    return nullptr;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), busy_milliseconds);
  if (!defend(db.get(), writing, problem)) return nullptr;
  // SQLite opens a file that it may not write for reading alone, and says so only here.
  if (writing && sqlite3_db_readonly(db.get(), "main") == 1) {
    *problem = shown + " is read-only: an index is added to in place";
    return nullptr;
  }
  // The header's marks, read before anything else: a file that is not SQLite's fails here.
  std::int64_t application = 0;
  std::int64_t version = 0;
  std::int64_t objects = 0;
  int step_code = SQLITE_OK;
  std::string why;
  if (!query_integer(db.get(), "PRAGMA application_id", &application, &step_code, &why) ||
      !query_integer(db.get(), "PRAGMA user_version", &version, &step_code, &why) ||
      !query_integer(db.get(), "SELECT count(*) FROM sqlite_schema", &objects, &step_code, &why)) {
    if ((step_code & 0xff) == SQLITE_NOTADB) {
      *problem = shown + " is not an SQLite database, so not an index; it is left as it is";
    } else if ((step_code & 0xff) == SQLITE_CORRUPT) {
      *problem = shown + " is damaged (" + why + "); it is left as it is: rebuild the index";
    } else {
      *problem = "cannot read " + shown + ": " + why;
    }
    return nullptr;
  }
  const bool empty = application == 0 && version == 0 && objects == 0;
  if (!empty && application != index_application_id) {
    *problem = shown + " is another program's SQLite database, not an index; it is left as it is";
    return nullptr;
  }
  if (version > index_schema_version) {
    *problem = shown + " has the index schema version " + std::to_string(version) +
               ", newer than this program's " + std::to_string(index_schema_version) +
               ": it needs a newer vaskol-index, and is left as it is";
    return nullptr;
  }
  if (!writing && empty) {
    *problem = shown + " is an empty database, not an index: add files to it first";
    return nullptr;
  }
  if (!empty) {
    if (version < 1) {
      *problem = shown + " has the index's mark but no schema version; it is left as it is";
      return nullptr;
    }
    if (!same_schema(db.get(), static_cast<int>(version), &why)) {
      *problem = shown + " holds a schema that this program did not make (" + why +
                 "); it is left as it is";
      return nullptr;
    }
  }
  // Temporary data in memory: the broker's sandbox lets the program write beside the database
  // alone, and SQLite's temporary files would go elsewhere.
  if (!execute(db.get(), "PRAGMA temp_store = MEMORY", problem)) return nullptr;
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(cache_kibibytes);
  if (!execute(db.get(), cache.c_str(), problem)) return nullptr;
  if (!writing) {
    if (version < index_schema_version) {
      *problem = shown + " has the older index schema version " + std::to_string(version) +
                 ": an add brings it up to date";
      return nullptr;
    }
    return db;
  }
  // Nothing is written into a damaged database, which would spread the damage and report
  // success: every page is checked first (the -wal's pages as SQLite reads them).
  if (!empty && !quick_check(db.get(), &why)) {
    *problem =
        shown + " is damaged, and nothing is written into it (" + why + "): rebuild the index";
    return nullptr;
  }
  // WAL: the queries read while a run writes, and a run killed leaves the last commit whole. A
  // commit is then flushed at checkpoints only, which a system crash may undo but a killed run
  // cannot.
  statement_handle wal = prepare(db.get(), "PRAGMA journal_mode = WAL", problem);
  if (!wal) return nullptr;
  if (sqlite3_step(wal.get()) != SQLITE_ROW) {
    *problem = "cannot write " + shown + ": " + sqlite_problem(db.get());
    return nullptr;
  }
  const std::string mode = reinterpret_cast<const char*>(sqlite3_column_text(wal.get(), 0));
  wal.reset();
  if (mode != "wal") {
    *problem = "cannot put " + shown + " in WAL mode (it stays in " + mode + " mode)";
    return nullptr;
  }
  // Rows removed are left in the free pages rather than overwritten with zeros, which Debian's
  // SQLite does by default: an index holds digests and names, nothing to hide, and a run that
  // replaces files would zero every page it frees.
  if (!execute(db.get(), "PRAGMA synchronous = NORMAL; PRAGMA secure_delete = OFF", problem)) {
    return nullptr;
  }
  if (version < index_schema_version && !bring_up_to_date(db.get(), version, &why)) {
    *problem = "cannot write the schema into " + shown + ": " + why;
    return nullptr;
  }
  // The database has passed every check: closing it may now checkpoint its -wal into it.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  return db;
}

file_identity identity_of(const struct stat& status) {
  file_identity identity;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.size = static_cast<std::uint64_t>(status.st_size);
  identity.mtime_ns = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
  identity.ctime_ns = std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
  return identity;
}

bool operator==(const file_identity& a, const file_identity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

bool load_known_paths(sqlite3* db, known_paths* known, std::string* problem) {
  // The table is made once at its size: rehashing a hundred thousand paths costs as much as
  // reading them.
  std::int64_t count = 0;
  int code = SQLITE_OK;
  if (!query_integer(db,
                     "SELECT (SELECT count(*) FROM files) + (SELECT count(*) FROM errors) + "
                     "(SELECT count(*) FROM links) + (SELECT count(*) FROM specials)",
                     &count, &code, problem)) {
    return false;
  }
  known->reserve(static_cast<std::size_t>(count));
  statement_handle files =
      prepare(db,
              "SELECT path, device, inode, size, mtime_ns, ctime_ns, sha256 IS NOT NULL, "
              "(SELECT kinds FROM identifiers WHERE file_id = id AND member = 0) FROM files",
              problem);
  if (!files) return false;
  while ((code = sqlite3_step(files.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = files.get();
    const auto* path = static_cast<const char*>(sqlite3_column_blob(row, 0));
    known_path& entry =
        (*known)[std::string(path != nullptr ? path : "", sqlite3_column_bytes(row, 0))];
    entry.file = true;
    entry.identity.device = static_cast<std::uint64_t>(sqlite3_column_int64(row, 1));
    entry.identity.inode = static_cast<std::uint64_t>(sqlite3_column_int64(row, 2));
    entry.identity.size = static_cast<std::uint64_t>(sqlite3_column_int64(row, 3));
    entry.identity.mtime_ns = sqlite3_column_int64(row, 4);
    entry.identity.ctime_ns = sqlite3_column_int64(row, 5);
    entry.has_sha256 = sqlite3_column_int(row, 6) != 0;
    entry.identifiers = static_cast<unsigned>(sqlite3_column_int64(row, 7)) & identify_all;
  }
  if (code != SQLITE_DONE) {
    *problem = sqlite_problem(db);
    return false;
  }
  statement_handle others = prepare(db,
                                    "SELECT path FROM errors UNION ALL SELECT path FROM links "
                                    "UNION ALL SELECT path FROM specials",
                                    problem);
  if (!others) return false;
  while ((code = sqlite3_step(others.get())) == SQLITE_ROW) {
    const auto* path = static_cast<const char*>(sqlite3_column_blob(others.get(), 0));
    known->try_emplace(
        std::string(path != nullptr ? path : "", sqlite3_column_bytes(others.get(), 0)));
  }
  if (code != SQLITE_DONE) {
    *problem = sqlite_problem(db);
    return false;
  }
  return true;
}

bool ready_writer(sqlite3* db, const batch_limits& limits, index_writer* writer) {
  writer->db = db;
  writer->limits = limits;
  const struct {
    statement_handle* statement;
    const char* sql;
  } statements[] = {
      {&writer->begin, "BEGIN IMMEDIATE"},
      {&writer->commit, "COMMIT"},
      {&writer->rollback, "ROLLBACK"},
      {&writer->delete_file, "DELETE FROM files WHERE path = ?1 RETURNING id"},
      {&writer->delete_versions, "DELETE FROM versions WHERE file_id = ?1"},
      {&writer->delete_members, "DELETE FROM members WHERE file_id = ?1"},
      {&writer->delete_sections, "DELETE FROM sections WHERE file_id = ?1"},
      {&writer->delete_identifiers, "DELETE FROM identifiers WHERE file_id = ?1"},
      {&writer->delete_rich_entries, "DELETE FROM rich_entries WHERE file_id = ?1"},
      {&writer->delete_section_identifiers, "DELETE FROM section_identifiers WHERE file_id = ?1"},
      {&writer->unit_keys.select,
       "SELECT member, 0, tlsh, ssdeep FROM identifiers WHERE file_id = ?1 AND "
       "(tlsh IS NOT NULL OR ssdeep IS NOT NULL)"},
      {&writer->unit_keys.insert_band,
       "INSERT OR IGNORE INTO tlsh_bands (band, file_id, member) VALUES (?1, ?2, ?3)"},
      {&writer->unit_keys.delete_band,
       "DELETE FROM tlsh_bands WHERE band = ?1 AND file_id = ?2 AND member = ?3"},
      {&writer->unit_keys.insert_gram,
       "INSERT OR IGNORE INTO ssdeep_grams (gram, file_id, member) VALUES (?1, ?2, ?3)"},
      {&writer->unit_keys.delete_gram,
       "DELETE FROM ssdeep_grams WHERE gram = ?1 AND file_id = ?2 AND member = ?3"},
      {&writer->section_keys.select,
       "SELECT member, number, tlsh, ssdeep FROM section_identifiers WHERE file_id = ?1 AND "
       "(tlsh IS NOT NULL OR ssdeep IS NOT NULL)"},
      {&writer->section_keys.insert_band,
       "INSERT OR IGNORE INTO section_tlsh_bands (band, file_id, member, number) "
       "VALUES (?1, ?2, ?3, ?4)"},
      {&writer->section_keys.delete_band,
       "DELETE FROM section_tlsh_bands WHERE band = ?1 AND file_id = ?2 AND member = ?3 AND "
       "number = ?4"},
      {&writer->section_keys.insert_gram,
       "INSERT OR IGNORE INTO section_ssdeep_grams (gram, file_id, member, number) "
       "VALUES (?1, ?2, ?3, ?4)"},
      {&writer->section_keys.delete_gram,
       "DELETE FROM section_ssdeep_grams WHERE gram = ?1 AND file_id = ?2 AND member = ?3 AND "
       "number = ?4"},
      {&writer->delete_error, "DELETE FROM errors WHERE path = ?1"},
      {&writer->delete_link, "DELETE FROM links WHERE path = ?1"},
      {&writer->delete_special, "DELETE FROM specials WHERE path = ?1"},
      {&writer->insert_file,
       "INSERT INTO files (path, device, inode, size, mtime_ns, ctime_ns, md5, sha256, format, "
       "target, arch, listing_stopped, archive_kind, members_at_top, walk_stopped, diagnostics) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)"},
      {&writer->insert_version,
       "INSERT INTO versions (file_id, number, position, major, minor, build, revision) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&writer->insert_member,
       "INSERT INTO members (file_id, member, path, start, length, md5, sha256, kind, target, "
       "arch, name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
      {&writer->insert_section,
       "INSERT INTO sections (file_id, member, number, idx, name, start, length, md5, sha256) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
      {&writer->insert_identifiers,
       "INSERT INTO identifiers (file_id, member, kinds, pe, imphash, rich, authentihash, "
       "entropy, ssdeep, tlsh, rich_checksum, rich_checksum_valid, signature, stored_algorithm, "
       "stored_digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"},
      {&writer->insert_rich_entry,
       "INSERT INTO rich_entries (file_id, member, number, product, build, count) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
      {&writer->insert_section_identifiers,
       "INSERT INTO section_identifiers (file_id, member, number, name, start, length, entropy, "
       "ssdeep, tlsh) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
      {&writer->insert_error,
       "INSERT INTO errors (path, error, message, diagnostics) VALUES (?1, ?2, ?3, ?4)"},
      {&writer->insert_link, "INSERT INTO links (path, target) VALUES (?1, ?2)"},
      {&writer->insert_special, "INSERT INTO specials (path, kind) VALUES (?1, ?2)"},
      {&writer->count_digest,
       "INSERT INTO digests (md5, files) VALUES (?1, 1) "
       "ON CONFLICT (md5) DO UPDATE SET files = files + 1"},
      {&writer->uncount_digests,
       "UPDATE digests SET files = files - 1 WHERE md5 IN (SELECT md5 FROM sections "
       "WHERE file_id = ?1 AND length > 0 AND md5 IS NOT NULL AND md5 <> ?2)"},
      {&writer->drop_digests,
       "DELETE FROM digests WHERE files <= 0 AND md5 IN (SELECT md5 FROM sections "
       "WHERE file_id = ?1 AND length > 0 AND md5 IS NOT NULL AND md5 <> ?2)"},
  };
  for (const auto& [statement, sql] : statements) {
    *statement = prepare(db, sql, &writer->problem);
    if (!*statement) return false;
  }
  return true;
}

void take_file_rows(std::string_view path, const file_identity& identity, const file_report& report,
                    const std::vector<std::string>& diagnostics, path_rows* rows) {
  const section_table& table = report.sections;
  const archive_listing& archive = table.archive;
  rows->kind = row_kind::file;
  rows->path.assign(path);
  rows->identity = identity;
  rows->size = report.size;
  rows->md5 = report.md5;
  rows->has_sha256 = report.has_sha256;
  rows->sha256 = report.sha256;
  rows->format = format_name(table);
  rows->target = table.target;
  rows->arch = table.architecture;
  rows->listing_stopped = table.stop;
  rows->walked = archive.found == archive_listing::state::walked;
  rows->archive_kind = rows->walked ? archive.kind : "";
  rows->members_at_top = rows->walked ? archive.top_level_members : 0;
  rows->walk_stopped = rows->walked ? archive.stop : "";
  rows->versions = report.versions;
  rows->diagnostics = joined_lines(diagnostics);
  rows->text.clear();
  rows->members.clear();
  rows->sections.clear();
  take_identifiers(report, rows);
  range_digests digests{report};
  take_sections(0, table.sections, &digests, &rows->sections);
  if (!rows->walked) return;
  // Every member's digest comes before any member's sections'.
  for (const member_entry& entry : archive.members) {
    member_row& row = rows->members.emplace_back();
    row.path = entry.path;
    row.start = entry.start;
    row.length = entry.length;
    take_range_digests(&digests, &row.md5, &row.sha256);
    row.kind = member_kind_name(entry.kind);
    row.target = entry.target;
    row.arch = entry.architecture;
    row.name = entry.name;
  }
  for (std::size_t m = 0; m < archive.members.size(); ++m) {
    take_sections(m + 1, archive.members[m].sections, &digests, &rows->sections);
  }
}

std::uint64_t row_count(const path_rows& rows) {
  std::uint64_t count = 1 + rows.versions.size() + rows.members.size() + rows.sections.size();
  for (const identifier_row& row : rows.identifiers) {
    count += 1 + row.identifiers.rich.entries.size() + row.identifiers.sections.size();
  }
  return count;
}

bool write_path_rows(index_writer* writer, const path_rows& rows) {
  if (!begin_batch(writer) || (rows.replaces && !clear_path(writer, rows.path))) {
    return abandon_batch(writer);
  }
  const bool written =
      rows.kind == row_kind::file ? insert_file(writer, rows) : insert_other(writer, rows);
  if (!written) return abandon_batch(writer);
  return end_path(writer, row_count(rows)) || abandon_batch(writer);
}

bool commit_batch(index_writer* writer) {
  if (!writer->in_transaction) return true;
  if (!run(writer, writer->commit.get())) return abandon_batch(writer);
  writer->in_transaction = false;
  return true;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    joined += line;
    joined += '\n';
  }
  return joined;
}
