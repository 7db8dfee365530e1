// SPDX-License-Identifier: GPL-3.0-or-later
// The index's SQLite database: opening it (the checks that it is an index this program can use,
// its schema made or brought up to date), the writer that an add run feeds file by file, in
// batched transactions, and the rows that an add run compares its walk with.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "batch/record_kinds.h"
#include "report/report.h"

struct sqlite3;
struct sqlite3_stmt;

// The version of the schema that this program writes and reads, kept in PRAGMA user_version;
// doc/index.md describes each version and the step from the one before.
constexpr int index_schema_version = 4;
// PRAGMA application_id of every index ("VSKI"), so that no other program's SQLite database is
// taken for one, nor written to.
constexpr std::int32_t index_application_id = 0x56534b49;

struct sqlite_closer {
  void operator()(sqlite3* db) const;
};
using sqlite_handle = std::unique_ptr<sqlite3, sqlite_closer>;
struct statement_finalizer {
  void operator()(sqlite3_stmt* statement) const;
};
using statement_handle = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

enum class index_access {
  write,  // add: made when missing, its schema brought up to date
  read,   // the queries: opened read-only, never made nor changed
};

// Opens the index at `path`, the one way that every command opens it: every defence against a
// file that a stranger made is set before the first statement (defensive mode, no trusted
// schema, no triggers nor views, bounds on values, a time bound on a query's statements), and
// the schema is compared with this program's own, object by object and column by column, before
// any row is read. A query opens it read-only (immutable in a directory it may not write). For
// writing it is made when missing (an empty file counts as missing), checked page by page
// (quick_check), and an older schema is brought up to date in one transaction; WAL mode, batched
// commits that the system need not flush but at checkpoints, and temporary data in memory. Null,
// with `*problem` saying why and nothing written, when the file is no SQLite database, is
// another program's database, has a schema this program did not make or a newer one, is damaged
// (for writing), or cannot be written (for writing).
sqlite_handle open_index(const std::string& path, index_access access, std::string* problem);

// Whether a section's row counts in the queries and in the digests' counts: in the file, of at
// least one byte, whose digest is then never the empty message's (a section past the end of
// the file has that digest, over no bytes).
bool section_row_counts(bool in_file, std::uint64_t length, const md5_digest& md5);

// The empty message's MD5, d41d8cd98f00b204e9800998ecf8427e.
extern const md5_digest empty_md5;

// Starts the time that a query's statements get before SQLite stops them (a few minutes, far
// beyond any answer of an index this program made): each query calls it as it begins, so that a
// process that answers many (a server) bounds each, not their sum.
void start_query_clock();

// A prepared statement on `db`; null, with `*problem`, when SQLite refuses it.
statement_handle prepare(sqlite3* db, std::string_view sql, std::string* problem);

// What an add run compares a file's status with: the file is read again unless all five match.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};
file_identity identity_of(const struct stat& status);
bool operator==(const file_identity& a, const file_identity& b);

// A path the index holds a row for, in any of its tables.
struct known_path {
  bool file = false;  // a files row; else an error, link or special row
  file_identity identity;
  bool has_sha256 = false;
  unsigned identifiers = 0;  // the identifier kinds its rows hold (identifier_kind bits)
  bool seen = false;         // met by this run's walk (read, skipped or given another outcome)
};
// Looked up by a view of the walk's path, without a copy.
struct path_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const {
    return std::hash<std::string_view>{}(path);
  }
};
using known_paths = std::unordered_map<std::string, known_path, path_hash, std::equal_to<>>;

// Reads every path that the index holds, with each file's identity. False, with `*problem`,
// when SQLite fails.
bool load_known_paths(sqlite3* db, known_paths* known, std::string* problem);

// When a batch's transaction is committed: after this many rows, or this long after it began,
// whichever comes first. A run killed loses its batch in flight, which the next run redoes.
struct batch_limits {
  std::uint64_t rows = 100000;
  std::uint64_t milliseconds = 2000;
};

// What a path's rows hold.
enum class row_kind {
  file,     // a report: the files row, its versions, sections, members and members' sections
  error,    // an input that got no report
  link,     // a symbolic link found in a directory
  special,  // a FIFO, device or socket
  removed,  // none: the path's rows are removed (--prune)
};

// A section's row: the file's own (member 0) or a member's.
struct section_row {
  std::uint64_t member = 0;  // 0 for the file's own; else the member's number, from 1
  std::uint64_t number = 0;  // its place among its file's or member's sections, from 0
  std::uint64_t index = 0;   // libbfd's
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool in_file = true;  // false: made by libbfd in memory, with no start and no digest
  std::string name;
  md5_digest md5{};
  sha256_digest sha256{};
};

// A member's row (its number is its place in `members`, from 1).
struct member_row {
  std::string path;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  md5_digest md5{};
  sha256_digest sha256{};
  const char* kind = "other";
  std::string target;  // "" for none, stored as NULL
  std::string arch;
  std::string name;
};

// The identifiers of the file itself (member 0) or of a member that is a PE image, as the
// report has them (`identifiers.members` empty; the hashes in lowercase); text that is "" is
// stored as NULL.
struct identifier_row {
  std::uint64_t member = 0;
  file_identifiers identifiers;
};

