// SPDX-License-Identifier: GPL-3.0-or-later
// A file's report as the bytes a worker sends its broker, and back. The worker is the process
// that parses hostile files, so the broker trusts nothing it decodes: every count and length is
// checked against the bytes that remain, and a report is whole and consistent, or it is refused.
#pragma once

#include <cstddef>
#include <string>

#include "report/report.h"

// Appends `report` to `out`.
void encode_report(const file_report& report, std::string* out);

// Decodes the `size` bytes at `data` into `*report`: true when they are exactly one report whose
// parts agree (one digest for every range that its sections and members name, a SHA-256 for each
// when it has any; version records and members inside the file and in order; members' paths of
// numbers; every text that the text form prints as it stands, but names, printable ASCII), else
// false, with `*report` in no state to be used.
bool decode_report(const unsigned char* data, std::size_t size, file_report* report);

// How many digests a report of `table` carries: one per range of section_digest_ranges.
std::size_t digest_count(const section_table& table);
