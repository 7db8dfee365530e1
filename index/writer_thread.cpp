// SPDX-License-Identifier: GPL-3.0-or-later
// The writer's thread: a queue under one lock, which the broker fills and the thread drains.
#include "index/writer_thread.h"

#include <utility>

namespace {

void write_queued(void* context) {
  auto* writing = static_cast<writer_thread*>(context);
  std::unique_lock<std::mutex> held(writing->lock);
  for (;;) {
    writing->changed.wait(held, [writing] { return !writing->queue.empty() || writing->ending; });
    if (writing->queue.empty()) return;
    path_rows rows = std::move(writing->queue.front());
    writing->queue.pop_front();
    held.unlock();
    const bool written = write_path_rows(writing->writer, rows);
    held.lock();
    writing->queued_rows -= row_count(rows);
    if (writing->spare.size() < 64) writing->spare.push_back(std::move(rows));
    if (!written) {
      // What is queued is lost with the batch in flight; the broker learns of it at its next
      // queue_rows.
      writing->failed = true;
      writing->queue.clear();
      writing->queued_rows = 0;
    }
    writing->changed.notify_all();
    if (!written) return;
  }
}

}  // namespace

path_rows take_spare_rows(writer_thread* writing) {
  const std::lock_guard<std::mutex> held(writing->lock);
  if (writing->spare.empty()) return {};
  path_rows rows = std::move(writing->spare.back());
  writing->spare.pop_back();
  return rows;
}

bool queue_rows(writer_thread* writing, path_rows&& rows) {
  if (!writing->tried) {
    writing->tried = true;
    start_thread(&writing->thread, write_queued, writing);
  }
  if (!writing->thread.running) {
    if (writing->failed) return false;
    writing->failed = !write_path_rows(writing->writer, rows);
    return !writing->failed;
  }
  const std::uint64_t count = row_count(rows);
  std::unique_lock<std::mutex> held(writing->lock);
  // A path of more rows than the queue holds waits for an empty queue, and then goes alone.
  writing->changed.wait(held, [writing, count] {
    return writing->failed || writing->queued_rows == 0 ||
           writing->queued_rows + count <= writing->most_queued_rows;
  });
  if (writing->failed) return false;
  writing->queued_rows += count;
  writing->queue.push_back(std::move(rows));
  writing->changed.notify_all();
  return true;
}

bool finish_writing(writer_thread* writing) {
  if (writing->thread.running) {
    {
      const std::lock_guard<std::mutex> held(writing->lock);
      writing->ending = true;
    }
    writing->changed.notify_all();
    join_thread(&writing->thread);
  }
  return !writing->failed;
}
