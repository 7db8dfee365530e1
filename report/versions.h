// SPDX-License-Identifier: GPL-3.0-or-later
// The Versions block: every fixed version record (VS_FIXEDFILEINFO) found by its signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "report/file_image.h"

// Returns the first occurrence of `pattern` in `data`, or null; an empty pattern
// matches at the start. A pattern of four bytes or more is sought 16 starts at a time on
// its first four bytes, so data in which those seldom occur costs the same whatever it holds.
const unsigned char* find_pattern(const unsigned char* data, std::size_t length,
                                  const unsigned char* pattern, std::size_t pattern_length);

// What the report shows of one record: where its file version's last half lies
// (12 past the signature) and the four halves, major first.
struct version_record {
  std::size_t position;
  std::uint16_t major;
  std::uint16_t minor;
  std::uint16_t build;
  std::uint16_t revision;
};

// Finds the next record whose signature starts at or after `*resume` and moves
// `*resume` to 12 past that signature, so a signature inside the last four bytes of
// this record is still found. Returns false when there is none, or when the record
// found does not fit in the image: the scan ends there.
bool find_version_record(const file_image& image, std::size_t* resume, version_record* record);

// Prints "Versions:", one line per record in order of position, and the closing empty line.
void scan_versions(const file_image& image, std::FILE* out);
