// SPDX-License-Identifier: GPL-3.0-or-later
// The page's reading of the index: match_file and similar_units of index/queries.h rank a file's
// matches and the units like it, and read-only SELECTs of this file's own answer what no query
// does yet (counts, lists of files, a file's rows and identifiers, the holder counts that colour
// a map) or not a page at a time (the holders of a digest or of an identifier, which find_digest
// and find_identifier read all at once).
#include "index/serve_views.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace {

std::string column_bytes(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  if (bytes == nullptr) return {};
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

std::uint64_t column_number(sqlite3_stmt* statement, int column) {
  return static_cast<std::uint64_t>(sqlite3_column_int64(statement, column));
}

void bind_bytes(sqlite3_stmt* statement, int place, std::string_view bytes) {
  sqlite3_bind_blob(statement, place, bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
}

// Steps `statement` to its end, handing each row to `take`. False, with `*problem`, when SQLite
// fails (an interrupt from the progress handler among its failures).
template <typename Take>
bool each_row(sqlite3* db, sqlite3_stmt* statement, std::string* problem, Take take) {
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) take(statement);
  if (code == SQLITE_DONE) return true;
  *problem = sqlite3_errmsg(db);
  return false;
}

// The one number that `sql` gives.
bool count_of(sqlite3* db, std::string_view sql, std::uint64_t* count, std::string* problem) {
  statement_handle statement = prepare(db, sql, problem);
  if (!statement) return false;
  *count = 0;
  return each_row(db, statement.get(), problem,
                  [&](sqlite3_stmt* row) { *count = column_number(row, 0); });
}

// The first path past every path that begins with `prefix`, or "" when there is none (a prefix
// of 0xff bytes alone, or no prefix).
std::string past_prefix(std::string_view prefix) {
  std::string past(prefix);
  while (!past.empty() && static_cast<unsigned char>(past.back()) == 0xff) past.pop_back();
  if (!past.empty()) past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
  return past;
}

// How many bytes of a section's range its file (or member), ending at `end`, holds: what its
// digest covers.
std::uint64_t held_bytes(std::uint64_t start, std::uint64_t length, std::uint64_t end) {
  if (start >= end) return 0;
  return std::min(length, end - start);
}

// The files with a section of `md5` (of at least one byte), counted up to holder_count_cap. The
// partial index on sections' MD5 answers it (its condition is repeated so that SQLite uses it):
// its keys go on with the file's id, so each next file is one seek past the last, however many
// sections each file has of the digest (an import library's members share theirs by thousands).
bool count_holders(sqlite3* db, sqlite3_stmt* statement, std::string_view md5, std::uint64_t* count,
                   std::string* problem) {
  *count = 0;
  std::int64_t last = -1;
  bool more = true;
  while (more && *count < holder_count_cap) {
    sqlite3_reset(statement);
    bind_bytes(statement, 1, md5);
    sqlite3_bind_int64(statement, 2, last);
    more = false;
    if (!each_row(db, statement, problem, [&](sqlite3_stmt* row) {
          last = sqlite3_column_int64(row, 0);
          more = true;
        })) {
      return false;
    }
    if (more) ++*count;
  }
  return true;
}

constexpr std::string_view holders_sql =
    "SELECT file_id FROM sections WHERE md5 = ?1 AND length > 0 AND md5 IS NOT NULL AND "
    "file_id > ?2 ORDER BY file_id LIMIT 1";

// The sections of file `id`'s unit `member` (0: its own), at most section_cap, each with its
// holder count; `end` is where the unit ends in the file.
bool read_sections(sqlite3* db, std::int64_t id, std::uint64_t member, std::uint64_t end,
                   unit_view* view, std::string* problem) {
  // Each section's entropy by its place: through the index by place (which SQLite, with no
  // statistics, would pass over for the primary key's order, reading every section of the unit
  // for each section shown).
  statement_handle statement =
      prepare(db,
              "SELECT s.number, s.idx, s.name, s.start, s.length, s.md5, coalesce((SELECT i.entropy "
              "FROM section_identifiers AS i INDEXED BY section_identifiers_by_start WHERE "
              "i.file_id = s.file_id AND i.member = s.member AND i.start = s.start AND i.name = "
              "s.name ORDER BY i.number LIMIT 1), (SELECT i.entropy FROM section_identifiers AS i "
              "INDEXED BY section_identifiers_by_start WHERE i.file_id = s.file_id AND i.member = "
              "s.member AND i.start = s.start ORDER BY i.number LIMIT 1)) FROM sections AS s "
              "WHERE s.file_id = ?1 AND s.member = ?2 ORDER BY s.number LIMIT ?3",
              problem);
  statement_handle holders = prepare(db, holders_sql, problem);
  if (!statement || !holders) return false;
  sqlite3_bind_int64(statement.get(), 1, id);
  sqlite3_bind_int64(statement.get(), 2, static_cast<sqlite3_int64>(member));
  sqlite3_bind_int64(statement.get(), 3, static_cast<sqlite3_int64>(section_cap));
  const bool read = each_row(db, statement.get(), problem, [&](sqlite3_stmt* row) {
    section_line section;
    section.number = column_number(row, 0);
    section.index = column_number(row, 1);
    section.name = column_bytes(row, 2);
    section.in_file = sqlite3_column_type(row, 3) != SQLITE_NULL;
    section.start = column_number(row, 3);
    section.length = column_number(row, 4);
    section.md5 = column_bytes(row, 5);
    section.has_entropy = sqlite3_column_type(row, 6) == SQLITE_FLOAT;
    section.entropy = sqlite3_column_double(row, 6);
    view->sections.push_back(std::move(section));
  });
  if (!read) return false;
  std::map<std::string, std::uint64_t> counted;
  for (section_line& section : view->sections) {
    if (section.md5.size() != 16 || section.length == 0 ||
        held_bytes(section.start, section.length, end) == 0) {
      continue;
    }
    const auto [found, added] = counted.try_emplace(section.md5, 0);
    if (added && !count_holders(db, holders.get(), section.md5, &found->second, problem)) {
      return false;
    }
    section.holders = found->second;
  }
  return true;
}

// The identifiers' row of file `id`'s unit `member`, where add --identifiers made one.
bool read_identifiers(sqlite3* db, std::int64_t id, std::uint64_t member, unit_view* view,
                      std::string* problem) {
  statement_handle statement = prepare(
      db,
      "SELECT pe, imphash, rich, authentihash, entropy, ssdeep, tlsh FROM identifiers WHERE "
      "file_id = ?1 AND member = ?2",
      problem);
  if (!statement) return false;
  sqlite3_bind_int64(statement.get(), 1, id);
  sqlite3_bind_int64(statement.get(), 2, static_cast<sqlite3_int64>(member));
  return each_row(db, statement.get(), problem, [&](sqlite3_stmt* row) {
    view->has_identifiers = true;
    unit_identifiers& ids = view->identifiers;
    ids.pe = sqlite3_column_int64(row, 0) != 0;
    ids.imphash = column_bytes(row, 1);
    ids.rich = column_bytes(row, 2);
    ids.authentihash = column_bytes(row, 3);
    ids.has_entropy = sqlite3_column_type(row, 4) != SQLITE_NULL;
    ids.entropy = sqlite3_column_double(row, 4);
    ids.ssdeep = column_bytes(row, 5);
    ids.tlsh = column_bytes(row, 6);
  });
}

member_line take_member(sqlite3_stmt* row) {
  member_line member;
  member.member = column_number(row, 0);
  member.path = column_bytes(row, 1);
  member.name = column_bytes(row, 2);
  member.start = column_number(row, 3);
  member.length = column_number(row, 4);
  member.md5 = column_bytes(row, 5);
  member.kind = column_bytes(row, 6);
  return member;
}

constexpr std::string_view member_columns =
    "SELECT member, path, name, start, length, md5, kind FROM members WHERE file_id = ?1 ";

// The file id of each path in `paths`, in their order (0 for one that is gone).
bool ids_of(sqlite3* db, const std::vector<const std::string*>& paths,
            std::vector<std::int64_t>* ids, std::string* problem) {
  statement_handle statement = prepare(db, "SELECT id FROM files WHERE path = ?1", problem);
  if (!statement) return false;
  for (const std::string* path : paths) {
    sqlite3_reset(statement.get());
    bind_bytes(statement.get(), 1, *path);
    std::int64_t id = 0;
    if (!each_row(db, statement.get(), problem,
                  [&](sqlite3_stmt* row) { id = sqlite3_column_int64(row, 0); })) {
      return false;
    }
    ids->push_back(id);
  }
  return true;
}

// The part of `all` that `span` covers.
std::pair<std::size_t, std::size_t> span_of(std::size_t size, const page_span& span) {
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(span.offset, size));
  const std::size_t last =
      static_cast<std::size_t>(std::min<std::uint64_t>(first + span.limit, size));
  return {first, last};
}

}  // namespace

