// SPDX-License-Identifier: GPL-3.0-or-later
// The shared counts of a run and its progress line on standard error.
#include "report/progress.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// At most four drawings a second: enough to see it move, too few to cost anything.
constexpr std::uint64_t redraw_interval_ms = 250;

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

// Room for the longest line, whose counts have 20 digits each.
constexpr std::size_t line_capacity = 128;

// Writes `text` to standard error as it is, which is unbuffered: each piece reaches the
// terminal at once.
void put(const char* text, std::size_t length) { std::fwrite(text, 1, length, stderr); }

// The line as it is drawn, without the carriage return that puts it in place: how much of
// `total` (0: unknown) is loaded and digested, in MiB, and the digest's rate since the load
// began. Short, so that it fits a terminal of 80 columns, where a carriage return brings the
// cursor back to its start.
void format_line(std::size_t total, std::uint64_t loaded, std::uint64_t digested,
                 std::uint64_t elapsed_ms, char* line, std::size_t capacity) {
  const std::uint64_t rate = elapsed_ms == 0 ? 0 : digested * 1000 / elapsed_ms / mebibyte;
  if (total != 0) {
    std::snprintf(line, capacity,
                  "vaskol: %" PRIu64 " of %" PRIu64 " MiB loaded, %" PRIu64
                  " MiB digested, %" PRIu64 " MiB/s",
                  loaded / mebibyte, static_cast<std::uint64_t>(total) / mebibyte,
                  digested / mebibyte, rate);
  } else {
    std::snprintf(line, capacity,
                  "vaskol: %" PRIu64 " MiB loaded, %" PRIu64 " MiB digested, %" PRIu64 " MiB/s",
                  loaded / mebibyte, digested / mebibyte, rate);
  }
}

// How many characters of the line the terminal shows, for an interrupt to blank: the drawing
// thread keeps it, an interrupt may come on any thread.
std::atomic<std::size_t> shown_on_terminal{0};

}  // namespace

void begin_progress(run_progress* progress, std::size_t total) {
  // A small file never shows the line, so it is spared the question.
  progress->terminal = (total == 0 || total >= progress_size) && standard_error_is_terminal();
  progress->total = total;
  progress->started_ms = progress->terminal ? clock_milliseconds() : 0;
  // SIGINT and SIGTERM would end the run with its line left on the screen.
  if (progress->terminal) blank_line_on_interrupt(&shown_on_terminal);
}

void note_loaded(run_progress* progress, std::size_t loaded) {
  raise_count(&progress->loaded, loaded);
  redraw_progress(progress);
}

void note_digested(run_progress* progress, std::size_t digested) {
  raise_count(&progress->digested, digested);
}

void redraw_progress(run_progress* progress) {
  if (!progress->terminal) return;
  const std::uint64_t loaded = progress->loaded.value.load(std::memory_order_relaxed);
  if (loaded == loading_failed) return;
  const std::size_t large_from = progress->total != 0 ? progress->total : loaded;
  if (large_from < progress_size) return;
  const std::uint64_t now = clock_milliseconds();
  if (progress->drawn_once && now - progress->drawn_ms < redraw_interval_ms) return;
  progress->drawn_once = true;
  progress->drawn_ms = now;

  char line[line_capacity];
  format_line(progress->total, loaded, progress->digested.value.load(std::memory_order_relaxed),
              now - progress->started_ms, line, sizeof line);
  draw_progress_line(line, &progress->shown_length);
  shown_on_terminal.store(progress->shown_length);
}

void draw_progress_line(std::string_view line, std::size_t* shown_length) {
  if (line.size() > line_capacity) line = line.substr(0, line_capacity);
  // A carriage return, the new line over the old, and blanks over what the old one had
  // beyond it, all in one write.
  char drawn[1 + 2 * line_capacity];
  drawn[0] = '\r';
  std::memcpy(drawn + 1, line.data(), line.size());
  std::size_t at = 1 + line.size();
  for (std::size_t i = line.size(); i < *shown_length && i < line_capacity; ++i) drawn[at++] = ' ';
  put(drawn, at);
  if (line.size() > *shown_length) *shown_length = line.size();
}

void erase_progress(run_progress* progress) {
  if (progress->shown_length == 0) return;
  shown_on_terminal.store(0);
  erase_progress_line(&progress->shown_length);
}

void erase_progress_line(std::size_t* shown_length) {
  if (*shown_length == 0) return;
  char erased[2 + line_capacity];
  std::size_t at = 0;
  erased[at++] = '\r';
  for (std::size_t i = 0; i < *shown_length && i < line_capacity; ++i) erased[at++] = ' ';
  erased[at++] = '\r';
  put(erased, at);
  *shown_length = 0;
}
