// SPDX-License-Identifier: GPL-3.0-or-later
// The sanitizer build's defaults for the program, which runs in its sandbox (linked into the
// program alone, not into the tests). LeakSanitizer's check at exit stops the threads with
// ptrace and reads /proc, which the sandbox refuses, so it is off: the tests that call libbfd
// in their own process, and the fuzzers, check for leaks. Symbolising would run a program or
// open the executable's debug information; frames are printed as module+offset instead, and
// scripts/symbolize names them afterwards. ASAN_OPTIONS and UBSAN_OPTIONS still override.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "detect_leaks=0:symbolize=0";
}

extern "C" __attribute__((visibility("default"))) const char* __ubsan_default_options() {
  return "symbolize=0";
}