bool read_counts(sqlite3* db, index_counts* counts, std::string* problem) {
  const std::pair<const char*, std::uint64_t*> tables[] = {
      {"SELECT count(*) FROM files", &counts->files},
      {"SELECT count(*) FROM members", &counts->members},
      {"SELECT count(*) FROM sections", &counts->sections},
      {"SELECT count(*) FROM errors", &counts->errors},
      {"SELECT count(*) FROM links", &counts->links},
      {"SELECT count(*) FROM specials", &counts->specials},
  };
  for (const auto& [sql, count] : tables) {
    if (!count_of(db, sql, count, problem)) return false;
  }
  return true;
}

bool read_files(sqlite3* db, std::string_view prefix, const page_span& span,
                std::vector<file_line>* files, std::uint64_t* total, std::string* problem) {
  // A range of paths from the prefix to the first path past it, which the unique index on
  // path answers; BLOBs compare as memcmp does, so every byte counts as it is.
  const std::string past = past_prefix(prefix);
  const std::string where =
      std::string(" WHERE path >= ?1") + (past.empty() ? "" : " AND path < ?2");
  statement_handle statement = prepare(
      db,
      "SELECT id, path, size, md5, format, (SELECT count(*) FROM members AS m WHERE m.file_id = "
      "files.id) FROM files" +
          where + " ORDER BY path LIMIT ?3 OFFSET ?4",
      problem);
  statement_handle counted = prepare(db, "SELECT count(*) FROM files" + where, problem);
  if (!statement || !counted) return false;
  for (sqlite3_stmt* s : {statement.get(), counted.get()}) {
    bind_bytes(s, 1, prefix);
    if (!past.empty()) bind_bytes(s, 2, past);
  }
  sqlite3_bind_int64(statement.get(), 3, static_cast<sqlite3_int64>(span.limit));
  sqlite3_bind_int64(statement.get(), 4, static_cast<sqlite3_int64>(span.offset));
  const bool read = each_row(db, statement.get(), problem, [&](sqlite3_stmt* row) {
    file_line file;
    file.id = sqlite3_column_int64(row, 0);
    file.path = column_bytes(row, 1);
    file.size = column_number(row, 2);
    file.md5 = column_bytes(row, 3);
    file.format = column_bytes(row, 4);
    file.members = column_number(row, 5);
    files->push_back(std::move(file));
  });
  *total = 0;
  return read && each_row(db, counted.get(), problem,
                          [&](sqlite3_stmt* row) { *total = column_number(row, 0); });
}

