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
  std::uint64_t bytes = 0;  // how many of its bytes the file (or member) holds: its digest's
};

// What the queries need of the file asked about: how it is known in the index (its path, or the
// same status), its MD5, and every section, the file's own first, then each member's in order.
struct asked_file {
  std::string path;
  file_identity identity;
  md5_digest md5{};
  std::vector<asked_section> sections;
};

// Takes what the queries need from the report on the file at `path`, of `identity`.
void take_asked_file(std::string_view path, const file_identity& identity,
                     const file_report& report, asked_file* asked);

// Whether a section counts in the queries: it has a digest, over at least one byte. Sections of
// length 0 never count, nor those that lie outside the file, whose digest is the empty message's.
bool section_counts(const asked_section& section);

// A section of a match that has a digest of the file asked about.
struct found_section {
  std::uint64_t index = 0;
  std::string name;
};

// One digest that a match shares with the file asked about.
struct shared_digest {
  md5_digest md5{};
  std::uint64_t bytes = 0;
  std::vector<std::size_t> asked;    // the asked file's sections with it (in asked_file::sections)
  std::vector<found_section> found;  // the match's sections with it, in their order
};

// A file's own sections, or a member's, that share at least one digest with the file asked about.
struct file_match {
  std::string path;
  std::uint64_t member = 0;  // 0 for the file's own sections; else the member's number
  std::string member_path;
  std::string member_name;
  std::uint64_t bytes = 0;            // the sum of the shared digests' bytes, each digest once
  bool identical = false;             // its MD5 (the file's, or the member's) is the asked file's
  std::vector<shared_digest> shared;  // in order of the asked file's first section with each
};

// The files and members of the index that share at least one counting section's digest with
// `asked`, most bytes shared first, then in byte order of path, then by member. The asked file's
// own rows (its path, or a row of the same device, inode, size and times) are left out. False,
// with `*problem`, when SQLite fails.
bool match_file(sqlite3* db, const asked_file& asked, std::vector<file_match>* matches,
                std::string* problem);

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
// of path, then by member, the file or member itself before its sections. False, with
// `*problem`, when SQLite fails.
bool find_digest(sqlite3* db, std::string_view digest, std::vector<digest_holder>* holders,
                 std::string* problem);

// A digest given in hexadecimal, either case: 32 digits for an MD5, 64 for a SHA-256. False when
// the text is neither.
bool parse_digest(std::string_view hex, std::string* digest);
