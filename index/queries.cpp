// SPDX-License-Identifier: GPL-3.0-or-later
// The queries over the index's digest indexes: one indexed lookup for each distinct digest of the
// file asked about, the rows grouped by file and member here.
#include "index/queries.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "identify/identifiers.h"
#include "report/sections.h"

namespace {

// Copies the column out, since the pointer SQLite gives lasts only until the statement is stepped
// or reset. The length comes from sqlite3_column_bytes, so a zero byte inside a path or digest
// does not cut it short. SQL NULL and a zero-length value both give a null pointer and become an
// empty string; callers that expect a digest tell them apart from one by checking the size.
std::string column_bytes(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  return std::string(bytes != nullptr ? bytes : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// SQLite's integers are signed, so the cast restores an unsigned value whose top bit was set: a
// stored -1 reads as 18446744073709551615. SQL NULL reads as 0.
std::uint64_t column_number(sqlite3_stmt* statement, int column) {
  return static_cast<std::uint64_t>(sqlite3_column_int64(statement, column));
}

bool same_digest(const md5_digest& a, const md5_digest& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// A view into `digest`, not a copy: whatever keeps it, as the map in distinct_digests does, must
// not outlive the digest or see it move.
std::string_view digest_bytes(const md5_digest& digest) {
  return {reinterpret_cast<const char*>(digest.bytes), sizeof digest.bytes};
}

// What the queries need of a file row, looked up once per file.
struct file_row {
  std::string path;
  // True by path or by identity, so the queries can leave out the file's own rows.
  bool asked = false;  // the asked file's own row
  md5_digest md5{};
};

// The index's files by id, each read when first needed.
struct file_rows {
  sqlite3* db;
  // Held by reference, so the asked file must outlive this cache.
  const asked_file& asked;
  statement_handle by_id;
  // Filled by row_of alone. An unordered_map keeps its elements in place when it grows, so the
  // pointers row_of gives stay good while later files are added.
  std::unordered_map<std::int64_t, file_row> known;
};

// Must succeed before the first row_of, which steps `by_id` without checking it.
bool ready_file_rows(file_rows* rows, std::string* problem) {
  rows->by_id = prepare(rows->db,
                        "SELECT path, device, inode, size, mtime_ns, ctime_ns, md5 FROM files "
                        "WHERE id = ?1",
                        problem);
  return static_cast<bool>(rows->by_id);
}

// The row of file `id`, or null, with `*problem`, when SQLite fails.
const file_row* row_of(file_rows* rows, std::int64_t id, std::string* problem) {
  // A file that holds many of the asked digests turns up once for each matching section row, so
  // all but its first lookup are answered from here without running SQL.
  const auto found = rows->known.find(id);
  if (found != rows->known.end()) return &found->second;
  sqlite3_stmt* statement = rows->by_id.get();
  sqlite3_bind_int64(statement, 1, id);
  const int code = sqlite3_step(statement);
  file_row row;
  if (code == SQLITE_ROW) {
    row.path = column_bytes(statement, 0);
    file_identity identity;
    identity.device = column_number(statement, 1);
    identity.inode = column_number(statement, 2);
    identity.size = column_number(statement, 3);
    identity.mtime_ns = sqlite3_column_int64(statement, 4);
    identity.ctime_ns = sqlite3_column_int64(statement, 5);
    // Either test is enough. The path finds the asked file's row even if the file has changed
    // since it was indexed; the identity finds it under another path, as with a second hard link
    // that has the same device, inode, size and times.
    row.asked = row.path == rows->asked.path || identity == rows->asked.identity;
    const std::string md5 = column_bytes(statement, 6);
    // A NULL or a value of another size leaves the digest zeroed instead of copying too few or too
    // many bytes.
    if (md5.size() == sizeof row.md5.bytes) std::memcpy(row.md5.bytes, md5.data(), md5.size());
  }
  // Reset before the outcome is judged, so that the statement is ready for the next id whether or
  // not a row came. The columns have been copied by now.
  sqlite3_reset(statement);
  if (code != SQLITE_ROW) {
    // A section row without its file breaks the schema's rule; it is reported, not skipped.
    *problem = code == SQLITE_DONE ? "a section names file " + std::to_string(id) +
                                         ", which the index does not hold"
                                   : sqlite3_errmsg(rows->db);
    return nullptr;
  }
  return &rows->known.emplace(id, std::move(row)).first->second;
}

// The distinct digests of the asked file's counting sections, in order of first appearance, with
// the sections that have each.
struct asked_digest {
  md5_digest md5{};
  std::uint64_t bytes = 0;
  // Places in asked.sections, ascending; not empty once distinct_digests has made the entry.
  std::vector<std::size_t> sections;
};

// Lets a query look a digest up once however many sections repeat it. With counting sections whose
// digests are A, B, A, the result is A with sections 0 and 2, then B with section 1. Sections that
// section_counts refuses are passed over, but the places still count them.
std::vector<asked_digest> distinct_digests(const asked_file& asked) {
  std::vector<asked_digest> digests;
  std::map<std::string_view, std::size_t> place;
  for (std::size_t i = 0; i < asked.sections.size(); ++i) {
    const asked_section& section = asked.sections[i];
    if (!section_counts(section)) continue;
    // The map's keys view the digests inside asked.sections, which does not change here. The value
    // offered is the place the new entry is about to take; where the digest is already known,
    // try_emplace keeps the old place and the section joins that entry.
    const auto [found, added] = place.try_emplace(digest_bytes(section.md5), digests.size());
    if (added) digests.push_back({section.md5, section.bytes, {}});
    digests[found->second].sections.push_back(i);
  }
  return digests;
}

// A member's names, as read_member gives them.
struct file_match {
  std::string member_path;
  std::string member_name;
};

// The member's path, name and MD5.
bool read_member(sqlite3_stmt* statement, std::int64_t file_id, std::uint64_t member,
                 file_match* match, md5_digest* md5) {
  // Looks up one row by file and member number. Member 0 stands for the file itself, so match_file
  // does not call this for it.
  sqlite3_bind_int64(statement, 1, file_id);
  sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(member));
  const int code = sqlite3_step(statement);
  if (code == SQLITE_ROW) {
    match->member_path = column_bytes(statement, 0);
    match->member_name = column_bytes(statement, 1);
    const std::string digest = column_bytes(statement, 2);
    if (digest.size() == sizeof md5->bytes) std::memcpy(md5->bytes, digest.data(), digest.size());
  }
  sqlite3_reset(statement);
  return code == SQLITE_ROW;
}

// Takes either case: 'a' and 'A' both give 10. `*value` is left alone when the character is no
// hexadecimal digit.
bool hex_value(char c, unsigned* value) {
  if (c >= '0' && c <= '9') {
    *value = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    *value = static_cast<unsigned>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    *value = static_cast<unsigned>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Flattens a report into the one list of sections that the queries index into: the file's own
// first, then those of each archive member in order. `asked` may be reused, since each field and
// list is set or cleared before it is filled.
void take_asked_file(std::string_view path, const file_identity& identity,
                     const file_report& report, asked_file* asked) {
  asked->path.assign(path);
  asked->identity = identity;
  asked->md5 = report.md5;
  asked->has_sha256 = report.has_sha256;
  asked->sections.clear();
  asked->tlsh = report.identifiers ? report.identifiers->tlsh : "";
  asked->ssdeep = report.identifiers ? report.identifiers->ssdeep : "";
  asked->fuzzy_sections.clear();
  if (report.identifiers) {
    for (const section_identifiers& own : report.identifiers->sections) {
      // A section with neither fuzzy digest could share no bucket with anything, so it is left
      // out. The places in fuzzy_sections therefore differ from those in asked.sections.
      if (own.tlsh.empty() && own.ssdeep.empty()) continue;
      asked->fuzzy_sections.push_back({own.name, own.offset, own.length, own.tlsh, own.ssdeep});
    }
  }
  const section_table& table = report.sections;
  // The ranges that the digests cover, in the report's order of digests: each section's, each
  // member's, then each member's sections'.
  const std::vector<image_range> ranges =
      section_digest_ranges(table, static_cast<std::size_t>(report.size), long_sections::digested);
  // The place in the flat list of digests, shared by all the calls of `add` below. It moves on for
  // each section, even one outside the file, because the list has an entry for that one too;
  // skipping it would give each later section its neighbour's digest.
  std::size_t next = 0;
  const auto add = [&](std::uint64_t member, const member_entry* owner,
                       const std::vector<section_entry>& sections) {
    for (std::size_t i = 0; i < sections.size(); ++i, ++next) {
      const section_entry& entry = sections[i];
      asked_section section;
      section.member = member;
      if (owner != nullptr) {
        section.member_path = owner->path;
        section.member_name = owner->name;
      }
      section.number = i;
      section.index = entry.index;
      section.name.assign(entry.name);
      section.start = entry.start;
      section.length = entry.length;
      // A section counts as in the file only if the report has a digest and a range for it. The
      // two bounds also keep a report with fewer digests than sections from being read past its
      // end.
      section.in_file = entry.in_file && next < report.range_md5.size() && next < ranges.size();
      if (section.in_file) {
        section.md5 = report.range_md5[next];
        if (report.has_sha256 && next < report.range_sha256.size()) {
          section.sha256 = report.range_sha256[next];
        }
        // The number of bytes the digest covers, taken from its range and not from entry.length.
        // match_file adds up these when it ranks holders.
        section.bytes = ranges[next].length;
      }
      asked->sections.push_back(std::move(section));
    }
  };
  add(0, nullptr, table.sections);
  // Without a walked archive there are no member entries to step over, and the file's own sections
  // are the whole list.
  if (table.archive.found != archive_listing::state::walked) return;
  // Steps over the digests of the members as wholes, which lie between the file's sections and the
  // members' sections. With 3 file sections and 2 members, places 0 to 2 are the sections, 3 and 4
  // the members, and the first member's sections start at 5.
  next += table.archive.members.size();
  for (std::size_t m = 0; m < table.archive.members.size(); ++m) {
    const member_entry& member = table.archive.members[m];
    // Members are numbered from 1, as 0 means the file itself.
    add(m + 1, &member, member.sections);
  }
}

// The same rule as `length > 0` in the queries' SQL. Empty sections all share one digest, so
// counting them would make unrelated files match.
bool section_counts(const asked_section& section) { return section.in_file && section.bytes > 0; }

// Works in three steps: gathers the holders of each distinct digest by file and member, ranks the
// files by score, then fills in names for those within the limit. On false the answer may be
// partly filled, and `problem` says why.
bool match_file(sqlite3* db, const asked_file& asked, const match_settings& settings,
                match_answer* answer, std::string* problem) {
  start_query_clock();
  *answer = match_answer{};
  file_rows rows{db, asked, nullptr, {}};
  if (!ready_file_rows(&rows, problem)) return false;
  const std::string column = settings.sha256 ? "sha256" : "md5";
  // Prepared once and run again for each digest. The column name is one of two fixed words, as a
  // name cannot be bound like a value. The order lists a unit's matching sections by their number.
  statement_handle holders = prepare(db,
                                     "SELECT file_id, member, idx, name FROM sections "
                                     "WHERE " +
                                         column +
                                         " = ?1 AND length > 0 "
                                         "ORDER BY file_id, member, number",
                                     problem);
  statement_handle member_row = prepare(
      db, "SELECT path, name, md5 FROM members WHERE file_id = ?1 AND member = ?2", problem);
  statement_handle counted = prepare(db, "SELECT files FROM digests WHERE md5 = ?1", problem);
  statement_handle indexed = prepare(db, "SELECT count(*) FROM files", problem);
  if (!holders || !member_row || !counted || !indexed) return false;
  if (sqlite3_step(indexed.get()) != SQLITE_ROW) {
    *problem = sqlite3_errmsg(db);
    return false;
  }
  answer->indexed_files = column_number(indexed.get(), 0);

  for (asked_digest& digest : distinct_digests(asked)) {
    match_digest& taken = answer->digests.emplace_back();
    taken.md5 = digest.md5;
    taken.bytes = digest.bytes;
    taken.sections = std::move(digest.sections);
    // The digests were told apart by MD5, so the sections of one entry stand for the same bytes
    // and the first one's SHA-256 serves for them all.
    if (settings.sha256) taken.sha256 = asked.sections[taken.sections.front()].sha256;
  }
  if (settings.one_section) {
    // Only the digests that a section of that name has; the others are not asked.
    std::erase_if(answer->digests, [&](match_digest& digest) {
      // Has to run before the lookups: they record a digest by its place in answer->digests, and
      // removing entries afterwards would shift those places. A digest shared by several asked
      // sections keeps just the ones with the wanted name.
      std::erase_if(digest.sections, [&](std::size_t place) {
        return asked.sections[place].name != settings.section_name;
      });
      return digest.sections.empty();
    });
  }

  // Each holder by file, with each of its units by member and the last digest it took.
  struct building_unit {
    holder_unit unit;
    // The greatest std::size_t, which no place in answer->digests reaches, so the first digest is
    // seen as new.
    std::size_t last_digest = static_cast<std::size_t>(-1);
  };
  struct building_file {
    std::map<std::uint64_t, building_unit> units;
    std::size_t last_digest = static_cast<std::size_t>(-1);
    // The bytes of the distinct digests shared, each counted once however many sections or members
    // of the file repeat it.
    std::uint64_t bytes = 0;
    double score = 0;
  };
  // Keyed by file id. A std::map keeps its nodes in place, which lets `ranked` below point into
  // it.
  std::map<std::int64_t, building_file> found;
  for (std::size_t d = 0; d < answer->digests.size(); ++d) {
    match_digest& digest = answer->digests[d];
    sqlite3_stmt* count = counted.get();
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying. That holds here because
    // answer->digests neither grows nor shrinks during the loop.
    sqlite3_bind_blob(count, 1, digest.md5.bytes, sizeof digest.md5.bytes, SQLITE_STATIC);
    int code = sqlite3_step(count);
    if (code == SQLITE_ROW) digest.files = column_number(count, 0);
    sqlite3_reset(count);
    // SQLITE_DONE is no failure: the digests table just has no count for this digest.
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
      *problem = sqlite3_errmsg(db);
      return false;
    }
    digest.common = digest.files > settings.common;
    // The rarer a digest, the more its bytes weigh. With 1000 files indexed, a digest in 1 file
    // weighs ln(1001), about 6.9, and one in 500 files ln(3), about 1.1. The max keeps a digest
    // with no count from dividing by zero.
    digest.weight = std::log1p(static_cast<double>(answer->indexed_files) /
                               static_cast<double>(std::max<std::uint64_t>(digest.files, 1)));
    if (digest.common) continue;  // its holders are not looked for: they would be most of them
    sqlite3_stmt* statement = holders.get();
    if (settings.sha256) {
      sqlite3_bind_blob(statement, 1, digest.sha256.bytes, sizeof digest.sha256.bytes,
                        SQLITE_STATIC);
    } else {
      sqlite3_bind_blob(statement, 1, digest.md5.bytes, sizeof digest.md5.bytes, SQLITE_STATIC);
    }
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      const std::int64_t file_id = sqlite3_column_int64(statement, 0);
      const file_row* file = row_of(&rows, file_id, problem);
      if (file == nullptr) {
        sqlite3_reset(statement);
        return false;
      }
      // Drops every row of the asked file, its members' sections included, so a file does not
      // match itself.
      if (file->asked) continue;
      building_file& holder = found[file_id];
      // Adds a digest to the file's totals on its first row alone. If a 4096-byte section occurs
      // three times in a holder, the file gains 4096 bytes, not 12288.
      if (holder.last_digest != d) {
        holder.last_digest = d;
        holder.bytes += digest.bytes;
        holder.score += static_cast<double>(digest.bytes) * digest.weight;
      }
      // The same guard one level down: a digest found both in the file itself (member 0) and in
      // member 2 counts once in each unit, and still once for the file. The units' bytes may thus
      // add up to more than the file's.
      building_unit& unit = holder.units[column_number(statement, 1)];
      if (unit.last_digest != d) {
        unit.last_digest = d;
        unit.unit.shared.push_back({d, {}});
        unit.unit.bytes += digest.bytes;
      }
      // The last entry of `shared` is the one for `d`, because digests are taken in rising order
      // and the guard above has just added it if it was new.
      unit.unit.shared.back().found.push_back(
          {column_number(statement, 2), column_bytes(statement, 3)});
    }
    sqlite3_reset(statement);
    if (code != SQLITE_DONE) {
      *problem = sqlite3_errmsg(db);
      return false;
    }
  }

  // Ranked first, so that only the holders answered are given their names.
  std::vector<std::pair<std::int64_t, building_file*>> ranked;
  // From here on `found` must gain or lose no file, since `ranked` points at its values. Files
  // below min_bytes are dropped before they are counted, while the limit is applied after, so
  // answer->found can exceed the number of holders listed.
  for (auto& [id, holder] : found) {
    if (holder.bytes >= settings.min_bytes) ranked.emplace_back(id, &holder);
  }
  answer->found = ranked.size();
  for (const auto& [id, holder] : ranked) {
    (void)holder;
    // The sort and the loop after it read rows with `known.at`, which throws on an id that is not
    // there, so each ranked file has to be in the cache first.
    if (row_of(&rows, id, problem) == nullptr) return false;
  }
  // Highest score first, then most shared bytes, then path, so that equal holders come out in the
  // same order each time.
  std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (a.second->score != b.second->score) return a.second->score > b.second->score;
    if (a.second->bytes != b.second->bytes) return a.second->bytes > b.second->bytes;
    return rows.known.at(a.first).path < rows.known.at(b.first).path;
  });
  // A limit of 0 means no limit.
  if (settings.limit != 0 && ranked.size() > settings.limit) ranked.resize(settings.limit);
  for (const auto& [id, building] : ranked) {
    const file_row& file = rows.known.at(id);
    holder_file& holder = answer->holders.emplace_back();
    holder.path = file.path;
    holder.identical = same_digest(file.md5, asked.md5);
    holder.bytes = building->bytes;
    holder.score = building->score;
    // The map runs by member number, so the file's own unit, if it has one, comes before its
    // members'. The units are moved out, and `found` is not read for them again.
    for (auto& [member, unit] : building->units) {
      holder_unit& taken = holder.units.emplace_back(std::move(unit.unit));
      taken.member = member;
      // Member 0 is the file, so its unit is compared by the file's MD5; for any other member
      // read_member puts in the member's own.
      md5_digest md5 = file.md5;
      if (member != 0) {
        file_match names;
        if (!read_member(member_row.get(), id, member, &names, &md5)) {
          *problem = "a section names member " + std::to_string(member) + " of file " +
                     std::to_string(id) + ", which the index does not hold";
          return false;
        }
        taken.member_path = std::move(names.member_path);
        taken.member_name = std::move(names.member_name);
      }
      taken.identical = same_digest(md5, asked.md5);
      // Set for holders within the limit alone, so a digest held just by files that were cut is
      // not marked.
      for (const shared_digest& shared : taken.shared) answer->digests[shared.digest].shown = true;
    }
  }
  // Common digests are marked too, though no holders were gathered for them: they would otherwise
  // be missing from the answer without a word.
  for (match_digest& digest : answer->digests) digest.shown = digest.shown || digest.common;
  return true;
}

// A digest is unique if no row of another file has it, so sections repeated within the asked file,
// or shared among its own members, still count as unique. The comparison is by MD5.
bool unique_sections(sqlite3* db, const asked_file& asked, std::vector<std::size_t>* unique,
                     std::string* problem) {
  start_query_clock();
  unique->clear();
  file_rows rows{db, asked, nullptr, {}};
  if (!ready_file_rows(&rows, problem)) return false;
  statement_handle holders =
      prepare(db, "SELECT DISTINCT file_id FROM sections WHERE md5 = ?1 AND length > 0", problem);
  if (!holders) return false;
  for (const asked_digest& digest : distinct_digests(asked)) {
    sqlite3_stmt* statement = holders.get();
    sqlite3_bind_blob(statement, 1, digest.md5.bytes, sizeof digest.md5.bytes, SQLITE_STATIC);
    bool elsewhere = false;
    int code;
    // Stops at the first other file, as one is enough. `code` is set on the first pass, because
    // `elsewhere` starts false.
    while (!elsewhere && (code = sqlite3_step(statement)) == SQLITE_ROW) {
      const file_row* file = row_of(&rows, sqlite3_column_int64(statement, 0), problem);
      if (file == nullptr) {
        sqlite3_reset(statement);
        return false;
      }
      elsewhere = !file->asked;
    }
    sqlite3_reset(statement);
    // After an early stop the last code is SQLITE_ROW, which is no failure; only a loop that ran
    // out of rows has to have ended in SQLITE_DONE.
    if (!elsewhere && code != SQLITE_DONE) {
      *problem = sqlite3_errmsg(db);
      return false;
    }
    // All the asked sections with this digest are unique together.
    if (!elsewhere) unique->insert(unique->end(), digest.sections.begin(), digest.sections.end());
  }
  // Digests come in order of first appearance, not their sections: if sections 0 and 2 share a
  // digest, the places arrive as 0, 2, 1 and are put back as 0, 1, 2.
  std::sort(unique->begin(), unique->end());
  return true;
}

// Asks three times for the same bytes, as a whole file, as a member and as a section, and merges
// the rows into one sorted list. The size picks the column: 32 bytes means SHA-256, and any other
// size is looked up as MD5.
bool find_digest(sqlite3* db, std::string_view digest, std::vector<digest_holder>* holders,
                 std::string* problem) {
  start_query_clock();
  holders->clear();
  const std::string column = digest.size() == 32 ? "sha256" : "md5";
  const std::string files = "SELECT path FROM files WHERE " + column + " = ?1";
  const std::string members =
      "SELECT f.path, m.member, m.path, m.name FROM members AS m JOIN files AS f ON f.id = "
      "m.file_id WHERE m." +
      column + " = ?1";
  // The members are joined with LEFT JOIN because a section of the file itself has member 0 and no
  // row there; a plain join would lose it.
  const std::string sections =
      "SELECT f.path, s.member, m.path, m.name, s.number, s.idx, s.name FROM sections AS s "
      "JOIN files AS f ON f.id = s.file_id LEFT JOIN members AS m ON m.file_id = s.file_id AND "
      "m.member = s.member WHERE s." +
      column + " = ?1 AND s.length ";
  // Sections of length 0 never count, nor those outside the file, whose digest is the empty
  // message's: that digest finds files and members alone.
  const std::string counting = sections + "> 0";
  // The views are given their lengths because the MD5 holds a zero byte, at which a view made from
  // the pointer alone would end.
  const bool empty_message =
      digest == std::string_view("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e",
                                 16) ||
      digest == std::string_view(
                    "\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
                    "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55",
                    32);
  for (const std::string* sql : {&files, &members, &counting}) {
    // The loop tells its queries apart by the address of their strings, here and below, and that
    // also decides how many columns can be read.
    if (sql == &counting && empty_message) continue;
    statement_handle statement = prepare(db, *sql, problem);
    if (!statement) return false;
    sqlite3_stmt* rows = statement.get();
    sqlite3_bind_blob(rows, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_STATIC);
    int code;
    while ((code = sqlite3_step(rows)) == SQLITE_ROW) {
      digest_holder holder;
      holder.path = column_bytes(rows, 0);
      if (sql != &files) {
        holder.member = column_number(rows, 1);
        holder.member_path = column_bytes(rows, 2);
        holder.member_name = column_bytes(rows, 3);
      }
      if (sql == &counting) {
        holder.is_section = true;
        holder.section_number = column_number(rows, 4);
        holder.section_index = column_number(rows, 5);
        holder.section_name = column_bytes(rows, 6);
      }
      holders->push_back(std::move(holder));
    }
    if (code != SQLITE_DONE) {
      *problem = sqlite3_errmsg(db);
      return false;
    }
  }
  // Groups the three queries' rows by path. Within a file the whole comes first, then its own
  // sections, then member 1, then member 1's sections, and so on.
  std::stable_sort(holders->begin(), holders->end(),
                   [](const digest_holder& a, const digest_holder& b) {
                     if (a.path != b.path) return a.path < b.path;
                     if (a.member != b.member) return a.member < b.member;
                     if (a.is_section != b.is_section) return !a.is_section;
                     return a.section_number < b.section_number;
                   });
  return true;
}

bool find_identifier(sqlite3* db, std::string_view column, const std::string& hex,
                     std::vector<digest_holder>* holders, std::string* problem) {
  start_query_clock();
  holders->clear();
  // The name goes into the SQL text, since a column cannot be a bound parameter, so nothing but
  // these three words may pass.
  if (column != "imphash" && column != "rich" && column != "authentihash") {
    *problem = "no identifier is named " + std::string(column);
    return false;
  }
  // LEFT JOIN keeps the rows of files themselves, which have no member row. The order is left to
  // SQL, as a single query yields all the holders.
  const std::string sql =
      "SELECT f.path, i.member, m.path, m.name FROM identifiers AS i JOIN files AS f ON f.id = "
      "i.file_id LEFT JOIN members AS m ON m.file_id = i.file_id AND m.member = i.member WHERE i." +
      std::string(column) + " = ?1 ORDER BY f.path, i.member";
  statement_handle statement = prepare(db, sql, problem);
  if (!statement) return false;
  sqlite3_stmt* rows = statement.get();
  sqlite3_bind_text(rows, 1, hex.data(), static_cast<int>(hex.size()), SQLITE_STATIC);
  int code;
  while ((code = sqlite3_step(rows)) == SQLITE_ROW) {
    digest_holder holder;
    holder.path = column_bytes(rows, 0);
    holder.member = column_number(rows, 1);
    // For member 0 the joined columns are NULL and the names stay empty.
    if (holder.member != 0) {
      holder.member_path = column_bytes(rows, 2);
      holder.member_name = column_bytes(rows, 3);
    }
    holders->push_back(std::move(holder));
  }
  if (code != SQLITE_DONE) {
    *problem = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

namespace {

// The buckets of a TLSH digest and of an ssdeep digest, each handed to `look` with its
// statement: the band statement binds an integer, the gram statement text.
template <typename Look>
bool each_bucket(std::string_view tlsh, std::string_view ssdeep, sqlite3_stmt* band,
                 sqlite3_stmt* gram, Look look) {
  std::vector<std::int64_t> bands;
  tlsh_band_keys(tlsh, &bands);
  // `look` has to run the statement to its end and reset it before returning true: SQLite refuses
  // a new binding on a statement that is still being stepped.
  for (const std::int64_t key : bands) {
    sqlite3_bind_int64(band, 1, key);
    // A false from `look` ends the walk at once and is passed on as failure, so `look` must have
    // set the problem itself.
    if (!look(band)) return false;
  }
  std::vector<std::string> grams;
  ssdeep_gram_keys(ssdeep, &grams);
  for (const std::string& key : grams) {
    // Copied by SQLite, because `grams` is gone when this function returns while the statement,
    // and its binding, live on in the caller.
    sqlite3_bind_text(gram, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (!look(gram)) return false;
  }
  return true;
}

// Compares one pair of digests as similar does: false where they are neither near nor alike.
bool compare_fuzzy(std::string_view asked_tlsh, std::string_view asked_ssdeep, const char* tlsh,
                   const char* ssdeep, const similar_settings& settings, int* distance,
                   int* score) {
  *distance = tlsh != nullptr && !asked_tlsh.empty() ? tlsh_distance(asked_tlsh, tlsh) : -1;
  *score = ssdeep != nullptr && !asked_ssdeep.empty() ? ssdeep_score(asked_ssdeep, ssdeep) : -1;
  // Either measure is enough, and -1 means that one side lacks the digest. With max_distance 100
  // and min_score 50, distance 80 with score 0 passes by distance, while distance -1 with score 30
  // does not. A score of 0 never passes, even if min_score is 0.
  return (*distance >= 0 && *distance <= settings.max_distance) ||
         (*score > 0 && *score >= settings.min_score);
}

// Nearer: the smaller TLSH distance (none farthest), then the higher score.
bool nearer(int distance_a, int score_a, int distance_b, int score_b) {
  // Turns a missing distance into the greatest unsigned value, so it sorts last. Distance 120
  // without a score comes before no distance with score 90; at equal distances of 30, score 60
  // comes before score 10.
  const unsigned da = distance_a < 0 ? ~0u : static_cast<unsigned>(distance_a);
  const unsigned db = distance_b < 0 ? ~0u : static_cast<unsigned>(distance_b);
  if (da != db) return da < db;
  return score_a > score_b;
}

}  // namespace

// Finds candidates cheaply by shared buckets, then reads each one's digests and compares them in
// full. Whole units and sections are searched apart and meet in `found`, one holder for each file
// and member, which is then named, sorted and cut to the limit.
bool similar_units(sqlite3* db, const asked_file& asked, const similar_settings& settings,
                   std::vector<similar_holder>* holders, similar_counts* counts,
                   std::string* problem) {
  start_query_clock();
  holders->clear();
  *counts = similar_counts{};
  // Ends a failed step: it frees the statement, takes SQLite's message and gives false, so that
  // callers can return its result directly.
  const auto failed = [&](sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    *problem = sqlite3_errmsg(db);
    return false;
  };

  // The wholes: every unit that shares a bucket with asked's whole digests.
  std::vector<std::pair<std::int64_t, std::int64_t>> units;  // file_id, member
  statement_handle band =
      prepare(db, "SELECT file_id, member FROM tlsh_bands WHERE band = ?1", problem);
  statement_handle gram =
      prepare(db, "SELECT file_id, member FROM ssdeep_grams WHERE gram = ?1", problem);
  if (!band || !gram) return false;
  const bool looked = each_bucket(asked.tlsh, asked.ssdeep, band.get(), gram.get(),
                                  [&](sqlite3_stmt* rows) {
                                    int code;
                                    // Rows are only collected here; a unit comes once for each
                                    // bucket it shares with the asked file.
                                    while ((code = sqlite3_step(rows)) == SQLITE_ROW) {
                                      units.emplace_back(sqlite3_column_int64(rows, 0),
                                                         sqlite3_column_int64(rows, 1));
                                    }
                                    sqlite3_reset(rows);
                                    return code == SQLITE_DONE || failed(rows);
                                  });
  if (!looked) return false;
  // std::unique drops only neighbours that are equal, so the sort has to come first. Without this
  // a unit sharing five buckets would be compared five times and counted as five candidates.
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
  counts->candidates = units.size();

  // The sections: every section that shares a bucket, not common, with one of asked's.
  struct section_candidate {
    std::int64_t file_id, member, number;
    // The place in asked.fuzzy_sections of the section whose bucket led here. It is part of the
    // order, so one indexed section may be a candidate for several asked ones.
    std::size_t asked;
    // Must cover the same four fields as the equality below, since the sort uses one and
    // std::unique the other.
    bool operator<(const section_candidate& b) const {
      return std::tie(file_id, member, number, asked) <
             std::tie(b.file_id, b.member, b.number, b.asked);
    }
    bool operator==(const section_candidate& b) const {
      return std::tie(file_id, member, number, asked) ==
             std::tie(b.file_id, b.member, b.number, b.asked);
    }
  };
  std::vector<section_candidate> sections;
  statement_handle section_band = prepare(
      db, "SELECT file_id, member, number FROM section_tlsh_bands WHERE band = ?1 LIMIT ?2",
      problem);
  statement_handle section_gram = prepare(
      db, "SELECT file_id, member, number FROM section_ssdeep_grams WHERE gram = ?1 LIMIT ?2",
      problem);
  if (!section_band || !section_gram) return false;
  // One more row than common says that the bucket is common; its rows are then dropped.
  const std::int64_t most_rows = static_cast<std::int64_t>(
      std::min<std::uint64_t>(settings.common, INT64_MAX - 1) + 1);
  for (std::size_t i = 0; i < asked.fuzzy_sections.size(); ++i) {
    const asked_fuzzy_section& own = asked.fuzzy_sections[i];
    const bool section_looked = each_bucket(
        own.tlsh, own.ssdeep, section_band.get(), section_gram.get(), [&](sqlite3_stmt* rows) {
          // The limit is the second parameter and is bound here, as each_bucket binds only the
          // key. It is capped before the one is added, so that the largest `common` cannot
          // overflow.
          sqlite3_bind_int64(rows, 2, most_rows);
          // Marks where this bucket's rows begin, so that dropping them leaves those of earlier
          // buckets.
          const std::size_t first = sections.size();
          int code;
          while ((code = sqlite3_step(rows)) == SQLITE_ROW) {
            sections.push_back({sqlite3_column_int64(rows, 0), sqlite3_column_int64(rows, 1),
                                sqlite3_column_int64(rows, 2), i});
          }
          sqlite3_reset(rows);
          if (code != SQLITE_DONE) return failed(rows);
          // With `common` at 1000 the limit is 1001: a bucket of exactly 1000 rows is kept, and
          // one that fills the limit is dropped whole and counted. A section lost this way can
          // still be found through another bucket.
          if (static_cast<std::int64_t>(sections.size() - first) == most_rows) {
            sections.resize(first);
            ++counts->common_buckets;
          }
          return true;
        });
    if (!section_looked) return false;
  }
  std::sort(sections.begin(), sections.end());
  sections.erase(std::unique(sections.begin(), sections.end()), sections.end());
  counts->section_candidates = sections.size();

  // The holders, one a unit, found by its whole or by its sections.
  std::map<std::pair<std::int64_t, std::int64_t>, similar_holder> found;
  statement_handle unit = prepare(db, "SELECT tlsh, ssdeep FROM identifiers "
                                      "WHERE file_id = ?1 AND member = ?2", problem);
  statement_handle section = prepare(db, "SELECT tlsh, ssdeep, name, start, length FROM "
                                         "section_identifiers WHERE file_id = ?1 AND "
                                         "member = ?2 AND number = ?3", problem);
  if (!unit || !section) return false;
  for (const auto& [file_id, member] : units) {
    sqlite3_stmt* row = unit.get();
    sqlite3_bind_int64(row, 1, file_id);
    sqlite3_bind_int64(row, 2, member);
    const int code = sqlite3_step(row);
    // A unit without an identifiers row gives SQLITE_DONE and is passed over.
    if (code == SQLITE_ROW) {
      int distance = -1;
      int score = -1;
      // The text pointers are valid until the row is stepped or reset, so the comparison has to
      // finish before the reset at the end of the loop. A NULL column arrives as a null pointer,
      // which compare_fuzzy takes as a missing digest.
      const bool near = compare_fuzzy(
          asked.tlsh, asked.ssdeep, reinterpret_cast<const char*>(sqlite3_column_text(row, 0)),
          reinterpret_cast<const char*>(sqlite3_column_text(row, 1)), settings, &distance,
          &score);
      if (near) {
        similar_holder& holder = found[{file_id, member}];
        holder.distance = distance;
        holder.score = score;
        holder.near = true;
      }
    }
    if (code != SQLITE_ROW && code != SQLITE_DONE) return failed(row);
    sqlite3_reset(row);
  }
  for (const section_candidate& candidate : sections) {
    sqlite3_stmt* row = section.get();
    sqlite3_bind_int64(row, 1, candidate.file_id);
    sqlite3_bind_int64(row, 2, candidate.member);
    sqlite3_bind_int64(row, 3, candidate.number);
    const int code = sqlite3_step(row);
    if (code == SQLITE_ROW) {
      // Compared with the asked section that led to this candidate, not with all of them.
      const asked_fuzzy_section& own = asked.fuzzy_sections[candidate.asked];
      similar_section near;
      near.asked = candidate.asked;
      if (compare_fuzzy(own.tlsh, own.ssdeep,
                        reinterpret_cast<const char*>(sqlite3_column_text(row, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(row, 1)), settings,
                        &near.distance, &near.score)) {
        near.name = column_bytes(row, 2);
        near.offset = column_number(row, 3);
        near.length = column_number(row, 4);
        // Candidates come in order of unit, then section: the first of a unit's for an asked
        // section stays unless a later one is nearer.
        std::vector<similar_section>& list = found[{candidate.file_id, candidate.member}].sections;
        // Keeps one section of the unit for each asked section. If asked section 0 is at distance
        // 40 from one of them and 25 from a later one, the later one replaces it; at equal
        // distance and score the first stays.
        auto same = std::find_if(list.begin(), list.end(), [&](const similar_section& s) {
          return s.asked == candidate.asked;
        });
        if (same == list.end()) {
          list.push_back(std::move(near));
        } else if (nearer(near.distance, near.score, same->distance, same->score)) {
          *same = std::move(near);
        }
      }
    }
    if (code != SQLITE_ROW && code != SQLITE_DONE) return failed(row);
    sqlite3_reset(row);
  }

  // A holder found by its sections alone gets its whole's distance and score all the same.
  statement_handle names = prepare(db, "SELECT f.path, m.path, m.name, i.tlsh, i.ssdeep FROM "
                                       "files AS f LEFT JOIN members AS m ON m.file_id = f.id "
                                       "AND m.member = ?2 LEFT JOIN identifiers AS i ON "
                                       "i.file_id = f.id AND i.member = ?2 WHERE f.id = ?1",
                                   problem);
  if (!names) return false;
  for (auto& [key, holder] : found) {
    sqlite3_stmt* row = names.get();
    sqlite3_bind_int64(row, 1, key.first);
    sqlite3_bind_int64(row, 2, key.second);
    const int code = sqlite3_step(row);
    if (code == SQLITE_ROW) {
      holder.path = column_bytes(row, 0);
      holder.member = static_cast<std::uint64_t>(key.second);
      if (holder.member != 0) {
        holder.member_path = column_bytes(row, 1);
        holder.member_name = column_bytes(row, 2);
      }
      // The result is not used: the holder stays not near, and the distance and score are there
      // only to be shown. They are -1 where a digest is missing.
      if (!holder.near) {
        compare_fuzzy(asked.tlsh, asked.ssdeep,
                      reinterpret_cast<const char*>(sqlite3_column_text(row, 3)),
                      reinterpret_cast<const char*>(sqlite3_column_text(row, 4)), settings,
                      &holder.distance, &holder.score);
      }
      std::sort(holder.sections.begin(), holder.sections.end(),
                [](const similar_section& a, const similar_section& b) { return a.asked < b.asked; });
      // Leaves out the asked path with all its members. The test is by path here, once the row has
      // given it.
      if (holder.path != asked.path) holders->push_back(std::move(holder));
    }
    if (code != SQLITE_ROW && code != SQLITE_DONE) return failed(row);
    sqlite3_reset(row);
  }
  // Units near as wholes come first, nearest leading. Those found by sections alone are ordered by
  // how many asked sections they matched, whatever their whole's distance. Path and member settle
  // what is left, and as no two holders share both, a plain sort gives a fixed order.
  std::sort(holders->begin(), holders->end(), [](const similar_holder& a, const similar_holder& b) {
    if (a.near != b.near) return a.near;
    if (a.near && (a.distance != b.distance || a.score != b.score)) {
      return nearer(a.distance, a.score, b.distance, b.score);
    }
    if (a.sections.size() != b.sections.size()) return a.sections.size() > b.sections.size();
    if (a.path != b.path) return a.path < b.path;
    return a.member < b.member;
  });
  if (settings.limit != 0 && holders->size() > settings.limit) holders->resize(settings.limit);
  return true;
}

// Turns 32 or 64 hexadecimal digits into 16 or 32 bytes, the sizes by which find_digest picks its
// column. Other lengths leave `digest` untouched; a bad character leaves in it the bytes before
// that pair.
bool parse_digest(std::string_view hex, std::string* digest) {
  if (hex.size() != 32 && hex.size() != 64) return false;
  digest->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned high = 0;
    unsigned low = 0;
    if (!hex_value(hex[i], &high) || !hex_value(hex[i + 1], &low)) return false;
    // The first digit is the high half: "4a" gives 4 << 4 | 10, which is 74.
    digest->push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// Counts the files a search by SHA-256 cannot find, since NULL equals nothing in SQL.
bool files_without_sha256(sqlite3* db, std::uint64_t* count, std::string* problem) {
  start_query_clock();
  statement_handle statement =
      prepare(db, "SELECT count(*) FROM files WHERE sha256 IS NULL", problem);
  if (!statement) return false;
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    *problem = sqlite3_errmsg(db);
    return false;
  }
  *count = column_number(statement.get(), 0);
  return true;
}

bool index_statistics(sqlite3* db, std::size_t top, index_stats* stats, std::string* problem) {
  start_query_clock();
  *stats = index_stats{};
  // Each query is paired with the field that takes its single number, so a new count needs one
  // more line here and no code below.
  const struct {
    const char* sql;
    std::uint64_t* value;
  } counts[] = {
      {"SELECT count(*) FROM files", &stats->files},
      {"SELECT count(*) FROM members", &stats->members},
      {"SELECT count(*) FROM sections", &stats->sections},
      // Through the digests' index, which holds these rows alone and is narrower than the table.
      {"SELECT count(*) FROM sections INDEXED BY sections_by_md5 WHERE length > 0 AND "
       "md5 IS NOT NULL AND md5 <> x'd41d8cd98f00b204e9800998ecf8427e'",
       &stats->counting_sections},
      {"SELECT count(*) FROM digests", &stats->digests},
      {"SELECT count(*) FROM errors", &stats->errors},
      {"SELECT count(*) FROM links", &stats->links},
      {"SELECT count(*) FROM specials", &stats->specials},
      {"SELECT page_count * page_size FROM pragma_page_count, pragma_page_size",
       &stats->database_bytes},
      {"PRAGMA user_version", reinterpret_cast<std::uint64_t*>(&stats->schema_version)},
  };
  for (const auto& [sql, value] : counts) {
    statement_handle statement = prepare(db, sql, problem);
    if (!statement) return false;
    // Each of these gives one row even on an empty index, where count(*) is 0, so no row means
    // failure.
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
      *problem = sqlite3_errmsg(db);
      return false;
    }
    *value = column_number(statement.get(), 0);
  }
  // Equal counts are ordered by digest, so the list cut at `top` is the same on each run.
  statement_handle common =
      prepare(db, "SELECT md5, files FROM digests ORDER BY files DESC, md5 LIMIT ?1", problem);
  if (!common) return false;
  sqlite3_bind_int64(common.get(), 1, static_cast<sqlite3_int64>(top));
  int code;
  while ((code = sqlite3_step(common.get())) == SQLITE_ROW) {
    digest_count& count = stats->most_common.emplace_back();
    const std::string md5 = column_bytes(common.get(), 0);
    if (md5.size() == sizeof count.md5.bytes) std::memcpy(count.md5.bytes, md5.data(), md5.size());
    count.files = column_number(common.get(), 1);
  }
  if (code != SQLITE_DONE) {
    *problem = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

// Gathers the four tables that hold paths into one list ordered by path. Only files have a size,
// digest, format and counts; the other kinds fill those columns with 0 or NULL so that the parts
// of the union line up.
bool list_paths(sqlite3* db, std::string_view prefix, std::vector<listed_path>* paths,
                std::string* problem) {
  start_query_clock();
  paths->clear();
  // A prefix of bytes: substr of a BLOB counts bytes.
  statement_handle statement =
      prepare(db,
              "SELECT path, 'file', size, md5, format, "
              "(SELECT count(*) FROM members AS m WHERE m.file_id = f.id), "
              "(SELECT count(*) FROM sections AS s WHERE s.file_id = f.id) FROM files AS f "
              "WHERE substr(path, 1, length(?1)) = ?1 "
              "UNION ALL SELECT path, 'error', 0, NULL, NULL, 0, 0 FROM errors "
              "WHERE substr(path, 1, length(?1)) = ?1 "
              "UNION ALL SELECT path, 'link', 0, NULL, NULL, 0, 0 FROM links "
              "WHERE substr(path, 1, length(?1)) = ?1 "
              "UNION ALL SELECT path, 'special', 0, NULL, NULL, 0, 0 FROM specials "
              "WHERE substr(path, 1, length(?1)) = ?1 ORDER BY 1",
              problem);
  if (!statement) return false;
  sqlite3_stmt* rows = statement.get();
  // An empty view may have a null pointer, which SQLite would bind as NULL; a comparison with NULL
  // is never true, and no path would be listed. A non-null pointer of length 0 binds an empty
  // value instead, which every path starts with.
  sqlite3_bind_blob(rows, 1, prefix.empty() ? "" : prefix.data(), static_cast<int>(prefix.size()),
                    SQLITE_STATIC);
  int code;
  while ((code = sqlite3_step(rows)) == SQLITE_ROW) {
    listed_path& listed = paths->emplace_back();
    listed.path = column_bytes(rows, 0);
    const std::string kind = column_bytes(rows, 1);
    // The kind is set from the matching literal, which lasts as long as the program, while the
    // string read from the row ends with this pass.
    for (const char* known : {"file", "error", "link", "special"}) {
      if (kind == known) listed.kind = known;
    }
    listed.size = column_number(rows, 2);
    const std::string md5 = column_bytes(rows, 3);
    // Rows that are not files have NULL here, read as an empty string, and so leave the digest as
    // it was made.
    if (md5.size() == sizeof listed.md5.bytes) {
      std::memcpy(listed.md5.bytes, md5.data(), md5.size());
    }
    listed.format = column_bytes(rows, 4);
    listed.members = column_number(rows, 5);
    listed.sections = column_number(rows, 6);
  }
  if (code != SQLITE_DONE) {
    *problem = sqlite3_errmsg(db);
    return false;
  }
  return true;
}