view_status read_unit(sqlite3* db, std::int64_t id, std::uint64_t member, const page_span& span,
                      unit_view* view, std::string* problem) {
  statement_handle file = prepare(
      db,
      "SELECT path, size, md5, sha256, format, target, arch, archive_kind FROM files WHERE id = ?1",
      problem);
  if (!file) return view_status::failed;
  sqlite3_bind_int64(file.get(), 1, id);
  bool found = false;
  if (!each_row(db, file.get(), problem, [&](sqlite3_stmt* row) {
        found = true;
        view->id = id;
        view->path = column_bytes(row, 0);
        view->size = column_number(row, 1);
        view->md5 = column_bytes(row, 2);
        view->sha256 = column_bytes(row, 3);
        view->format = column_bytes(row, 4);
        view->target = column_bytes(row, 5);
        view->arch = column_bytes(row, 6);
        view->archive_kind = column_bytes(row, 7);
      })) {
    return view_status::failed;
  }
  if (!found) return view_status::missing;
  std::uint64_t end = view->size;
  if (member != 0) {
    statement_handle one = prepare(db, std::string(member_columns) + "AND member = ?2", problem);
    if (!one) return view_status::failed;
    sqlite3_bind_int64(one.get(), 1, id);
    sqlite3_bind_int64(one.get(), 2, static_cast<sqlite3_int64>(member));
    found = false;
    if (!each_row(db, one.get(), problem, [&](sqlite3_stmt* row) {
          found = true;
          view->member = take_member(row);
        })) {
      return view_status::failed;
    }
    if (!found) return view_status::missing;
    view->is_member = true;
    end = view->member.start + view->member.length;
  } else {
    statement_handle versions = prepare(
        db,
        "SELECT position, major, minor, build, revision FROM versions WHERE file_id = ?1 ORDER BY "
        "number",
        problem);
    statement_handle members =
        prepare(db, std::string(member_columns) + "ORDER BY member LIMIT ?2 OFFSET ?3", problem);
    if (!versions || !members) return view_status::failed;
    sqlite3_bind_int64(versions.get(), 1, id);
    if (!each_row(db, versions.get(), problem, [&](sqlite3_stmt* row) {
          view->versions.push_back(
              version_record{static_cast<std::size_t>(column_number(row, 0)),
                             static_cast<std::uint16_t>(column_number(row, 1)),
                             static_cast<std::uint16_t>(column_number(row, 2)),
                             static_cast<std::uint16_t>(column_number(row, 3)),
                             static_cast<std::uint16_t>(column_number(row, 4))});
        })) {
      return view_status::failed;
    }
    sqlite3_bind_int64(members.get(), 1, id);
    sqlite3_bind_int64(members.get(), 2, static_cast<sqlite3_int64>(span.limit));
    sqlite3_bind_int64(members.get(), 3, static_cast<sqlite3_int64>(span.offset));
    if (!each_row(db, members.get(), problem,
                  [&](sqlite3_stmt* row) { view->members.push_back(take_member(row)); })) {
      return view_status::failed;
    }
    statement_handle counted =
        prepare(db, "SELECT count(*) FROM members WHERE file_id = ?1", problem);
    if (!counted) return view_status::failed;
    sqlite3_bind_int64(counted.get(), 1, id);
    if (!each_row(db, counted.get(), problem,
                  [&](sqlite3_stmt* row) { view->members_total = column_number(row, 0); })) {
      return view_status::failed;
    }
  }
  if (!read_identifiers(db, id, member, view, problem)) return view_status::failed;
  if (!read_sections(db, id, member, end, view, problem)) return view_status::failed;
  statement_handle counted =
      prepare(db, "SELECT count(*) FROM sections WHERE file_id = ?1 AND member = ?2", problem);
  if (!counted) return view_status::failed;
  sqlite3_bind_int64(counted.get(), 1, id);
  sqlite3_bind_int64(counted.get(), 2, static_cast<sqlite3_int64>(member));
  if (!each_row(db, counted.get(), problem,
                [&](sqlite3_stmt* row) { view->sections_total = column_number(row, 0); })) {
    return view_status::failed;
  }
  return view_status::found;
}

