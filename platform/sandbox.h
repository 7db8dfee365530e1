// SPDX-License-Identifier: GPL-3.0-or-later
// What the program needs from the system to confine itself once its input is open; one source
// per system implements it.
#pragma once

// The two layers of confinement, as the system offers them: on Linux, Landlock and a seccomp
// system-call filter; on Windows, a low-integrity token and the process mitigation policies.
struct sandbox_layers {
  bool file_system = true;   // no file opened, created, removed or run by its path
  bool system_calls = true;  // no new process, program, socket, debugger or executable memory
};

// Confines the process for the rest of its life to reading and closing `input` (a descriptor
// it opened, or -1 for none), writing on its standard output and error, using memory, starting
// threads and ending. Asked for both layers (the program always is), it enters both; the tests
// ask for one at a time, to see that each holds on its own. Returns the layers that took hold:
// a system that lacks one (an older kernel, one with Landlock disabled at boot, an older
// Windows) leaves it out, and the run goes on without it. Call it once, while the process has
// a single thread, after every file the run reads is open: nothing can be opened afterwards.
sandbox_layers enter_sandbox(int input, sandbox_layers wanted = {});
