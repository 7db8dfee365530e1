// SPDX-License-Identifier: GPL-3.0-or-later
// vaskol: prints an identifying report on one file: size and MD5, version records, sections.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sandbox.h"
#include "report/digests.h"
#include "report/file_image.h"
#include "report/sections.h"
#include "report/status.h"
#include "report/versions.h"

namespace {

void print_usage() {
  std::fputs("vaskol " VASKOL_VERSION
             " - size, MD5, version records and sections of a file\n"
             "Copyright (C) 2026 the Vaskol developers\n"
             "Documentation: the vaskol(1) manual page and README.md\n"
             "Usage: vaskol <file.exe>\n",
             stdout);
}

// A report that did not reach its reader is no success. Standard output is what
// failed, so the complaint goes to standard error.
int finish_report() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status_ok;
  std::fprintf(stderr, "could not write report: %s\n", std::strerror(errno));
  return status_write_failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    print_usage();
    return status_usage;
  }
  const char* path = argv[1];

  file_image image;
  if (const int status = load_file_image(path, &image, stdout); status != status_ok) return status;
  // From here the run only reads memory and writes its report: libbfd meets the file there.
  enter_sandbox(-1);
  // The section table comes first, so that one pass takes every digest.
  section_table sections;
  const bool opened = read_section_table(path, image, &sections);
  const report_digests digests = digest_report(image, section_digest_ranges(sections, image.size));

  print_general_information(image, digests.whole, stdout);
  scan_versions(image, stdout);
  if (!opened) {
    print_open_failure(path, stdout);
    return status_bfd_open;
  }
  print_sections(sections, digests.sections, stdout);
  return finish_report();
}
