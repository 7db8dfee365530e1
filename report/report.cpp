// SPDX-License-Identifier: GPL-3.0-or-later
// The report on one file as values, and the text that vaskol prints of them.
#include "report/report.h"

#include <utility>

void make_report(const char* path, const file_image& image, long_sections rule,
                 digest_schedule schedule, file_report* report) {
  report->size = image.size;
  report->opened = read_section_table(path, image, &report->sections);
  report->versions = every_version_record(image);
  report_digests digests =
      digest_report(image, section_digest_ranges(report->sections, image.size, rule), schedule);
  report->md5 = digests.whole;
  report->range_md5 = std::move(digests.sections);
}

void print_report(const char* path, const file_report& report, std::FILE* out) {
  print_general_information(report.size, report.md5, out);
  print_version_records(report.versions, out);
  if (!report.opened) {
    print_open_failure(path, report.sections, out);
    return;
  }
  print_sections(report.sections, report.range_md5, out);
}
