// SPDX-License-Identifier: GPL-3.0-or-later
// vaskol: prints an identifying report on one file: size and MD5, version records, sections.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sandbox.h"
#include "report/digests.h"
#include "report/file_image.h"
#include "report/progress.h"
#include "report/report.h"
#include "report/sections.h"
#include "report/status.h"
#include "report/versions.h"

namespace {

// Prints the banner and the usage line. The documentation it names is what the platform's
// packages install (VASKOL_DOCUMENTATION, from the build): the manual page and the README on
// Linux, the zip's text files on Windows.
void print_usage() {
  std::fputs("vaskol " VASKOL_VERSION
             " - size, MD5, version records and sections of a file\n"
             "Copyright (C) 2026 the Vaskol developers\n"
             "Documentation: " VASKOL_DOCUMENTATION
             "\n"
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

// Enters the sandbox for the rest of the run: status_ok, or, when the user insists on the
// sandbox and a layer did not take hold, its one message and status_no_sandbox.
int confine(int input) {
  const sandbox_layers wanted;
  const sandbox_layers entered = enter_sandbox(input, wanted);
  if (!sandbox_required()) return status_ok;
  const std::string missing = missing_sandbox_layers(wanted, entered);
  if (missing.empty()) return status_ok;
  std::printf("could not enter the sandbox: %s\n", missing.c_str());
  return status_no_sandbox;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    print_usage();
    return status_usage;
  }
  const char* path = argv[1];
  escape_libbfd_messages();

  input_file input;
  if (const int status = open_input(path, &input, stdout); status != status_ok) return status;
  run_progress progress;
  begin_progress(&progress, input.size);
  // From here the run reads only its input and memory, and writes only its report, its
  // progress and libbfd's diagnostics: libbfd meets the file in memory.
  if (const int status = confine(input.opened.descriptor); status != status_ok) return status;
  file_image image;
  version_scan versions;
  file_report report;
  if (const int status = load_report(path, &input, long_sections::as_empty,
                                     choose_digest_schedule(input.size), &progress, stdout, &image,
                                     &versions, &report);
      status != status_ok) {
    return status;
  }

  print_general_information(report.size, report.md5, stdout);
  print_versions(image, versions, stdout);
  if (!report.opened) {
    print_open_failure(path, report.sections, stdout);
    return status_bfd_open;
  }
  print_sections(report.sections, report.range_md5, stdout);
  return finish_report();
}
