// SPDX-License-Identifier: GPL-3.0-or-later
// The report on one file as values, and the text that vaskol prints of them.
#include "report/report.h"

#include <utility>

#include "report/status.h"

int load_report(const char* path, input_file* input, long_sections rule, digest_schedule schedule,
                run_progress* progress, std::FILE* out, file_image* image, version_scan* versions,
                file_report* report) {
  // The pass's second thread reads the image, which the caller holds, and is joined when the
  // pass goes, on every path.
  digest_pass pass;
  begin_digest_pass(&pass, image, input->size, schedule, progress);
  if (const int status = read_input(input, image, progress, out); status != status_ok) {
    return status;
  }
  // libbfd may write its diagnostics to standard error: not into the progress line.
  erase_progress(progress);
  // The section table comes first, so that one pass takes every digest.
  report->size = image->size;
  report->opened = read_section_table(path, *image, &report->sections);
  // Found while the second thread, where there is one, still digests the whole file.
  if (versions != nullptr) {
    *versions = begin_version_scan(*image);
  } else {
    report->versions = every_version_record(*image);
  }
  report_digests digests = finish_digest_pass(
      &pass, section_digest_ranges(report->sections, image->size, rule));
  erase_progress(progress);
  report->md5 = digests.whole;
  report->range_md5 = std::move(digests.sections);
  return status_ok;
}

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
