// SPDX-License-Identifier: GPL-3.0-or-later
// What the programs need from the system to confine themselves once their files are open; one
// source per system implements it.
#pragma once

#include <string>

// The two layers of confinement, as the system offers them: on Linux, Landlock and a seccomp
// system-call filter; on Windows, a low-integrity token and the process mitigation policies.
struct sandbox_layers {
  bool file_system = true;   // no file opened, created, removed or run by its path
  bool system_calls = true;  // no new process, program, socket, debugger or executable memory
  // Why a layer that was asked for did not take hold: the system's error number, else 0.
  int file_system_error = 0;
  int system_calls_error = 0;
};

// Confines the one-file report for the rest of its life to reading and closing `input` (a
// descriptor it opened, or -1 for none), writing on its standard output and error, using memory,
// starting threads and ending. Every descriptor but the standard three and `input` is closed
// first, so that none that the caller left open (a shell's redirection, a build system's pipe)
// can be reached, and standard output's buffer is made here, where the C library may still ask
// the descriptor's status. Asked for both layers (the program always is), it enters both; the
// tests ask for one at a time, to see that each holds on its own. Returns the layers that took
// hold: a system that lacks one (an older kernel, one with Landlock disabled at boot, an older
// Windows) leaves it out, and the run goes on without it unless sandbox_required() says
// otherwise. Call it once, while the process has a single thread, after every file the run
// reads is open: nothing can be opened afterwards.
sandbox_layers enter_sandbox(int input, sandbox_layers wanted = {});

// The batch programs' two sandboxes, on Linux alone: the batch programs are built for Linux.

// Confines a batch worker as enter_sandbox does the report, but that it keeps `channel`, the
// socket on which it receives each file's descriptor and sends the file's record back, instead
// of standard output, which it may not write. The descriptors it receives land at `input_slot`
// (the lowest number free, once the others are closed), which it may read and close.
sandbox_layers enter_worker_sandbox(int channel, int input_slot, sandbox_layers wanted = {});

// Confines the batch broker, which walks directories, opens files and forks workers: from here
// on it may only read files and list directories (and, when `writable_directory` is given,
// create, write and remove files directly in that directory, which an index's database needs),
// and it can run no program, trace or read another process, nor make a socket.
sandbox_layers enter_broker_sandbox(const char* writable_directory = nullptr);

// Confines vaskol-index serve, whose socket listens and whose database is open, as the broker
// is but that it may read, write and remove files in `database_directory` alone (SQLite's -wal
// and -shm beside the database) and list no directory: a page served from memory needs no other
// file.
sandbox_layers enter_server_sandbox(const char* database_directory);

// Whether the user asked that a run fail rather than go on with a layer missing: the
// environment's VASKOL_SANDBOX is "require". Any other value, or none, lets a run go on without
// a layer that the system lacks.
bool sandbox_required();

// A layer's name as messages give it: "Landlock" and "the seccomp filter" on Linux.
const char* sandbox_layer_name(bool file_system);

// What is missing of `wanted` in `entered`, and why ("Landlock: Function not implemented"); ""
// when every layer asked for took hold.
std::string missing_sandbox_layers(const sandbox_layers& wanted, const sandbox_layers& entered);
