// SPDX-License-Identifier: GPL-3.0-or-later
// What a run's second thread and its progress line need from the system: the processors it
// may use, a thread, a count that one thread raises and another waits on, a clock and the
// terminal. One source per system implements it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// How many processors this process may run on, asked of the system without opening a file,
// so it works in the sandbox too. At least 1: a system that cannot tell counts as one.
unsigned usable_processors();

// A thread that start_thread began. It must be joined before the program returns from main:
// nothing ends it from outside.
// It must not move while the thread runs.
struct thread_handle {
  std::uintptr_t system = 0;  // the system's handle on the thread
  bool running = false;
  void (*run)(void*) = nullptr;
  void* argument = nullptr;
};

// Starts `run(argument)` on a new thread. False, with nothing started, when the system
// refuses one (no memory, a limit on threads): the caller then does the work itself.
bool start_thread(thread_handle* thread, void (*run)(void*), void* argument);

// Waits for the thread to return and lets go of it; nothing when it was never started.
void join_thread(thread_handle* thread);

// A count that one thread raises and others wait on, such as the bytes of a load that are in
// place. Every raise wakes every waiter, so a raise with an unchanged value also serves as a
// knock. Zero-initialised it is ready; it must not move while a thread waits on it.
struct shared_count {
  std::atomic<std::uint64_t> value{0};
  std::atomic<std::uint32_t> raises{0};   // one more at every raise: what a waiter sleeps on
  std::atomic<std::uint32_t> waiting{0};  // how many wait, so that a raise costs no system
                                          // call when none does
  std::uintptr_t system[2] = {0, 0};      // a lock and a condition where the system needs them
};

// Sets the count to `value`, whose writes before it are then seen by every thread that reads
// the new value, and wakes the waiters.
void raise_count(shared_count* count, std::uint64_t value);

// Returns the count as soon as it differs from `seen`, or at the next raise, or when
// `timeout_ms` have passed (never, when it is 0), whichever comes first: a caller that needs
// a given value loops.
std::uint64_t wait_for_count(shared_count* count, std::uint64_t seen, unsigned timeout_ms);

// Milliseconds from some fixed point in the past; never goes back.
std::uint64_t clock_milliseconds();

// Whether standard error is a terminal that a person watches: on Windows a console, not the
// NUL device nor a pipe.
bool standard_error_is_terminal();

// From here on, an interrupt that ends the process (SIGINT and SIGTERM; on Windows, Ctrl+C and
// Ctrl+Break) first blanks the `*columns` characters that a line on standard error shows and
// returns the cursor to where the line began; the process then ends as the interrupt would have
// ended it. An interrupt that the caller ignores stays ignored. `*columns` may change at any time.
void blank_line_on_interrupt(const std::atomic<std::size_t>* columns);
