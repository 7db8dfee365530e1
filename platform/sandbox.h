// SPDX-License-Identifier: GPL-3.0-or-later
// What the programs need from the system to confine themselves once their files are open; one
// source per system implements it.
#pragma once

#include <string>
#include <vector>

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

// Confines the template of the batch workers as enter_sandbox does the report, but that it keeps
// `control`, the socket on which the broker sends it each file's descriptor (which lands at
// `input_slot`, the lowest number free once the others are closed) and it answers with the
// worker it forked for the file. Its workers inherit both layers: the filter lets the template
// make a worker's channel and pipe and fork it, which seal_worker takes back. The number of
// `control` is the one that a worker's channel takes: its rules name that number.
sandbox_layers enter_template_sandbox(int control, int input_slot, sandbox_layers wanted = {});

// Seals a worker that the template forked, once its descriptors are in place, with a small
// filter over the template's: from here it can fork, duplicate, close (but `input_slot`), make
// pipes and sockets, send descriptors, change its limits or add filters no more, and signals
// only itself. Returns 0, or the error of the seccomp call (the worker then does not go on).
int seal_worker(int input_slot);

// The batch broker's confinement, in two steps, since a process forked between them (a template
// of its workers) is to have the first alone. Each step returns the one layer it enters, the
// other left false with no error, as not asked for: checked with missing_sandbox_layers, a step's
// result goes with {true, false} (the file system's) or {false, true} (the system calls').

// Landlock for the broker, which walks directories, opens files and forks workers: from here
// on it, and every process it forks, may read any file and list any directory, and write (and
// truncate) only the regular files `writable_files` (an index's database, its -wal and -shm),
// which must exist: no file can be made, removed or renamed, nor run. Signals and abstract
// UNIX sockets stay inside its domain (from Landlock's ABI 6). Call it while the process has a
// single thread.
sandbox_layers enter_broker_file_system(const std::vector<std::string>& writable_files);

// The broker's system calls: no new privileges; run as root (or with any capability), every
// capability dropped but reading any file (CAP_DAC_READ_SEARCH), in each set, the bounding set
// among them, and none ambient; then a filter that lets it through the calls a broker makes
// alone. It can run no program, trace or read another process, make a socket, change a file's
// mode, owner, times or extended attributes, or reach BPF, namespaces, mounts, modules, reboot
// or the clock. Binds every thread.
sandbox_layers enter_broker_system_calls();

// Both steps in turn, as a broker that forks no template between them takes them.
sandbox_layers enter_broker_sandbox(const std::vector<std::string>& writable_files = {});

// Confines vaskol-index serve, whose socket listens and whose database is open, as the broker
// is but that it may open `database_files` alone (the database, read-only in SQLite's hands, and
// its -wal and -shm, each of which must exist) and list no directory: a page served from memory
// needs no other file.
sandbox_layers enter_server_sandbox(const std::vector<std::string>& database_files);

// Whether the user asked that a run fail rather than go on with a layer missing: the
// environment's VASKOL_SANDBOX is "require". Any other value, or none, lets a run go on without
// a layer that the system lacks.
bool sandbox_required();

// A layer's name as messages give it: "Landlock" and "the seccomp filter" on Linux.
const char* sandbox_layer_name(bool file_system);

// What is missing of `wanted` in `entered`, and why ("Landlock: Function not implemented"); ""
// when every layer asked for took hold.
std::string missing_sandbox_layers(const sandbox_layers& wanted, const sandbox_layers& entered);
