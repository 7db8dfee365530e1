// SPDX-License-Identifier: GPL-3.0-or-later
// Threads, the shared count, the clock and the terminal on Windows. MinGW-w64's win32-threads
// toolchain has no std::thread, so these are the system's own calls; all of them are in
// kernel32 from Windows Vista on, so the program still starts on any Windows that it did.
#include <process.h>
#include <windows.h>

#include "platform/threads.h"

namespace {

unsigned __stdcall run_thread(void* handle) {
  const auto* thread = static_cast<const thread_handle*>(handle);
  thread->run(thread->argument);
  return 0;
}

// A slim reader/writer lock and a condition variable are each one pointer, ready when zero,
// as the count's zero-initialised words are.
static_assert(sizeof(SRWLOCK) == sizeof(std::uintptr_t) &&
                  sizeof(CONDITION_VARIABLE) == sizeof(std::uintptr_t),
              "the lock and the condition fit the count's words");

SRWLOCK* lock_of(shared_count* count) { return reinterpret_cast<SRWLOCK*>(&count->system[0]); }

CONDITION_VARIABLE* condition_of(shared_count* count) {
  return reinterpret_cast<CONDITION_VARIABLE*>(&count->system[1]);
}

}  // namespace

// The processors of the process's affinity mask, which covers its processor group: at most 64.
unsigned usable_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  const int count = __builtin_popcountll(static_cast<unsigned long long>(process));
  return count < 1 ? 1 : static_cast<unsigned>(count);
}

// _beginthreadex rather than CreateThread: the C runtime then sets up its own state for the
// thread, which anything it calls may use.
bool start_thread(thread_handle* thread, void (*run)(void*), void* argument) {
  thread->run = run;
  thread->argument = argument;
  const std::uintptr_t started = _beginthreadex(nullptr, 0, run_thread, thread, 0, nullptr);
  if (started == 0) return false;
  thread->system = started;
  thread->running = true;
  return true;
}

void join_thread(thread_handle* thread) {
  if (!thread->running) return;
  const auto handle = reinterpret_cast<HANDLE>(thread->system);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  thread->running = false;
}

void raise_count(shared_count* count, std::uint64_t value) {
  AcquireSRWLockExclusive(lock_of(count));
  count->value.store(value);
  count->raises.fetch_add(1);
  const bool waited = count->waiting.load() != 0;
  ReleaseSRWLockExclusive(lock_of(count));
  if (waited) WakeAllConditionVariable(condition_of(count));
}

std::uint64_t wait_for_count(shared_count* count, std::uint64_t seen, unsigned timeout_ms) {
  AcquireSRWLockExclusive(lock_of(count));
  const std::uint32_t raises = count->raises.load();
  if (count->value.load() == seen) {
    count->waiting.fetch_add(1);
    const DWORD deadline = timeout_ms == 0 ? INFINITE : timeout_ms;
    // A wake that is not a raise (Windows allows them) sleeps again, for the whole time.
    while (count->raises.load() == raises &&
           SleepConditionVariableSRW(condition_of(count), lock_of(count), deadline, 0)) {
    }
    count->waiting.fetch_sub(1);
  }
  const std::uint64_t value = count->value.load();
  ReleaseSRWLockExclusive(lock_of(count));
  return value;
}

// GetTickCount64 ticks at the system timer's rate, 10 to 16 ms: ample for a progress line.
std::uint64_t clock_milliseconds() { return GetTickCount64(); }

bool standard_error_is_terminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

namespace {

const std::atomic<std::size_t>* blanked_columns = nullptr;

// Windows runs a console's control handler on a thread of its own. Returning FALSE hands the
// event on to the default handler, which ends the process as it would have.
BOOL WINAPI blank_on_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  constexpr std::size_t most_columns = 256;
  char blanks[most_columns + 2];
  std::size_t columns = blanked_columns->load();
  if (columns > most_columns) columns = most_columns;
  DWORD at = 0;
  blanks[at++] = '\r';
  for (std::size_t i = 0; i < columns; ++i) blanks[at++] = ' ';
  blanks[at++] = '\r';
  DWORD written;
  if (columns != 0) WriteFile(GetStdHandle(STD_ERROR_HANDLE), blanks, at, &written, nullptr);
  return FALSE;
}

}  // namespace

void blank_line_on_interrupt(const std::atomic<std::size_t>* columns) {
  blanked_columns = columns;
  SetConsoleCtrlHandler(blank_on_control, TRUE);
}
