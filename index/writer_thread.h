// SPDX-License-Identifier: GPL-3.0-or-later
// The index's one writer on a thread of its own, so that the broker goes on handing files to its
// workers while SQLite writes: the broker queues each path's rows, the thread writes them in
// order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "index/database.h"
#include "platform/threads.h"

struct writer_thread {
  index_writer* writer = nullptr;
  // The most rows that wait to be written: past it the broker waits, so that a writer slower than
  // the workers holds no more than this in memory.
  std::uint64_t most_queued_rows = 200000;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<path_rows> queue;
  std::vector<path_rows> spare;  // written, kept for their vectors' capacity
  std::uint64_t queued_rows = 0;
  bool ending = false;
  bool failed = false;  // the writer failed: writer->problem says why
  bool tried = false;   // the thread was asked for (the system may have refused it)
  thread_handle thread;
};

// A spent path_rows to fill (one that was written, with its capacity), or a new one.
path_rows take_spare_rows(writer_thread* writing);

// Queues `rows` for the thread, started on the first call so that it runs confined as the
// calling thread then is. Waits while the queue is full. Where the system refuses the thread,
// writes them itself. False once the writer has failed.
bool queue_rows(writer_thread* writing, path_rows&& rows);

// Waits until every queued path is written, and ends the thread; the batch in flight is not
// committed. False when the writer failed, with writing->writer->problem.
bool finish_writing(writer_thread* writing);
