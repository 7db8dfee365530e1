// SPDX-License-Identifier: GPL-3.0-or-later
// The index's rows made into reports again, which the batch program's record writer then writes,
// so that an exported record is the batch program's own, field by field.
#include "index/export.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "batch/json_records.h"
#include "identify/identifiers.h"

namespace {

// Copies a column by its byte count, so a NUL inside a path or name survives. SQLite gives a null
// pointer for NULL and for a blob of no bytes; both become an empty string. The blob is fetched
// before its size is asked, so that the size is that of the form just fetched.
std::string column_bytes(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  return std::string(bytes != nullptr ? bytes : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// SQLite's integers are signed, so the cast gives back values of 2^63 and more, which it can hold
// only as negative numbers: -1 reads as 18446744073709551615. NULL reads as 0, so a caller that
// must tell the two apart asks for the column's type first.
std::uint64_t column_number(sqlite3_stmt* statement, int column) {
  return static_cast<std::uint64_t>(sqlite3_column_int64(statement, column));
}

// Fills a digest only when the column holds exactly as many bytes as the digest has. For NULL or
// another length `*digest` keeps what it held, so callers pass one that is freshly made.
template <typename Digest>
void column_digest(sqlite3_stmt* statement, int column, Digest* digest) {
  const std::string bytes = column_bytes(statement, column);
  if (bytes.size() == sizeof digest->bytes) std::memcpy(digest->bytes, bytes.data(), bytes.size());
}

// The lines of diagnostics kept as each line followed by a line feed.
std::vector<std::string> split_lines(const std::string& joined) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": an empty line between two feeds is kept, while the feed at
  // the end starts no further line.
  while (start < joined.size()) {
    std::size_t end = joined.find('\n', start);
    // A last line without its feed is still taken; `start` then passes the end of the text and the
    // loop stops.
    if (end == std::string::npos) end = joined.size();
    lines.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Turns a stored name back into its kind by comparing it with what member_kind_name gives, so the
// spellings are kept in one place. A name that matches none becomes `other`; a kind added to the
// enum must be added to this list too, or it comes back as `other`.
member_kind kind_named(const std::string& name) {
  for (const member_kind kind : {member_kind::object, member_kind::import, member_kind::archive,
                                 member_kind::universal, member_kind::thin}) {
    if (name == member_kind_name(kind)) return kind;
  }
  return member_kind::other;
}

// Works as kind_named does, with `worker` as the answer for a name that is not in the list.
error_kind error_named(const std::string& name) {
  for (const error_kind kind :
       {error_kind::open, error_kind::read, error_kind::walk, error_kind::name, error_kind::crashed,
        error_kind::timeout, error_kind::memory, error_kind::libbfd}) {
    if (name == error_kind_name(kind)) return kind;
  }
  return error_kind::worker;
}

// The statements an export steps through.
struct export_statements {
  // Each is prepared once and used again for every path that needs it. SQLite refuses to bind a
  // statement that is still in the middle of its rows, so the readers reset one before its next
  // use.
  statement_handle paths, file, versions, members, sections, identifiers, rich_entries,
      section_identifiers, error, link, special;
};

// Reads up to the first NUL, unlike column_bytes, and gives "" for NULL. An empty result therefore
// does not say whether the column was NULL.
std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text != nullptr ? text : "";
}

// A NULL column arrives here as "" and, like any name not in the list, becomes `absent`.
signature_state signature_named(const std::string& name) {
  for (const signature_state state :
       {signature_state::outside_file, signature_state::malformed, signature_state::matches,
        signature_state::differs}) {
    if (name == signature_state_name(state)) return state;
  }
  return signature_state::absent;
}

// Steps `statement`, bound to file `id`, through its rows, handing each row's unit (its first
// column: 0 for the file, else a member's row) to `take`, which returns false for a unit the
// file does not have (or, for the identifiers' own rows, has already). False, with `*problem`,
// when SQLite fails or a row names no such unit.
template <typename Take>
bool each_unit_row(sqlite3* db, sqlite3_stmt* statement, std::int64_t id, const char* what,
                   Take take, std::string* problem) {
  sqlite3_bind_int64(statement, 1, id);
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    const std::uint64_t member = column_number(statement, 0);
    // `take` both checks the unit and stores the row's values, reading the further columns from
    // the same statement while it stands on this row.
    if (!take(member)) {
      *problem = std::string(what) + " names member " + std::to_string(member) + " of file " +
                 std::to_string(id) + ", which the index does not hold there";
      sqlite3_reset(statement);
      return false;
    }
  }
  // `code` keeps the result of the last step, so the reset can come first and leave the statement
  // ready for the next file whether the rows ended or failed.
  sqlite3_reset(statement);
  if (code == SQLITE_DONE) return true;
  *problem = sqlite3_errmsg(db);
  return false;
}

// The identifiers of file `id` and of its PE members, where it was added with --identifiers;
// each member's from the member's own row, numbered as members are (1 the first).
bool read_identifiers(export_statements& statements, sqlite3* db, std::int64_t id,
                      std::size_t member_count, file_report* report, std::string* problem) {
  // In order of member, as the rows come.
  std::vector<std::pair<std::uint64_t, file_identifiers>> units;
  // A binary search, which needs `units` in ascending order with no number twice; the first pass
  // below ensures that. The pointer is into the vector, so it holds only while nothing is added to
  // `units`. Null means that the unit has no identifiers row.
  const auto unit = [&units](std::uint64_t member) -> file_identifiers* {
    const auto found = std::lower_bound(
        units.begin(), units.end(), member,
        [](const auto& unit, std::uint64_t number) { return unit.first < number; });
    return found != units.end() && found->first == member ? &found->second : nullptr;
  };
  // The order of the three passes matters: the first makes the units, and the other two look up
  // the unit that each of their rows belongs to. The first pass to fail stops the rest, so
  // `*problem` is its message.
  const bool read =
      each_unit_row(
          db, statements.identifiers.get(), id, "an identifiers row",
          [&](std::uint64_t member) {
            // Numbers must rise strictly and not pass the last member. With 3 members, 0, 2, 3 is
            // accepted, 0, 2, 2 fails at the second 2, and 4 fails at once.
            if (member > member_count || (!units.empty() && units.back().first >= member)) {
              return false;
            }
            sqlite3_stmt* row = statements.identifiers.get();
            file_identifiers& ids = units.emplace_back(member, file_identifiers{}).second;
            // Bits outside the kinds this program knows are dropped.
            ids.computed = static_cast<unsigned>(column_number(row, 1)) & identify_all;
            ids.pe = column_number(row, 2) != 0;
            // Presence is taken from NULL, not from an empty text. The type is asked before the
            // text is fetched, because SQLite leaves the type undefined once a fetch has converted
            // the value.
            ids.has_imphash = sqlite3_column_type(row, 3) != SQLITE_NULL;
            ids.imphash = column_text(row, 3);
            ids.rich.present = sqlite3_column_type(row, 4) != SQLITE_NULL;
            ids.rich.hash = column_text(row, 4);
            ids.rich.stored_checksum = static_cast<std::uint32_t>(column_number(row, 9));
            ids.rich.checksum_matches = column_number(row, 10) != 0;
            ids.has_authenticode = sqlite3_column_type(row, 5) != SQLITE_NULL;
            authenticode& code = ids.authenticode_digest;
            code.sha256 = column_text(row, 5);
            code.signature = signature_named(column_text(row, 11));
            code.stored_algorithm = column_text(row, 12);
            code.stored_digest = column_text(row, 13);
            ids.entropy = sqlite3_column_double(row, 6);
            ids.ssdeep = column_text(row, 7);
            ids.tlsh = column_text(row, 8);
            return true;
          },
          problem) &&
      each_unit_row(
          db, statements.rich_entries.get(), id, "a Rich header's entry",
          [&](std::uint64_t member) {
            file_identifiers* ids = unit(member);
            // An entry whose unit has no identifiers row fails the export rather than being
            // dropped.
            if (ids == nullptr) return false;
            sqlite3_stmt* row = statements.rich_entries.get();
            rich_entry& entry = ids->rich.entries.emplace_back();
            entry.product = static_cast<std::uint16_t>(column_number(row, 1));
            entry.build = static_cast<std::uint16_t>(column_number(row, 2));
            entry.count = static_cast<std::uint32_t>(column_number(row, 3));
            return true;
          },
          problem) &&
      each_unit_row(
          db, statements.section_identifiers.get(), id, "a section's identifiers",
          [&](std::uint64_t member) {
            file_identifiers* ids = unit(member);
            if (ids == nullptr) return false;
            sqlite3_stmt* row = statements.section_identifiers.get();
            section_identifiers& section = ids->sections.emplace_back();
            section.name = column_bytes(row, 1);
            section.offset = column_number(row, 2);
            section.length = column_number(row, 3);
            section.entropy = sqlite3_column_double(row, 4);
            section.ssdeep = column_text(row, 5);
            section.tlsh = column_text(row, 6);
            return true;
          },
          problem);
  if (!read) return false;
  // The file's own identifiers go first because the members' are kept inside them: the second loop
  // can add members only once `report->identifiers` exists.
  for (auto& [member, ids] : units) {
    if (member == 0) {
      report->identifiers = std::move(ids);
    }
  }
  if (!report->identifiers) {
    // No rows at all is no error: the report simply carries no identifiers.
    if (units.empty()) return true;
    *problem = "file " + std::to_string(id) + " has identifiers for its members but not its own";
    return false;
  }
  for (auto& [member, ids] : units) {
    // Rows number members from 1 and the report from 0, so row 3 becomes member 2. Unit 0 was
    // moved from above and is passed over.
    if (member != 0) report->identifiers->members.push_back({member - 1, std::move(ids)});
  }
  return true;
}

// A file's report as its rows give it back. Names are kept in `names`, which the sections view.
bool read_report(export_statements& statements, std::int64_t id, file_report* report,
                 std::vector<std::string>* diagnostics, std::deque<std::string>* names,
                 std::string* problem, sqlite3* db) {
  *report = file_report{};
  sqlite3_stmt* file = statements.file.get();
  sqlite3_bind_int64(file, 1, id);
  // The id came from the `files` table, so a missing row is treated as a failure, just as an
  // SQLite error is.
  if (sqlite3_step(file) != SQLITE_ROW) {
    *problem = sqlite3_errmsg(db);
    sqlite3_reset(file);
    return false;
  }
  report->size = column_number(file, 0);
  column_digest(file, 1, &report->md5);
  // Whether this column is NULL also decides, at the end, whether the report keeps any SHA-256 for
  // its ranges.
  report->has_sha256 = sqlite3_column_type(file, 2) != SQLITE_NULL;
  if (report->has_sha256) column_digest(file, 2, &report->sha256);
  const std::string format = column_bytes(file, 3);
  section_table& table = report->sections;
  // One stored word is spread over several fields: "core" sets both `recognised` and `core`,
  // "object" only the first, and the two archive names set `archive.found` below. Any other word
  // leaves all three at their defaults.
  table.recognised = format == "object" || format == "core";
  table.core = format == "core";
  table.target = column_bytes(file, 4);
  table.architecture = column_bytes(file, 5);
  table.stop = column_bytes(file, 6);
  archive_listing& archive = table.archive;
  if (format == "archive") archive.found = archive_listing::state::walked;
  if (format == "thin archive") archive.found = archive_listing::state::thin;
  archive.kind = column_bytes(file, 7);
  archive.top_level_members = column_number(file, 8);
  archive.stop = column_bytes(file, 9);
  *diagnostics = split_lines(column_bytes(file, 10));
  sqlite3_reset(file);

  sqlite3_stmt* versions = statements.versions.get();
  sqlite3_bind_int64(versions, 1, id);
  int code;
  while ((code = sqlite3_step(versions)) == SQLITE_ROW) {
    version_record& version = report->versions.emplace_back();
    version.position = column_number(versions, 0);
    version.major = static_cast<std::uint16_t>(column_number(versions, 1));
    version.minor = static_cast<std::uint16_t>(column_number(versions, 2));
    version.build = static_cast<std::uint16_t>(column_number(versions, 3));
    version.revision = static_cast<std::uint16_t>(column_number(versions, 4));
  }
  sqlite3_reset(versions);
  if (code != SQLITE_DONE) {
    *problem = sqlite3_errmsg(db);
    return false;
  }
  // The digests in the report's order: the file's sections', every member's, then each
  // member's sections'.
  std::vector<md5_digest> member_md5;
  std::vector<sha256_digest> member_sha256;
  // Members are read before sections, because each section row is placed in its member's entry by
  // number.
  sqlite3_stmt* members = statements.members.get();
  sqlite3_bind_int64(members, 1, id);
  while ((code = sqlite3_step(members)) == SQLITE_ROW) {
    member_entry& member = archive.members.emplace_back();
    member.path = column_bytes(members, 0);
    member.start = column_number(members, 1);
    member.length = column_number(members, 2);
    // A digest is added for every row, whatever the column holds, so that both lists keep one per
    // member and stay in step with `archive.members`.
    column_digest(members, 3, &member_md5.emplace_back());
    column_digest(members, 4, &member_sha256.emplace_back());
    member.kind = kind_named(column_bytes(members, 5));
    member.target = column_bytes(members, 6);
    member.architecture = column_bytes(members, 7);
    member.name = column_bytes(members, 8);
  }
  sqlite3_reset(members);
  if (code != SQLITE_DONE) {
    *problem = sqlite3_errmsg(db);
    return false;
  }
  // The digests of members' sections wait here because those of all the members come before them
  // in the report; the file's own sections come first and go straight into it.
  std::vector<md5_digest> member_sections_md5;
  std::vector<sha256_digest> member_sections_sha256;
  sqlite3_stmt* sections = statements.sections.get();
  sqlite3_bind_int64(sections, 1, id);
  while ((code = sqlite3_step(sections)) == SQLITE_ROW) {
    const std::uint64_t member = column_number(sections, 0);
    // 0 is the file itself and 1 to the number of members are its members; a larger number would
    // index past the end of `archive.members`.
    if (member > archive.members.size()) {
      *problem = "a section names member " + std::to_string(member) + " of file " +
                 std::to_string(id) + ", which the index does not hold";
      sqlite3_reset(sections);
      return false;
    }
    std::vector<section_entry>& list =
        member == 0 ? table.sections : archive.members[member - 1].sections;
    section_entry& entry = list.emplace_back();
    entry.index = static_cast<unsigned>(column_number(sections, 1));
    // `entry.name` views the string held in `names`. A deque leaves its elements where they are
    // when it grows at the end; a vector would move them and leave the earlier views dangling.
    entry.name = names->emplace_back(column_bytes(sections, 2));
    // A NULL start marks a section without a place in the file; its start then reads as 0.
    entry.in_file = sqlite3_column_type(sections, 3) != SQLITE_NULL;
    entry.start = column_number(sections, 3);
    entry.length = column_number(sections, 4);
    // Made anew for each row, so that a NULL column gives zeros and not the digest of the row
    // before.
    md5_digest md5{};
    sha256_digest sha256{};
    column_digest(sections, 5, &md5);
    column_digest(sections, 6, &sha256);
    (member == 0 ? report->range_md5 : member_sections_md5).push_back(md5);
    (member == 0 ? report->range_sha256 : member_sections_sha256).push_back(sha256);
  }
  sqlite3_reset(sections);
  if (code != SQLITE_DONE) {
    *problem = sqlite3_errmsg(db);
    return false;
  }
  // For an archive with no sections of its own and two members of 1 and 3 sections, the list has 6
  // digests: 0 and 1 are the members', 2 is the first member's section, 3 to 5 are the second's.
  // The SHA-256 list below must follow the same order.
  report->range_md5.insert(report->range_md5.end(), member_md5.begin(), member_md5.end());
  report->range_md5.insert(report->range_md5.end(), member_sections_md5.begin(),
                           member_sections_md5.end());
  report->range_sha256.insert(report->range_sha256.end(), member_sha256.begin(),
                              member_sha256.end());
  report->range_sha256.insert(report->range_sha256.end(), member_sections_sha256.begin(),
                              member_sections_sha256.end());
  // The loops above add a SHA-256 for every row even where the file has none, so these fillers are
  // thrown away.
  if (!report->has_sha256) report->range_sha256.clear();
  return read_identifiers(statements, db, id, archive.members.size(), report, problem);
}

}  // namespace

// Steps through one sorted query over all four tables and, for each path, fetches the details with
// the statement for its kind. A record is complete in `line` before `write` sees it, so a row that
// fails leaves no partial record behind.
bool export_records(sqlite3* db, const std::function<bool(std::string_view)>& write,
                    export_counts* counts, std::string* problem) {
  *counts = export_counts{};
  export_statements statements;
  // The readers take columns by position, so a column added or moved in a SELECT here must be
  // followed there. In the first query the second column tells the table a path came from (0
  // files, 1 errors, 2 links, 3 specials), and only files carry an id.
  const struct {
    statement_handle* statement;
    const char* sql;
  } prepared[] = {
      {&statements.paths,
       "SELECT path, 0, id FROM files UNION ALL SELECT path, 1, 0 FROM errors "
       "UNION ALL SELECT path, 2, 0 FROM links UNION ALL SELECT path, 3, 0 FROM specials "
       "ORDER BY 1"},
      {&statements.file,
       "SELECT size, md5, sha256, format, target, arch, listing_stopped, archive_kind, "
       "members_at_top, walk_stopped, diagnostics FROM files WHERE id = ?1"},
      {&statements.versions,
       "SELECT position, major, minor, build, revision FROM versions WHERE file_id = ?1 "
       "ORDER BY number"},
      {&statements.members,
       "SELECT path, start, length, md5, sha256, kind, target, arch, name FROM members "
       "WHERE file_id = ?1 ORDER BY member"},
      {&statements.sections,
       "SELECT member, idx, name, start, length, md5, sha256 FROM sections WHERE file_id = ?1 "
       "ORDER BY member, number"},
      {&statements.identifiers,
       "SELECT member, kinds, pe, imphash, rich, authentihash, entropy, ssdeep, tlsh, "
       "rich_checksum, rich_checksum_valid, signature, stored_algorithm, stored_digest "
       "FROM identifiers WHERE file_id = ?1 ORDER BY member"},
      {&statements.rich_entries,
       "SELECT member, product, build, count FROM rich_entries WHERE file_id = ?1 "
       "ORDER BY member, number"},
      {&statements.section_identifiers,
       "SELECT member, name, start, length, entropy, ssdeep, tlsh FROM section_identifiers "
       "WHERE file_id = ?1 ORDER BY member, number"},
      {&statements.error, "SELECT error, message, diagnostics FROM errors WHERE path = ?1"},
      {&statements.link, "SELECT target FROM links WHERE path = ?1"},
      {&statements.special, "SELECT kind FROM specials WHERE path = ?1"},
  };
  for (const auto& [statement, sql] : prepared) {
    *statement = prepare(db, sql, problem);
    if (!*statement) return false;
  }
  // These three are used again for every path: `line` is cleared in the loop, and read_report
  // replaces the other two.
  std::string line;
  file_report report;
  std::vector<std::string> diagnostics;
  std::uint64_t seq = 0;
  sqlite3_stmt* paths = statements.paths.get();
  int code;
  while ((code = sqlite3_step(paths)) == SQLITE_ROW) {
    // Each record gets the time of a query: an export of a large index takes as long as it
    // needs.
    start_query_clock();
    const std::string path = column_bytes(paths, 0);
    const int kind = sqlite3_column_int(paths, 1);
    line.clear();
    if (kind == 0) {
      // Must outlive append_file_record, which reads section names through views into it. After
      // this block the views in `report` dangle, until read_report replaces the report for the
      // next file.
      std::deque<std::string> names;
      if (!read_report(statements, sqlite3_column_int64(paths, 2), &report, &diagnostics, &names,
                       problem, db)) {
        return false;
      }
      append_file_record(&line, seq, path, report, diagnostics);
      ++counts->files;
    } else {
      sqlite3_stmt* other = kind == 1   ? statements.error.get()
                            : kind == 2 ? statements.link.get()
                                        : statements.special.get();
      // Bound as a blob because SQLite never finds a text equal to a blob, even with the same
      // bytes. A null pointer would bind NULL, which equals nothing, hence the "" for an empty
      // path. SQLITE_STATIC makes no copy: `path` lives until the statement is reset, and the next
      // use binds its own path before stepping.
      sqlite3_bind_blob(other, 1, path.empty() ? "" : path.data(), static_cast<int>(path.size()),
                        SQLITE_STATIC);
      if (sqlite3_step(other) != SQLITE_ROW) {
        *problem = sqlite3_errmsg(db);
        sqlite3_reset(other);
        return false;
      }
      if (kind == 1) {
        append_error_record(&line, seq, path, error_named(column_bytes(other, 0)),
                            column_bytes(other, 1), split_lines(column_bytes(other, 2)));
        ++counts->errors;
      } else if (kind == 2) {
        append_link_record(&line, seq, path, column_bytes(other, 0));
        ++counts->links;
      } else {
        append_special_record(&line, seq, path, column_bytes(other, 0));
        ++counts->special;
      }
      // Comes after the record is made, since the columns can be read only while the statement
      // stands on its row.
      sqlite3_reset(other);
    }
    ++seq;
    // A stop asked for by `write` is no failure: the result is true and no summary follows. A
    // caller that must know about it has to note it in `write` itself.
    if (!write(line)) return true;
  }
  if (code != SQLITE_DONE) {
    *problem = sqlite3_errmsg(db);
    return false;
  }
  run_counts run;
  // `seq` has gone up once for each record, as has exactly one of the four counts, so it equals
  // their sum. The summary is not counted.
  run.records = seq;
  run.files = counts->files;
  run.errors = counts->errors;
  run.links = counts->links;
  run.special = counts->special;
  line.clear();
  append_summary_record(&line, run, 0);
  // Nothing follows the summary, so the answer is not needed here; `write` can still note a
  // failure for its caller.
  write(line);
  return true;
}
