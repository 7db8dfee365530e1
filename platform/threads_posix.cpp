// SPDX-License-Identifier: GPL-3.0-or-later
// Threads, the shared count, the clock and the terminal on Linux. Each call here is one that
// the sandbox's filter allows: sched_getaffinity, clone for a thread, futex, clock_gettime and
// ioctl TCGETS.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <csignal>

#include "platform/threads.h"

namespace {

void* run_thread(void* handle) {
  const auto* thread = static_cast<const thread_handle*>(handle);
  thread->run(thread->argument);
  return nullptr;
}

// The futex calls on the word that counts raises. The C library has no wrapper for them.
long futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
                 timeout, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex is a plain 32-bit word");
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a thread's handle fits the record");

// What the handler blanks, set once before any interrupt is caught.
const std::atomic<std::size_t>* blanked_columns = nullptr;

// Async-signal-safe: one write, then the signal again, now with its default action (the handler
// was reset as it was called), so that the caller sees the process end by that signal.
void blank_and_end(int signal_number) {
  constexpr std::size_t most_columns = 256;
  char blanks[most_columns + 2];
  std::size_t columns = blanked_columns->load();
  if (columns > most_columns) columns = most_columns;
  std::size_t at = 0;
  blanks[at++] = '\r';
  for (std::size_t i = 0; i < columns; ++i) blanks[at++] = ' ';
  blanks[at++] = '\r';
  if (columns != 0 && write(STDERR_FILENO, blanks, at) < 0) {
    // Nothing else can be done for the terminal; the process ends all the same.
  }
  raise(signal_number);
}

}  // namespace

// sched_getaffinity itself, not sysconf or std::thread::hardware_concurrency, which read
// /sys and /proc first.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count < 1 ? 1 : static_cast<unsigned>(count);
}

bool start_thread(thread_handle* thread, void (*run)(void*), void* argument) {
  thread->run = run;
  thread->argument = argument;
  pthread_t started;
  if (pthread_create(&started, nullptr, run_thread, thread) != 0) return false;
  thread->system = static_cast<std::uintptr_t>(started);
  thread->running = true;
  return true;
}

void join_thread(thread_handle* thread) {
  if (!thread->running) return;
  pthread_join(static_cast<pthread_t>(thread->system), nullptr);
  thread->running = false;
}

// The raise is seen by a waiter that came before it through `waiting`, and by one that comes
// after it through `raises`, which the waiter reads before it sleeps: the kernel sleeps only
// while the word still holds what the waiter read.
void raise_count(shared_count* count, std::uint64_t value) {
  count->value.store(value);
  count->raises.fetch_add(1);
  if (count->waiting.load() != 0) futex_wake_all(&count->raises);
}

std::uint64_t wait_for_count(shared_count* count, std::uint64_t seen, unsigned timeout_ms) {
  count->waiting.fetch_add(1);
  const std::uint32_t raises = count->raises.load();
  std::uint64_t value = count->value.load();
  if (value == seen) {
    const timespec timeout{static_cast<time_t>(timeout_ms / 1000),
                           static_cast<long>(timeout_ms % 1000) * 1000000};
    futex_wait(&count->raises, raises, timeout_ms == 0 ? nullptr : &timeout);
    value = count->value.load();
  }
  count->waiting.fetch_sub(1);
  return value;
}

std::uint64_t clock_milliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void blank_line_on_interrupt(const std::atomic<std::size_t>* columns) {
  blanked_columns = columns;
  struct sigaction action {};
  action.sa_handler = blank_and_end;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;  // a background job's SIGINT, say
    }
    sigaction(signal_number, &action, nullptr);
  }
}