// One path's rows, owned, as the writer takes them: made in the broker from its outcome, and
// written on the writer's thread, which then needs nothing of the outcome.
struct path_rows {
  row_kind kind = row_kind::file;
  std::string path;
  // Whether the index may hold rows of the path already, which are then removed first: false for
  // a path that it held none of when the run began and that the run has not met before.
  bool replaces = true;
  // A file's; text fields that are "" are stored as NULL.
  file_identity identity;
  std::uint64_t size = 0;
  md5_digest md5{};
  bool has_sha256 = false;  // every digest of the file has its SHA-256 beside it
  sha256_digest sha256{};
  const char* format = "";  // "object", "core", "archive", "thin archive", or "" for none
  std::string target;
  std::string arch;
  std::string listing_stopped;
  bool walked = false;  // an archive, walked: the archive's fields and members hold
  std::string archive_kind;
  std::uint64_t members_at_top = 0;
  std::string walk_stopped;
  std::vector<version_record> versions;
  std::vector<member_row> members;
  std::vector<section_row> sections;        // the file's own, then each member's, in order
  unsigned identifier_kinds = 0;            // asked for (--identifiers); 0: no identifiers' rows
  std::vector<identifier_row> identifiers;  // the file's own, then each PE member's
  // An error's kind; its message, a link's target or a special file's kind.
  error_kind error = error_kind::open;
  std::string text;
  std::string diagnostics;  // a file's or an error's: joined_lines of libbfd's lines
};

// Makes the rows of the report on the file at `path`, of `identity`, into `*rows`, whose
// vectors keep their capacity from an earlier use.
void take_file_rows(std::string_view path, const file_identity& identity, const file_report& report,
                    const std::vector<std::string>& diagnostics, path_rows* rows);

// How many rows `rows` writes: the file's, its versions', members', sections' and
// identifiers' (with their Rich entries and sections).
std::uint64_t row_count(const path_rows& rows);

// The statements that find, write and remove similar's keys of one kind of unit: files and
// members (keyed by member), or their sections (by member and section number).
struct similar_key_statements {
  statement_handle select, insert_band, delete_band, insert_gram, delete_gram;
};

// Writes an add run's outcomes, each path's old rows replaced by its new ones in the same
// transaction, so that a file is whole in the database or absent. One writer a database: the
// statements are prepared once and bound and reset for each row.
struct index_writer {
  sqlite3* db = nullptr;
  batch_limits limits;
  bool in_transaction = false;
  std::uint64_t rows = 0;  // written in the open transaction
  std::uint64_t began_ms = 0;
  std::string problem;  // what failed, once a call has returned false
  statement_handle begin, commit, rollback;
  statement_handle delete_file, delete_versions, delete_members, delete_sections,
      delete_identifiers, delete_error, delete_link, delete_special;
  statement_handle insert_file, insert_version, insert_member, insert_section, insert_identifiers,
      insert_error, insert_link, insert_special;
  // The counts of the digests table: one more file for each digest of a file written, one less
  // for each of a file removed, and a count that reaches 0 removed.
  statement_handle count_digest, uncount_digests, drop_digests;
  std::vector<md5_digest> file_digests;  // the distinct digests of the file being written
  statement_handle insert_rich_entry, delete_rich_entries, insert_section_identifiers,
      delete_section_identifiers;
  // The keys of similar: the TLSH bands and ssdeep 7-grams of each file and member, and of each
  // of their sections.
  similar_key_statements unit_keys, section_keys;
  std::vector<std::int64_t> bands;
  std::vector<std::string> grams;
};

// How similar finds its candidates without reading every row: a TLSH digest is kept under each
// of its 16 bands of 2 body bytes (a candidate shares one band exactly), an ssdeep digest under
// each 7-gram of its parts at their block sizes (libfuzzy scores 0 for digests that share no
// 7-gram at a common block size, but for two the same, which a digest without 7-grams is kept
// under whole for).
constexpr std::int64_t tlsh_bands = 16;
constexpr std::size_t ssdeep_gram_length = 7;

// The keys of a TLSH digest ("T1" and 70 digits): band * 65536 + the band's 2 bytes, one a
// band; none for anything else.
void tlsh_band_keys(std::string_view tlsh, std::vector<std::int64_t>* keys);

// The keys of an ssdeep digest ("BLOCKSIZE:PART1:PART2"): "SIZE:GRAM" for each distinct 7-gram
// of the first part at the block size and of the second at twice it, each part with runs of
// more than 3 of one character cut to 3 as libfuzzy compares them; for a digest whose parts
// have no 7-gram, the one key "BLOCKSIZE:CUT1:CUT2" (libfuzzy scores two such digests 100 when
// they are the same once cut); none for no such digest.
void ssdeep_gram_keys(std::string_view ssdeep, std::vector<std::string>* keys);

// Readies `writer` on `db`, open for writing. False, with writer->problem, when SQLite fails.
bool ready_writer(sqlite3* db, const batch_limits& limits, index_writer* writer);

// Puts `rows` in place of whatever rows the index held for their path, in the transaction of the
// current batch (begun when none is open), and commits the batch once it is due. False, with
// writer->problem, when SQLite fails; the batch is then lost, and the database is as its last
// commit left it.
bool write_path_rows(index_writer* writer, const path_rows& rows);

// Commits the batch in flight, if any. False, with writer->problem, when SQLite fails.
bool commit_batch(index_writer* writer);

// The diagnostics' lines as the index keeps them: each line followed by a line feed, so that
// no line and one empty line stay apart.
std::string joined_lines(const std::vector<std::string>& lines);
