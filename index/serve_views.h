// SPDX-License-Identifier: GPL-3.0-or-later
// What the page's views read from the index, as plain records: the one layer between the server
// and the database. Each function calls the queries of index/queries.h where one answers it, and
// otherwise runs a read-only SELECT of its own, written beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/queries.h"

// How many rows of each kind the index holds.
struct index_counts {
  std::uint64_t files = 0;
  std::uint64_t members = 0;
  std::uint64_t sections = 0;
  std::uint64_t errors = 0;
  std::uint64_t links = 0;
  std::uint64_t specials = 0;
};

// A file as a list shows it.
struct file_line {
  std::int64_t id = 0;
  std::string path;
  std::uint64_t size = 0;
  std::string md5;     // 16 bytes
  std::string format;  // "" for none
  std::uint64_t members = 0;
};

// A page of a list: rows [offset, offset + limit) of `total`.
struct page_span {
  std::uint64_t offset = 0;
  std::uint64_t limit = 50;
};

// A section as a map draws it, with how many files hold its digest.
struct section_line {
  std::uint64_t number = 0;
  std::uint64_t index = 0;
  std::string name;
  bool in_file = true;  // false: no start and no digest
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string md5;  // 16 bytes, or "" for none
  // The files (counted once each, the file itself among them) with a section of this digest,
  // counted up to holder_count_cap; 0 for a section that has no counting digest.
  std::uint64_t holders = 0;
  // The entropy of its bytes as the identifiers give it, of their section at the same place
  // (the one of the same name, else the first: pefile names a PE image's long names "/4" where
  // libbfd reads them; its bytes are the raw data), where the file was added with --identifiers.
  bool has_entropy = false;
  double entropy = 0;
};

// Holder counts stop here: past it, a digest is common, and counting on costs time.
constexpr std::uint64_t holder_count_cap = 1000;

// A member of an archive.
struct member_line {
  std::uint64_t member = 0;  // its number, from 1
  std::string path;          // "2.1"
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string md5;
  std::string kind;
};

// The identifiers of a file or PE member (add --identifiers), as the index keeps them: lowercase
// hexadecimal, ssdeep's and TLSH's text; "" where it has none.
struct unit_identifiers {
  bool pe = false;
  std::string imphash, rich, authentihash, ssdeep, tlsh;
  bool has_entropy = false;
  double entropy = 0;  // of the whole file or member, bits a byte
};

// A file's or member's view: its values, versions, identifiers, sections (at most `section_cap`)
// and, for a file, a page of its members.
struct unit_view {
  std::int64_t id = 0;
  std::string path;
  std::uint64_t size = 0;
  std::string md5;
  std::string sha256;  // "" for none
  std::string format, target, arch, archive_kind;
  std::vector<version_record> versions;
  bool has_identifiers = false;  // a row of identifiers: the index was added --identifiers
  unit_identifiers identifiers;
  bool is_member = false;
  member_line member;  // when is_member
  std::vector<section_line> sections;
  std::uint64_t sections_total = 0;
  std::vector<member_line> members;
  std::uint64_t members_total = 0;
};

// Sections a view carries at most; a file with more says how many it has.
constexpr std::uint64_t section_cap = 4096;

// A holder of a digest, with the id of its file so that the page can link it.
struct holder_line {
  std::int64_t file = 0;
  digest_holder holder;
};

// The identifiers that search looks up, as find --imphash, --rich and --authentihash take them,
// with the number of hexadecimal digits of each.
struct identifier_kind_name {
  const char* column;
  std::size_t digits;
};
constexpr identifier_kind_name searched_identifiers[] = {
    {"imphash", 32}, {"rich", 32}, {"authentihash", 64}};

// A page of the files and members like one, ranked as similar ranks them.
struct similar_page {
  asked_file asked;          // its path, and the TLSH and ssdeep of the file or member asked about
  std::uint64_t member = 0;  // the member asked about, 0 for the file itself
  std::string member_path;
  std::string member_name;
  similar_settings settings;     // the thresholds of the ranking
  similar_counts candidates;     // what the bands and 7-grams named, before scoring
  std::uint64_t total = 0;       // holders in all
  std::vector<similar_holder> holders;  // this page's
  std::vector<std::int64_t> ids;        // the file id of each of them
};

// A holder's units that a page of matches carries at most; the holder says how many it has.
constexpr std::size_t match_unit_cap = 100;

// A page of a file's matches: match's answer, its digests whole and its holders this page's
// alone, each with at most match_unit_cap units.
struct match_page {
  asked_file asked;                      // the file as match saw it
  match_answer answer;                   // digests: all of them; holders: this page's
  std::vector<std::int64_t> ids;         // the file id of each holder of the page
  std::vector<std::size_t> units_total;  // how many units each of them has in all
  std::uint64_t total = 0;               // holders in all
};

// The outcome of a view's reading: found, not there, or SQLite failed (or ran past its time).
enum class view_status { found, missing, failed };

// The counts of every table. False, with `*problem`, when SQLite fails.
bool read_counts(sqlite3* db, index_counts* counts, std::string* problem);

// A page of the files whose path begins with `prefix` ("" for all), in byte order of path, and
// how many there are in all.
bool read_files(sqlite3* db, std::string_view prefix, const page_span& span,
                std::vector<file_line>* files, std::uint64_t* total, std::string* problem);

// The view of file `id`, or of its member `member` (0 for the file itself), its members paged
// by `span`.
view_status read_unit(sqlite3* db, std::int64_t id, std::uint64_t member, const page_span& span,
                      unit_view* view, std::string* problem);

// A page of the holders of `digest` (16 or 32 bytes), in find_digest's order, and how many in
// all; SQL of its own, since find_digest reads every holder into memory.
bool read_holders(sqlite3* db, std::string_view digest, const page_span& span,
                  std::vector<holder_line>* holders, std::uint64_t* total, std::string* problem);

// How many sections of other rows hold the digests of file `id`'s sections, counted up to `cap`
// (its own rows among them): what ranking its matches reads and holds in memory at once.
bool count_shared_sections(sqlite3* db, std::int64_t id, std::uint64_t cap, std::uint64_t* count,
                           std::string* problem);

// A page of the files and members whose `column` (one of searched_identifiers) is `hex`
// (lowercase), in find_identifier's order (byte order of path, then member), and how many in
// all; SQL of its own, since find_identifier reads every holder into memory, and an import hash
// that every .NET assembly shares has as many holders as the index has assemblies.
bool read_identified(sqlite3* db, std::string_view column, std::string_view hex,
                     const page_span& span, std::vector<holder_line>* holders, std::uint64_t* total,
                     std::string* problem);

// A page of the files and PE members like file `id`'s member `member` (0: the file itself), by
// the TLSH and ssdeep that the index keeps for it, ranked by similar_units with its default
// thresholds; a unit without fuzzy digests is found, with no holders.
view_status read_similar(sqlite3* db, std::int64_t id, std::uint64_t member, const page_span& span,
                         similar_page* page, std::string* problem);

// A page of the matches of file `id`, ranked by match_file as match ranks them: the holder
// files, each once with its units beneath it, and the digests they share, each once.
view_status read_matches(sqlite3* db, std::int64_t id, const page_span& span, match_page* page,
                         std::string* problem);