bool read_holders(sqlite3* db, std::string_view digest, const page_span& span,
                  std::vector<holder_line>* holders, std::uint64_t* total, std::string* problem) {
  // find_digest's rows and order (byte order of path, then member, the file or member itself
  // before its sections), but one page of them: SQLite's sorter keeps offset + limit rows, so a
  // digest that a third of a million sections hold costs no more memory than a rare one.
  const std::string column = digest.size() == 32 ? "sha256" : "md5";
  const std::string sections =
      "SELECT f.path AS path, s.member AS member, m.path AS member_path, m.name AS member_name, "
      "1 AS kind, s.number AS number, s.idx AS idx, s.name AS name, f.id AS id FROM sections AS s "
      "JOIN files AS f ON f.id = s.file_id LEFT JOIN members AS m ON m.file_id = s.file_id AND "
      "m.member = s.member WHERE s." +
      column + " = ?1 AND s.length ";
  // Sections of length 0 never count, as find says: the empty message's digest is held by the
  // empty files and members alone.
  const std::string holders_sql =
      "SELECT f.path AS path, 0 AS member, NULL AS member_path, NULL AS member_name, 0 AS kind, "
      "0 AS number, 0 AS idx, NULL AS name, f.id AS id FROM files AS f WHERE f." +
      column +
      " = ?1 UNION ALL SELECT f.path, m.member, m.path, m.name, 0, 0, 0, NULL, f.id FROM members "
      "AS m JOIN files AS f ON f.id = m.file_id WHERE m." +
      column + " = ?1 UNION ALL " + sections + "> 0 AND s." + column + " IS NOT NULL";
  statement_handle page = prepare(
      db,
      "SELECT * FROM (" + holders_sql + ") ORDER BY path, member, kind, number LIMIT ?2 OFFSET ?3",
      problem);
  statement_handle counted = prepare(db, "SELECT count(*) FROM (" + holders_sql + ")", problem);
  if (!page || !counted) return false;
  bind_bytes(page.get(), 1, digest);
  sqlite3_bind_int64(page.get(), 2, static_cast<sqlite3_int64>(span.limit));
  sqlite3_bind_int64(page.get(), 3, static_cast<sqlite3_int64>(span.offset));
  bind_bytes(counted.get(), 1, digest);
  const bool read = each_row(db, page.get(), problem, [&](sqlite3_stmt* row) {
    holder_line line;
    line.holder.path = column_bytes(row, 0);
    line.holder.member = column_number(row, 1);
    line.holder.member_path = column_bytes(row, 2);
    line.holder.member_name = column_bytes(row, 3);
    line.holder.is_section = column_number(row, 4) == 1;
    line.holder.section_number = column_number(row, 5);
    line.holder.section_index = column_number(row, 6);
    line.holder.section_name = column_bytes(row, 7);
    line.file = sqlite3_column_int64(row, 8);
    holders->push_back(std::move(line));
  });
  *total = 0;
  return read && each_row(db, counted.get(), problem,
                          [&](sqlite3_stmt* row) { *total = column_number(row, 0); });
}

