// SPDX-License-Identifier: GPL-3.0-or-later
// The report on one file as values, made from its image in memory: what the text printer and
// the batch program's records both take.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "identify/records.h"
#include "report/digests.h"
#include "report/file_image.h"
#include "report/sections.h"
#include "report/versions.h"

// A 32-byte SHA-256 digest, which the batch program adds where it is asked to.
struct sha256_digest {
  unsigned char bytes[32];
};

// Everything a report holds of one file.
struct file_report {
  std::uint64_t size = 0;
  md5_digest md5{};
  std::vector<version_record> versions;  // every record, in order of position
  bool opened = false;     // libbfd opened the image; when not, sections.open_error says why
  section_table sections;  // what libbfd made of the image
  // One per range of section_digest_ranges(sections, size, rule), in its order: each section's,
  // then, for an archive, each member's, then each object or import member's sections'.
  std::vector<md5_digest> range_md5;
  // The same in SHA-256, where they were asked for; else empty, and `sha256` means nothing.
  bool has_sha256 = false;
  sha256_digest sha256{};
  std::vector<sha256_digest> range_sha256;
  // The identifiers that the batch program adds where it is asked to (--identifiers).
  std::optional<file_identifiers> identifiers;
};

// The report's road over an input that is open and not yet read: loads it into `image` (the
// whole file's digest following the load on a second thread where `schedule` says so), has
// libbfd read the section table, finds the version records (the first of them into `versions`,
// as the one-file report prints them, or, when `versions` is null, every one into
// report->versions) and takes every digest, a section of 2^31 bytes or more as `rule` says.
// Returns status_ok, or the load's failure (its message on `out`, or none when `out` is null:
// input->failure says what happened). `path` only names the file in libbfd's diagnostics.
int load_report(const char* path, input_file* input, long_sections rule, digest_schedule schedule,
                run_progress* progress, std::FILE* out, file_image* image, version_scan* versions,
                file_report* report);

// Makes the report on `image`, whose `path` only names the file in libbfd's diagnostics (it is
// not opened), with its sections of 2^31 bytes or more digested as `rule` says. Every version
// record is kept, however many the file holds. The digests are taken in one pass, on a second
// thread too when `schedule` says so.
void make_report(const char* path, const file_image& image, long_sections rule,
                 digest_schedule schedule, file_report* report);

// Prints the report as vaskol prints it, byte for byte, `path` naming the file in the message of
// a file that libbfd could not open. Made with long_sections::as_empty, it is the very report.
void print_report(const char* path, const file_report& report, std::FILE* out);
