// SPDX-License-Identifier: GPL-3.0-or-later
// The Sections block: each section that libbfd finds, with the MD5 of its bytes in the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "report/archives.h"
#include "report/file_image.h"
#include "report/section_entry.h"

// The part of a section's range that is digested: the bytes of [start, start + length)
// that lie inside an image of `image_size` bytes. A length of 2^31 or more is digested as
// the empty message, like any add longer than a signed 32-bit length, unless `rule` says
// otherwise.
image_range section_range_in_image(std::uint64_t start, std::uint64_t length,
                                   std::size_t image_size,
                                   long_sections rule = long_sections::as_empty);

// What libbfd makes of a file: whether it is an object or core file, and its sections in
// libbfd's order; or else, when it is an archive, its members. Names are listed within the
// file's name_budget: past it the listing stops, as an archive's walk does.
struct section_table {
  bool recognised = false;  // an object or core file, whose sections are listed
  bool core = false;        // recognised as a core file, not an object file
  // libbfd's target for what it recognised (an archive's included), and the printable name of
  // the object's machine; empty when there is none.
  std::string target;
  std::string architecture;
  std::vector<section_entry> sections;
  section_names names;  // the sections'
  // Why the listing stopped before its last section ("" when it did not): the section it stopped
  // at, and the reason.
  std::string stop;
  archive_listing archive;
  // libbfd's reason when it could not open the image at all ("invalid bfd target").
  std::string open_error;
};

// Has libbfd read `image` from memory (GNUTARGET chooses the format to try first) and
// fills `table`: an object file as before anything else, then a core file, then, only when
// the image begins with an archive's magic, an archive, walked member by member (a thin
// archive is never shown to libbfd as one). `path` only names the file in libbfd's own
// diagnostics; the file is not opened again. Returns false when libbfd could not open the
// image at all, for instance when GNUTARGET names a target it lacks; every handle is closed
// before returning.
bool read_section_table(const char* path, const file_image& image, section_table* table);

// The ranges of the image that the block's digests cover, in the order print_sections
// takes them: each section's, or an archive's (append_archive_ranges).
std::vector<image_range> section_digest_ranges(const section_table& table, std::size_t image_size,
                                               long_sections rule = long_sections::as_empty);

// Prints the block: the column header and one line per section (and the line that says why
// the listing stopped, where it did), or what an archive holds, or the no-section line when
// libbfd recognises the file as none of them. `digests` are
// one per range of section_digest_ranges, in its order.
void print_sections(const section_table& table, const std::vector<md5_digest>& digests,
                    std::FILE* out);

// The section lines' column header, and one section's line: its index, name, start, length
// and digest; a section that is not in the file shows dashes for its start and says so in
// place of the digest.
void print_section_header(std::FILE* out);
void print_section_line(const section_entry& section, const md5_digest& digest, std::FILE* out);

// Prints the one message of a file that libbfd could not open, in place of the block, and
// libbfd's reason (table.open_error) in one line on standard error.
void print_open_failure(const char* path, const section_table& table, std::FILE* out);

// Has libbfd's warnings and errors reach standard error escaped as printable_name escapes names:
// libbfd writes the file's name, and section names, as they are. While read_section_table runs
// libbfd, standard error points at memory; its lines are written escaped afterwards. Call it
// before the first read_section_table; a batch worker, whose broker keeps libbfd's lines as they
// are (and escapes them where it prints them), does not.
void escape_libbfd_messages();

// How many in-memory streams libbfd has opened on images in this process, and how many it
// has closed: equal whenever no libbfd handle is open. Only the handle on the image counts:
// archive members share its stream. Kept for the tests.
struct image_stream_counts {
  unsigned long opened = 0;
  unsigned long closed = 0;
};
image_stream_counts image_stream_activity();
