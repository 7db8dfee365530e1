// SPDX-License-Identifier: GPL-3.0-or-later
// The Versions block: every fixed version record (VS_FIXEDFILEINFO) found by its signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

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

// The first records of the image, found before the block is printed (while another thread
// digests): at most versions_found_ahead of them, so that a file of very many records needs
// no more memory than any other, and where the scan goes on from.
struct version_scan {
  std::vector<version_record> records;
  std::size_t resume = 0;  // where the scan goes on after the last record found
  bool complete = false;   // every record is among `records`
};
constexpr std::size_t versions_found_ahead = 4096;
version_scan begin_version_scan(const file_image& image);

// Every record of the image, in order of position.
std::vector<version_record> every_version_record(const file_image& image);

// Prints "Versions:", one line per record in order of position (those of `scan`, then those
// that the scan finds from where it stopped), and the closing empty line.
void print_versions(const file_image& image, const version_scan& scan, std::FILE* out);

// Prints the block of `records`, every record of a file.
void print_version_records(const std::vector<version_record>& records, std::FILE* out);

// Prints the whole block, with the whole scan done as it prints.
void scan_versions(const file_image& image, std::FILE* out);
