// SPDX-License-Identifier: GPL-3.0-or-later
// The progress line: on a terminal, for a large file, drawn in place and erased before the
// report, so that the terminal ends showing the report alone; nowhere else, and never for a
// smaller file.
#include "report/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/pe_writer.h"
#include "tests/support/row_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

// What a terminal shows once it has received `bytes`: a carriage return takes the cursor back
// to the start of its line, where the next characters overwrite the old, and a line feed to
// the next line. Every other byte takes one column; blanks at the end of a line are dropped.
std::string screen_after(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : bytes) {
    if (c == '\r' || c == '\n') {
      column = 0;
      if (c == '\n') lines.emplace_back();
      continue;
    }
    std::string& line = lines.back();
    if (line.size() <= column) line.resize(column + 1, ' ');
    line[column++] = c;
  }
  std::string shown;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t end = lines[i].find_last_not_of(' ');
    if (end != std::string::npos) shown += lines[i].substr(0, end + 1);
    if (i + 1 < lines.size()) shown += '\n';
  }
  return shown;
}

// Whether `text` holds `pattern` somewhere, each # in it standing for a number.
bool holds_line(const std::string& text, const std::string& pattern) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::size_t at = start;
    std::size_t p = 0;
    for (; p < pattern.size() && at < text.size(); ++p) {
      if (pattern[p] != '#') {
        if (text[at] != pattern[p]) break;
        ++at;
        continue;
      }
      const std::size_t digits = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      if (at == digits) break;
    }
    if (p == pattern.size()) return true;
  }
  return false;
}

// The report as a terminal receives it: each line end as CR LF.
std::string as_on_a_terminal(const std::string& report) {
  std::string out;
  for (const char c : report) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

struct terminal_case {
  const char* name;
  std::size_t size;     // of the file: a small program followed by zeros
  bool piped;           // read through a pipe, whose status gives no size
  bool report_to_file;  // standard output in a file, standard error alone on the terminal
  bool shows_line;
};

const terminal_case terminal_cases[] = {
    // The line is drawn, and the report that follows covers no trace of it.
    {"a large file", progress_size, false, false, true},
    // A stream's size is known once it is in: it shows the line without a total.
    {"a large stream", progress_size, true, false, true},
    // Erased, not merely overwritten: with the report elsewhere the terminal ends blank.
    {"a large file whose report goes to a file", progress_size, false, true, true},
    // Below the size nothing at all reaches the terminal but the report.
    {"a file one byte short of large", progress_size - 1, false, false, false},
};

void PrintTo(const terminal_case& row, std::ostream* out) { *out << row.name; }

class OnATerminal : public testing::TestWithParam<terminal_case> {};

TEST_P(OnATerminal, TheTerminalEndsShowingTheReportAlone) {
  const terminal_case& row = GetParam();
  using namespace fixture;
  pe_image image;
  image.sections.push_back({.name = ".text", .data = pattern_bytes(0x300, 1)});
  image.sections.push_back({.name = ".rsrc", .data = version_record(1, 2, 3, 4)});
  temp_dir dir;
  const std::string file = dir.write("large.exe", write_pe_image(image));
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(row.size)), 0);

  // Where standard error is no terminal, as in a script, nothing reaches it.
  const run_result plain = run_vaskol({file});
  ASSERT_EQ(plain.status(), 0);
  EXPECT_EQ(plain.err, "");

  run_options options;
  options.terminal = true;
  const std::string report_file = dir.path() + "/report";
  if (row.report_to_file) options.stdout_path = report_file;
  const run_result run = row.piped ? run_program({"/bin/sh", "-c",
                                                  "cat " + shell_quote(file) + " | " +
                                                      shell_quote(vaskol_path()) + " /dev/stdin"},
                                                 options)
                                   : run_vaskol({file}, options);
  ASSERT_EQ(run.status(), 0) << run.terminal;
  if (row.shows_line) {
    EXPECT_TRUE(holds_line(run.terminal, row.piped
                                             ? "\rvaskol: # MiB loaded, # MiB digested, # MiB/s"
                                             : "\rvaskol: # of 256 MiB loaded, # MiB "
                                               "digested, # MiB/s"))
        << run.terminal;
  } else {
    EXPECT_EQ(run.terminal, as_on_a_terminal(plain.out));
  }
  EXPECT_EQ(screen_after(run.terminal), row.report_to_file ? "" : plain.out);
  if (row.report_to_file) {
    const bytes written = read_file(report_file);
    EXPECT_EQ(std::string(written.begin(), written.end()), plain.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OnATerminal, testing::ValuesIn(terminal_cases), row_name());

// A run that an interrupt ends while its line is shown (Ctrl+C, timeout's SIGTERM) erases the
// line first, and still ends by that signal, as the shell must see it. The stream brings 300 MiB
// and then nothing more, so the run is waiting with its line drawn when the signal comes.
TEST(OnATerminal, AnInterruptErasesTheLineAndEndsTheRunByItsSignal) {
  struct signal_case {
    const char* name;
    int number;
  };
  const signal_case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
  for (const signal_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string status_file = dir.path() + "/status";
    const std::string command =
        "(head -c 300M /dev/zero; sleep 4) | { timeout --preserve-status -s " +
        std::string(c.name + 3) + " 2 " + shell_quote(vaskol_path()) + " /dev/stdin; echo $? > " +
        shell_quote(status_file) + "; }";
    run_options options;
    options.terminal = true;
    const run_result run = run_program({"/bin/sh", "-c", command}, options);
    ASSERT_EQ(run.status(), 0) << run.terminal;
    const fixture::bytes status = read_file(status_file);
    EXPECT_EQ(std::string(status.begin(), status.end()), std::to_string(128 + c.number) + "\n");
    EXPECT_TRUE(holds_line(run.terminal, "\rvaskol: # MiB loaded, # MiB digested, # MiB/s"))
        << run.terminal;
    EXPECT_EQ(screen_after(run.terminal), "");
  }
}

}  // namespace
