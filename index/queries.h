// SPDX-License-Identifier: GPL-3.0-or-later
// The index's queries, computed into plain records that the text and JSON printers both take:
// the files and members that share sections with a file, the holders of a digest, and the
// sections of a file that no other file has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/database.h"
#include "report/report.h"

// A section of the file asked about: where it is (the file's own, or one of its members'), its
// values, and what its digest covers.
struct asked_section {
  std::uint64_t member = 0;  // 0 for the file's own section; else its member's number, from 1
  std::string member_path;   // the member's path ("2.1"), "" for the file's own
  std::string member_name;
  std::uint64_t number = 0;  // its place among the sections of its file or member, from 0
  std::uint64_t index = 0;   // libbfd's
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool in_file = true;  // false for one that libbfd makes in memory, which has no digest
  md5_digest md5{};
  sha256_digest sha256{};   // where the report has SHA-256s
  std::uint64_t bytes = 0;  // how many of its bytes the file (or member) holds: its digest's
};

// A section of the file asked about with a fuzzy digest, as its identifiers list its sections.
struct asked_fuzzy_section {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string tlsh;    // "" for none
  std::string ssdeep;  // "" for none
};

// What the queries need of the file asked about: how it is known in the index (its path, or the
// same status), its MD5, and every section, the file's own first, then each member's in order.
struct asked_file {
  std::string path;
  file_identity identity;
  md5_digest md5{};
  bool has_sha256 = false;
  std::vector<asked_section> sections;
  std::string tlsh;    // the whole file's, where the report has identifiers; else ""
  std::string ssdeep;  // the same
  std::vector<asked_fuzzy_section> fuzzy_sections;  // the file's own that have either digest
};

// Takes what the queries need from the report on the file at `path`, of `identity`.
void take_asked_file(std::string_view path, const file_identity& identity,
                     const file_report& report, asked_file* asked);

// Whether a section counts in the queries: it has a digest, over at least one byte. Sections of
// length 0 never count, nor those that lie outside the file, whose digest is the empty message's.
bool section_counts(const asked_section& section);

// A section of a holder that has a digest of the file asked about.
struct found_section {
  std::uint64_t index = 0;
  std::string name;
};

// How match looks and how much it answers.
struct match_settings {
  bool sha256 = false;  // by the sections' SHA-256 (an index made with --sha256), not MD5
  // Digests held by more files than this are common: named once, left out of the ranking.
  std::uint64_t common = 100;
  std::uint64_t min_bytes = 0;  // holders sharing fewer bytes (but in common digests) are left out
  std::uint64_t limit = 0;      // the most holders answered, the highest ranked; 0 for all
  bool one_section = false;     // only the asked sections named `section_name` count
  std::string section_name;
};

// One distinct digest of the asked file's counting sections, with the sections that have it.
struct match_digest {
  md5_digest md5{};
  sha256_digest sha256{};  // with match_settings::sha256
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;  // how many files of the index hold it (the asked file's own row too)
  bool common = false;      // held by more than match_settings::common files
  double weight = 0;        // its rarity: ln(1 + files indexed / files holding it)
  bool shown = false;       // shared by a holder that the answer gives, or common
  std::vector<std::size_t> sections;  // places in asked_file::sections
};

// A digest that a holder's unit shares: its place in match_answer::digests, and the unit's
// sections that have it, in their order.
struct shared_digest {
  std::size_t digest = 0;
  std::vector<found_section> found;
};

// The file's own sections, or one member's, that share digests with the file asked about.
struct holder_unit {
  std::uint64_t member = 0;  // 0 for the file's own sections; else the member's number
  std::string member_path;
  std::string member_name;
  std::uint64_t bytes = 0;            // the sum of its shared digests' bytes, each digest once
  bool identical = false;             // its MD5 (the file's, or the member's) is the asked file's
  std::vector<shared_digest> shared;  // in order of the asked file's digests
};

// A file that shares digests with the file asked about: one result, its units beneath it.
struct holder_file {
  std::string path;
  bool identical = false;   // its MD5 is the asked file's
  std::uint64_t bytes = 0;  // the sum of the bytes of the digests it shares, each digest once
  double score = 0;         // the sum of the same digests' bytes times their weight
  std::vector<holder_unit> units;  // by member, the file's own first
};

// match's answer: the asked file's digests once, and the holders, ranked.
struct match_answer {
  std::uint64_t indexed_files = 0;
  std::vector<match_digest> digests;  // in order of the asked file's first section with each
  std::vector<holder_file> holders;   // highest score first, then most bytes, then by path
  std::uint64_t found = 0;            // holders found, before match_settings::limit
};

// The files of the index that share at least one counting section's digest, not common, with
// `asked`, each once with its units (its own sections, its members), ranked by the bytes they
// share weighed by each digest's rarity, then by the bytes, then in byte order of path. The
// asked file's own rows (its path, or a row of the same device, inode, size and times) are left
// out. Costs one lookup for each distinct digest and one row for each holder's section, so the
// answer is as long as the asked sections and the holders' sections together. False, with
// `*problem`, when SQLite fails.
bool match_file(sqlite3* db, const asked_file& asked, const match_settings& settings,
                match_answer* answer, std::string* problem);

// The counting sections of `asked` (their places in asked.sections, in order) whose digest no
// section of any other file in the index has; the asked file's own rows are left out as for
// match_file, so another member of the file asked about does not make a section common.
bool unique_sections(sqlite3* db, const asked_file& asked, std::vector<std::size_t>* unique,
                     std::string* problem);

