// SPDX-License-Identifier: GPL-3.0-or-later
// How far a run has come: the bytes loaded and digested, which the load and the digests share
// across threads, and the progress line that shows them on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/threads.h"

// Files from this size on show their progress, when standard error is a terminal: smaller
// ones take well under a second.
constexpr std::size_t progress_size = std::size_t{256} << 20;

// The counts that the load and the whole file's digest raise, and the state of the line.
// The counts may be raised and waited on by any thread; the line is drawn and erased by the
// thread that began it, alone. It must not move once begun.
struct run_progress {
  shared_count loaded;    // bytes of the image in place; loading_failed when the load gave up
  shared_count digested;  // bytes of the whole file that its digest has taken

  bool terminal = false;         // standard error is a terminal: the line may be shown
  std::size_t total = 0;         // the size that the file's status gives, or 0 when none
  std::uint64_t started_ms = 0;  // when the run began to load
  std::uint64_t drawn_ms = 0;    // when the line was last drawn
  bool drawn_once = false;
  std::size_t shown_length = 0;  // how many characters of the line the terminal now shows
};

// What `loaded` is raised to when the load fails: no image will come.
constexpr std::uint64_t loading_failed = ~std::uint64_t{0};

// Readies `progress` for a file of `total` bytes (0 when its status gives no size). Asks
// whether standard error is a terminal, once, and where it is, has SIGINT and SIGTERM erase the
// line before they end the run: call it before the sandbox, which allows neither.
void begin_progress(run_progress* progress, std::size_t total);

// The load's step: `loaded` bytes are in place. Raises the count, then redraws the line
// when it is due. A file whose status gave no size shows its line from progress_size loaded.
void note_loaded(run_progress* progress, std::size_t loaded);

// The whole file's digest has taken `digested` bytes. Only raises the count, so any thread
// may call it.
void note_digested(run_progress* progress, std::size_t digested);

// Draws the line when the file is large, standard error is a terminal and the last drawing
// is a quarter of a second old (the first comes at once); else nothing. Cheap enough for
// every piece of work: a clock read.
void redraw_progress(run_progress* progress);

// Erases the line, leaving the cursor where the line began, so that what comes next on the
// terminal (the report, a message, libbfd's diagnostics) shows as if no line had been.
// redraw_progress may draw it again afterwards.
void erase_progress(run_progress* progress);

// The drawing that both lines share, on standard error: `line` (at most 128 characters, the
// rest cut) over the one the terminal shows, which is `*shown_length` long and is blanked past
// the new one's end; then `*shown_length` is the longest line drawn since the last erasure.
void draw_progress_line(std::string_view line, std::size_t* shown_length);

// Blanks the `*shown_length` characters drawn, the cursor left where the line began, and sets
// `*shown_length` to 0.
void erase_progress_line(std::size_t* shown_length);
