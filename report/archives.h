// SPDX-License-Identifier: GPL-3.0-or-later
// Archives and universal binaries, member by member: the walk through libbfd that finds
// every member's place in the whole file, and the blocks that list them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "report/file_image.h"
#include "report/section_entry.h"

struct bfd;

// What a file's first bytes say it is, as far as the walk is concerned. Only bytes that
// begin with the magic of an archive that the walk follows are ever shown to libbfd as an
// archive: others (a PDB, say) can cost libbfd far more than their size.
enum class archive_magic {
  none,
  ar,         // "!<arch>\n": Unix ar, and Windows .lib
  thin,       // "!<thin>\n": members that are files of their own, never followed
  universal,  // CA FE BA BE: a Mach-O universal (fat) file
  aix,        // "<aiaff>\n" or "<bigaf>\n": AIX's archives
};
archive_magic archive_magic_of(const unsigned char* bytes, std::size_t size);

enum class member_kind { object, import, archive, universal, thin, other };

// The kind's name, as the Members block and the batch records give it: "object", "import", ...
const char* member_kind_name(member_kind kind);

// One member, in whole-file terms. `path` is the key ("2.1": the first member of the second
// member), since names repeat. Object and import members have their sections, each at its
// position in the whole file.
struct member_entry {
  std::string path;
  std::uint64_t start;
  std::uint64_t length;
  member_kind kind;
  std::string target;        // libbfd's target of an object or import member, else empty
  std::string architecture;  // libbfd's printable name of its machine, empty when unknown
  std::string name;          // as the archive has it, control bytes included
  std::vector<section_entry> sections;
};

// What the walk found: the members in file order, each archive's members right after it.
struct archive_listing {
  enum class state { none, thin, walked };
  state found = state::none;
  std::string kind;  // "ar archive", "universal (fat) Mach-O", or libbfd's target and "archive"
  std::size_t top_level_members = 0;
  std::vector<member_entry> members;
  section_names names;  // of the members' sections
  std::string stop;     // why the walk ended early, naming the member after which it did; or ""
};

// The walk's limits. Members are listed to this many levels, and an archive at the last level
// is listed but not walked (each level makes every read of libbfd's longer, so a deep nest
// costs time out of all proportion); the walk stops after this many members, and when the
// names that it lists, members' and sections', pass the file's name_budget.
constexpr unsigned deepest_archive_nesting = 8;
constexpr std::size_t most_archive_members = 65536;

// Walks `archive`, a libbfd handle on `image` that is recognised as an archive, and fills
// `listing` (state walked). Each member is closed as soon as what the report needs is
// copied; fat slices are given their archive's stream before anything reads them. Stops
// early (with listing->stop) at a member that libbfd cannot read, that does not lie after
// the one before it and inside its archive, or at a limit; never reads outside the image.
// `names` is what the listing may still print of names.
void walk_archive(bfd* archive, const file_image& image, name_budget* names,
                  archive_listing* listing);

// Appends the ranges to digest for the listing, in the order print_archive takes their
// digests: every member's range, then each object or import member's sections' ranges,
// clipped to their member (a section's length of 2^31 or more is digested as `rule` says, as
// at the top level).
void append_archive_ranges(const archive_listing& listing, long_sections rule,
                           std::vector<image_range>* ranges);

// Prints what follows "Sections:" for an archive: the line that says what the file is, the
// Members block, and a Sections block for each object or import member. `digests` are one
// per range of append_archive_ranges, in its order.
void print_archive(const archive_listing& listing, const std::vector<md5_digest>& digests,
                   std::FILE* out);