// A file, member or section whose digest is the one looked for.
struct digest_holder {
  std::string path;
  std::uint64_t member = 0;  // 0: the file itself, or one of its own sections
  std::string member_path;
  std::string member_name;
  bool is_section = false;
  std::uint64_t section_number = 0;
  std::uint64_t section_index = 0;
  std::string section_name;
};

// Every file, member and section whose MD5 (16 bytes) or SHA-256 (32) is `digest`, in byte order
// of path, then by member, the file or member itself before its sections. Only sections that
// count are holders: the empty message's digest finds empty files and members, never a section.
// False, with `*problem`, when SQLite fails.
bool find_digest(sqlite3* db, std::string_view digest, std::vector<digest_holder>* holders,
                 std::string* problem);

// Every file and member whose identifier `column` ("imphash", "rich" or "authentihash") is `hex`
// (lowercase), in byte order of path, then by member. False, with `*problem`, when SQLite fails.
bool find_identifier(sqlite3* db, std::string_view column, const std::string& hex,
                     std::vector<digest_holder>* holders, std::string* problem);

// How similar looks and how much it answers.
struct similar_settings {
  int max_distance = 100;   // TLSH distances up to this count
  int min_score = 1;        // ssdeep scores from this count
  std::uint64_t limit = 0;  // the most holders answered, the nearest; 0 for all
  // A section's bucket (a TLSH band or an ssdeep 7-gram) that more sections than this share is
  // common, and not followed: the runtime's sections that every program of a compiler has would
  // make every such program a candidate.
  std::uint64_t common = 100;
};

// A section of a holder near a section of the file asked about.
struct similar_section {
  std::size_t asked = 0;  // which of asked_file::fuzzy_sections
  std::string name;       // the holder's section
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  int distance = -1;  // TLSH distance, -1 where either has no TLSH
  int score = -1;     // ssdeep score, -1 where either has no ssdeep
};

// A file or PE member of the index like the file asked about.
struct similar_holder {
  std::string path;
  std::uint64_t member = 0;
  std::string member_path;
  std::string member_name;
  int distance = -1;  // TLSH distance of the wholes, -1 where either has no TLSH
  int score = -1;     // ssdeep score of the wholes, -1 where either has no ssdeep
  bool near = false;  // the wholes are within max_distance or score min_score
  // For each section of the file asked about that has a near section in the holder, the
  // nearest, in the asked sections' order.
  std::vector<similar_section> sections;
};

// How many candidates the buckets gave similar.
struct similar_counts {
  std::uint64_t candidates = 0;          // files and members
  std::uint64_t section_candidates = 0;  // sections, one for each asked section it may be near
  std::uint64_t common_buckets = 0;      // the asked sections' buckets left out as common
};

// The files and PE members whose whole TLSH lies within max_distance of `asked`'s or whose
// ssdeep scores min_score or more against it, and those with a section so near one of asked's
// own sections (the section's buckets not common), looked up through the bands and 7-grams
// alone (never by reading every row), the asked path's own rows left out. Ranked by the whole's
// TLSH distance (none last), its ssdeep score, then how many of asked's sections have a near
// section in it, then path in byte order, the file before its members. False, with `*problem`,
// when SQLite fails.
bool similar_units(sqlite3* db, const asked_file& asked, const similar_settings& settings,
                   std::vector<similar_holder>* holders, similar_counts* counts,
                   std::string* problem);

// A digest given in hexadecimal, either case: 32 digits for an MD5, 64 for a SHA-256. False when
// the text is neither.
bool parse_digest(std::string_view hex, std::string* digest);

// How many files of the index have no SHA-256 (added without --sha256). False, with `*problem`,
// when SQLite fails.
bool files_without_sha256(sqlite3* db, std::uint64_t* count, std::string* problem);

// A digest and how many files hold it.
struct digest_count {
  md5_digest md5{};
  std::uint64_t files = 0;
};

// What stats tells of an index.
struct index_stats {
  std::uint64_t files = 0;
  std::uint64_t members = 0;
  std::uint64_t sections = 0;
  std::uint64_t counting_sections = 0;  // of at least one byte, with a digest
  std::uint64_t digests = 0;            // distinct digests of counting sections
  std::uint64_t errors = 0;
  std::uint64_t links = 0;
  std::uint64_t specials = 0;
  std::uint64_t database_bytes = 0;  // its pages, page_count times page_size
  std::int64_t schema_version = 0;
  std::vector<digest_count> most_common;  // most files first, then by digest
};

// Counts the index's rows, and its `top` most common digests. False, with `*problem`, when
// SQLite fails.
bool index_statistics(sqlite3* db, std::size_t top, index_stats* stats, std::string* problem);

// A path that the index holds, of any kind.
struct listed_path {
  std::string path;
  const char* kind = "file";   // "file", "error", "link" or "special"
  std::uint64_t size = 0;      // a file's
  md5_digest md5{};            // a file's
  std::string format;          // a file's, "" for none
  std::uint64_t members = 0;   // a file's
  std::uint64_t sections = 0;  // a file's, its members' included
};

// Every path of the index that begins with the bytes `prefix` ("" for all), in byte order.
// False, with `*problem`, when SQLite fails.
bool list_paths(sqlite3* db, std::string_view prefix, std::vector<listed_path>* paths,
                std::string* problem);
