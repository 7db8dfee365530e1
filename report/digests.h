// SPDX-License-Identifier: GPL-3.0-or-later
// The report's digests, taken in one pass over the image: the whole file's and each range's.
#pragma once

#include <cstddef>
#include <vector>

#include "report/file_image.h"
#include "report/section_entry.h"

// What to digest for a list of ranges: each distinct range once, in order of first
// appearance, and for each range asked for the index of its distinct one. Sections with
// identical ranges share one, so a file of many sections over one range costs one digest
// of it.
struct digest_plan {
  std::vector<image_range> ranges;
  std::vector<std::size_t> range_of_section;
};
digest_plan plan_section_digests(const std::vector<image_range>& section_ranges);

struct report_digests {
  md5_digest whole;                  // the whole image
  std::vector<md5_digest> sections;  // one per range asked for, in its order
};

// Digests the whole image and each of `ranges`, which lie inside it (sections' ranges as
// section_range_in_image clips them, archive members' and their sections'), in one pass on
// one thread: MD5 is one long dependency chain, so two messages' chains are run side by
// side, the whole file's beside the ranges' one after another, and two ranges' at once
// where the ranges cover more than the file. A range may be of any length.
report_digests digest_report(const file_image& image, const std::vector<image_range>& ranges);