bool count_shared_sections(sqlite3* db, std::int64_t id, std::uint64_t cap, std::uint64_t* count,
                           std::string* problem) {
  statement_handle digests = prepare(
      db, "SELECT DISTINCT md5 FROM sections WHERE file_id = ?1 AND length > 0 AND md5 IS NOT NULL",
      problem);
  statement_handle holders = prepare(
      db,
      "SELECT count(*) FROM (SELECT 1 FROM sections WHERE md5 = ?1 AND length > 0 AND md5 IS NOT "
      "NULL LIMIT ?2)",
      problem);
  if (!digests || !holders) return false;
  sqlite3_bind_int64(digests.get(), 1, id);
  *count = 0;
  bool counted = true;
  const bool read = each_row(db, digests.get(), problem, [&](sqlite3_stmt* row) {
    if (!counted || *count >= cap) return;
    sqlite3_reset(holders.get());
    bind_bytes(holders.get(), 1, column_bytes(row, 0));
    sqlite3_bind_int64(holders.get(), 2, static_cast<sqlite3_int64>(cap - *count));
    counted = each_row(db, holders.get(), problem,
                       [&](sqlite3_stmt* held) { *count += column_number(held, 0); });
  });
  return read && counted;
}

bool read_identified(sqlite3* db, std::string_view column, std::string_view hex,
                     const page_span& span, std::vector<holder_line>* holders, std::uint64_t* total,
                     std::string* problem) {
  // find_identifier's rows and order, a page of them; the column is one of three names, never
  // a caller's text.
  const identifier_kind_name* kind = nullptr;
  for (const identifier_kind_name& known : searched_identifiers) {
    if (column == known.column) kind = &known;
  }
  if (kind == nullptr) {
    *problem = "no identifier is named " + std::string(column);
    return false;
  }
  const std::string where = std::string(" WHERE i.") + kind->column + " = ?1";
  statement_handle page = prepare(
      db,
      "SELECT f.path, i.member, m.path, m.name, f.id FROM identifiers AS i JOIN files AS f ON "
      "f.id = i.file_id LEFT JOIN members AS m ON m.file_id = i.file_id AND m.member = "
      "i.member" +
          where + " ORDER BY f.path, i.member LIMIT ?2 OFFSET ?3",
      problem);
  statement_handle counted = prepare(
      db, "SELECT count(*) FROM identifiers AS i JOIN files AS f ON f.id = i.file_id" + where,
      problem);
  if (!page || !counted) return false;
  for (sqlite3_stmt* s : {page.get(), counted.get()}) {
    sqlite3_bind_text(s, 1, hex.data(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
  }
  sqlite3_bind_int64(page.get(), 2, static_cast<sqlite3_int64>(span.limit));
  sqlite3_bind_int64(page.get(), 3, static_cast<sqlite3_int64>(span.offset));
  const bool read = each_row(db, page.get(), problem, [&](sqlite3_stmt* row) {
    holder_line line;
    line.holder.path = column_bytes(row, 0);
    line.holder.member = column_number(row, 1);
    if (line.holder.member != 0) {
      line.holder.member_path = column_bytes(row, 2);
      line.holder.member_name = column_bytes(row, 3);
    }
    line.file = sqlite3_column_int64(row, 4);
    holders->push_back(std::move(line));
  });
  *total = 0;
  return read && each_row(db, counted.get(), problem,
                          [&](sqlite3_stmt* row) { *total = column_number(row, 0); });
}

view_status read_similar(sqlite3* db, std::int64_t id, std::uint64_t member, const page_span& span,
                         similar_page* page, std::string* problem) {
  // The unit as similar would have read it: its file's path, and its own TLSH and ssdeep, as
  // the worker computed them when add read the file.
  statement_handle unit = prepare(
      db,
      "SELECT f.path, m.path, m.name, (SELECT i.tlsh FROM identifiers AS i WHERE i.file_id = "
      "f.id AND i.member = ?2), (SELECT i.ssdeep FROM identifiers AS i WHERE i.file_id = f.id "
      "AND i.member = ?2) FROM files AS f LEFT JOIN members AS m ON m.file_id = f.id AND "
      "m.member = ?2 WHERE f.id = ?1 AND (?2 = 0 OR m.member IS NOT NULL)",
      problem);
  if (!unit) return view_status::failed;
  sqlite3_bind_int64(unit.get(), 1, id);
  sqlite3_bind_int64(unit.get(), 2, static_cast<sqlite3_int64>(member));
  bool found = false;
  if (!each_row(db, unit.get(), problem, [&](sqlite3_stmt* row) {
        found = true;
        page->asked.path = column_bytes(row, 0);
        page->member = member;
        page->member_path = column_bytes(row, 1);
        page->member_name = column_bytes(row, 2);
        page->asked.tlsh = column_bytes(row, 3);
        page->asked.ssdeep = column_bytes(row, 4);
      })) {
    return view_status::failed;
  }
  if (!found) return view_status::missing;
  // Its sections' digests, as similar takes them from the worker's reading of a file.
  statement_handle sections = prepare(
      db,
      "SELECT name, start, length, tlsh, ssdeep FROM section_identifiers WHERE file_id = ?1 AND "
      "member = ?2 AND (tlsh IS NOT NULL OR ssdeep IS NOT NULL) ORDER BY number",
      problem);
  if (!sections) return view_status::failed;
  sqlite3_bind_int64(sections.get(), 1, id);
  sqlite3_bind_int64(sections.get(), 2, static_cast<sqlite3_int64>(member));
  if (!each_row(db, sections.get(), problem, [&](sqlite3_stmt* row) {
        page->asked.fuzzy_sections.push_back({column_bytes(row, 0), column_number(row, 1),
                                              column_number(row, 2), column_bytes(row, 3),
                                              column_bytes(row, 4)});
      })) {
    return view_status::failed;
  }
  std::vector<similar_holder> all;
  if (!similar_units(db, page->asked, page->settings, &all, &page->candidates, problem)) {
    return view_status::failed;
  }
  page->total = all.size();
  const auto [first, last] = span_of(all.size(), span);
  std::vector<const std::string*> paths;
  for (std::size_t i = first; i < last; ++i) paths.push_back(&all[i].path);
  if (!ids_of(db, paths, &page->ids, problem)) return view_status::failed;
  for (std::size_t i = first; i < last; ++i) page->holders.push_back(std::move(all[i]));
  return view_status::found;
}

view_status read_matches(sqlite3* db, std::int64_t id, const page_span& span, match_page* page,
                         std::string* problem) {
  // The file as match would have read it: its identity, MD5, and every section of its own and
  // of its members, in order, with the bytes that each digest covers.
  asked_file* asked = &page->asked;
  statement_handle file = prepare(
      db, "SELECT path, device, inode, size, mtime_ns, ctime_ns, md5 FROM files WHERE id = ?1",
      problem);
  statement_handle sections = prepare(
      db,
      "SELECT s.member, m.path, m.name, s.number, s.idx, s.name, s.start, s.length, s.md5, "
      "m.start, m.length FROM sections AS s LEFT JOIN members AS m ON m.file_id = s.file_id AND "
      "m.member = s.member WHERE s.file_id = ?1 ORDER BY s.member, s.number",
      problem);
  if (!file || !sections) return view_status::failed;
  sqlite3_bind_int64(file.get(), 1, id);
  bool found = false;
  if (!each_row(db, file.get(), problem, [&](sqlite3_stmt* row) {
        found = true;
        asked->path = column_bytes(row, 0);
        asked->identity = {column_number(row, 1), column_number(row, 2), column_number(row, 3),
                           sqlite3_column_int64(row, 4), sqlite3_column_int64(row, 5)};
        const std::string md5 = column_bytes(row, 6);
        std::copy_n(md5.begin(), std::min<std::size_t>(md5.size(), 16), asked->md5.bytes);
      })) {
    return view_status::failed;
  }
  if (!found) return view_status::missing;
  sqlite3_bind_int64(sections.get(), 1, id);
  if (!each_row(db, sections.get(), problem, [&](sqlite3_stmt* row) {
        asked_section section;
        section.member = column_number(row, 0);
        section.member_path = column_bytes(row, 1);
        section.member_name = column_bytes(row, 2);
        section.number = column_number(row, 3);
        section.index = column_number(row, 4);
        section.name = column_bytes(row, 5);
        section.in_file = sqlite3_column_type(row, 6) != SQLITE_NULL &&
                          sqlite3_column_type(row, 8) != SQLITE_NULL;
        section.start = column_number(row, 6);
        section.length = column_number(row, 7);
        const std::string md5 = column_bytes(row, 8);
        std::copy_n(md5.begin(), std::min<std::size_t>(md5.size(), 16), section.md5.bytes);
        const std::uint64_t end = section.member == 0
                                      ? asked->identity.size
                                      : column_number(row, 9) + column_number(row, 10);
        section.bytes = section.in_file ? held_bytes(section.start, section.length, end) : 0;
        asked->sections.push_back(std::move(section));
      })) {
    return view_status::failed;
  }
  // match's answer, ranked as match ranks its holders; the page keeps its own holders alone.
  match_answer& answer = page->answer;
  if (!match_file(db, *asked, match_settings{}, &answer, problem)) return view_status::failed;
  page->total = answer.holders.size();
  const auto [first, last] = span_of(answer.holders.size(), span);
  std::vector<holder_file> kept(std::make_move_iterator(answer.holders.begin() + first),
                                std::make_move_iterator(answer.holders.begin() + last));
  answer.holders = std::move(kept);
  std::vector<const std::string*> paths;
  for (holder_file& holder : answer.holders) {
    page->units_total.push_back(holder.units.size());
    if (holder.units.size() > match_unit_cap) holder.units.resize(match_unit_cap);
    paths.push_back(&holder.path);
  }
  if (!ids_of(db, paths, &page->ids, problem)) return view_status::failed;
  return view_status::found;
}
