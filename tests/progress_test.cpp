// SPDX-License-Identifier: GPL-3.0-or-later
// The progress line: on a terminal, for a large file, drawn in place and erased before the
// report, so that the terminal ends showing the report alone; nowhere else, and never for a
// smaller file.
#include "report/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/hostile_files.h"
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

// What `draw` writes to standard error, which the progress line is drawn on.
template <typename Draw>
std::string written_to_standard_error(Draw draw) {
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  std::FILE* sink = std::tmpfile();
  if (saved < 0 || sink == nullptr) throw std::runtime_error("cannot take standard error");
  dup2(fileno(sink), STDERR_FILENO);
  draw();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string written;
  std::rewind(sink);
  for (int c = std::fgetc(sink); c != EOF; c = std::fgetc(sink)) written += static_cast<char>(c);
  std::fclose(sink);
  return written;
}

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// One call of redraw_progress in a run of 100 GiB, with the counts and the clock as the row
// sets them. The rows run in order on one run_progress, each on what the ones before drew.
struct drawing_case {
  const char* name;
  std::uint64_t loaded;
  std::uint64_t digested;
  std::uint64_t since_begun_ms;  // how long ago the run began
  std::uint64_t since_drawn_ms;  // how long ago the line was last drawn; 0: never
  bool draws;
  const char* screen;  // what the terminal shows afterwards
};

const drawing_case drawing_cases[] = {
    // The first drawing comes at once, as the first piece is loaded.
    {"the first drawing", 8 * mib, 0, 5, 0, true,
     "vaskol: 8 of 102400 MiB loaded, 0 MiB digested, 0 MiB/s"},
    // At most four drawings a second: a redraw every 25 ms would draw this.
    {"100 ms after the last drawing", 100 * mib, 50 * mib, 105, 100, false,
     "vaskol: 8 of 102400 MiB loaded, 0 MiB digested, 0 MiB/s"},
    // The rate is MiB digested a second since the run began: 71299.9 MiB in 100 s. Per
    // millisecond instead, it shows 0.
    {"a quarter of a second after the last", 80000 * mib, 71299 * mib + 9 * mib / 10, 100000, 250,
     true, "vaskol: 80000 of 102400 MiB loaded, 71299 MiB digested, 712 MiB/s"},
    // The same bytes in 10,000 s: a line two characters shorter, which must blank the tail
    // of the longer one, or the terminal shows "7 MiB/s/s".
    {"a shorter line over a longer one", 80000 * mib, 71299 * mib + 9 * mib / 10, 10000000, 1000,
     true, "vaskol: 80000 of 102400 MiB loaded, 71299 MiB digested, 7 MiB/s"},
};

TEST(ProgressLine, IsDrawnInPlaceAtMostFourTimesASecond) {
  run_progress progress;
  progress.terminal = true;  // as begin_progress finds it on a terminal
  progress.total = std::size_t{100} << 30;
  std::string terminal;
  for (const drawing_case& row : drawing_cases) {
    SCOPED_TRACE(row.name);
    raise_count(&progress.loaded, row.loaded);
    raise_count(&progress.digested, row.digested);
    const std::uint64_t now = clock_milliseconds();
    progress.started_ms = now - row.since_begun_ms;
    if (row.since_drawn_ms != 0) progress.drawn_ms = now - row.since_drawn_ms;
    const std::string written = written_to_standard_error([&] { redraw_progress(&progress); });
    EXPECT_EQ(!written.empty(), row.draws) << written;
    terminal += written;
    EXPECT_EQ(screen_after(terminal), row.screen) << terminal;
  }
  // Erased, the line leaves nothing behind, and what comes next begins where it began.
  terminal += written_to_standard_error([&] { erase_progress(&progress); });
  EXPECT_EQ(screen_after(terminal + "Sections:\n"), "Sections:\n");
}

struct terminal_case {
  const char* name;
  std::size_t size;     // of the file: a small program (or object) followed by zeros
  bool piped;           // read through a pipe, whose status gives no size
  bool report_to_file;  // standard output in a file, standard error alone on the terminal
  bool shows_line;
  bool libbfd_warns;  // the file is an object that libbfd writes a warning about
};

const terminal_case terminal_cases[] = {
    // The line is drawn, and the report that follows covers no trace of it.
    {"a large file", progress_size, false, false, true, false},
    // A stream's size is known once it is in: it shows the line without a total.
    {"a large stream", progress_size, true, false, true, false},
    // Erased, not merely overwritten: with the report elsewhere the terminal ends blank.
    {"a large file whose report goes to a file", progress_size, false, true, true, false},
    // Below the size nothing at all reaches the terminal but the report.
    {"a file one byte short of large", progress_size - 1, false, false, false, false},
    // Erased before libbfd reads the file, or its warning follows the line on the same row:
    // "... MiB/sBFD: ...: warning: ...".
    {"a large object that libbfd warns about", progress_size, false, false, true, true},
};

void PrintTo(const terminal_case& row, std::ostream* out) { *out << row.name; }

// The first count of loaded MiB that the terminal received, or -1 when no line shows one.
long first_loaded_count(const std::string& terminal) {
  const std::string start = "\rvaskol: ";
  const std::size_t at = terminal.find(start);
  if (at == std::string::npos) return -1;
  return std::strtol(terminal.c_str() + at + start.size(), nullptr, 10);
}

class OnATerminal : public testing::TestWithParam<terminal_case> {};

TEST_P(OnATerminal, TheTerminalEndsShowingTheReportAlone) {
  const terminal_case& row = GetParam();
  using namespace fixture;
  pe_image image;
  image.sections.push_back({.name = ".text", .data = pattern_bytes(0x300, 1)});
  image.sections.push_back({.name = ".rsrc", .data = version_record(1, 2, 3, 4)});
  temp_dir dir;
  const std::string file =
      dir.write("large.exe", row.libbfd_warns ? hostile::comdat_name_in_string_table_size()
                                              : write_pe_image(image));
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(row.size)), 0);

  // Where standard error is no terminal, as in a script, nothing reaches it but libbfd's
  // warnings.
  const run_result plain = run_vaskol({file});
  ASSERT_EQ(plain.status(), 0);
  EXPECT_EQ(plain.err.empty(), !row.libbfd_warns) << plain.err;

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
    // A file of known size is loaded in pieces, so the line shows the load under way: a
    // single read of the whole file would show it only once all is in.
    if (!row.piped) {
      const long first = first_loaded_count(run.terminal);
      EXPECT_GE(first, 0);
      EXPECT_LT(first, 256) << run.terminal;
    }
  } else {
    EXPECT_EQ(run.terminal, as_on_a_terminal(plain.out));
  }
  EXPECT_EQ(screen_after(run.terminal), plain.err + (row.report_to_file ? "" : plain.out));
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
