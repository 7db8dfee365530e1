// SPDX-License-Identifier: GPL-3.0-or-later
// The hand-off between the broker, its workers' template and the workers, over UNIX sockets: the
// broker sends a file's open descriptor (SCM_RIGHTS) with its size and path to the template,
// which forks a worker for it and hands the broker the worker's channel and standard error; the
// worker answers on its channel with the file's report, or what kept it from one, under the
// request's token. A worker that serves more than one file (--reuse-workers) receives the next
// ones on its channel, from the broker. The broker opens; a worker reads what it is given and
// nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One file for a worker.
struct handoff_request {
  std::uint64_t token = 0;     // the broker's name for the job, which the answer carries back
  std::uint64_t size = 0;      // the file's size, as its status gave it when it was opened
  bool second_thread = false;  // the worker may digest on a second thread: processors are idle
  // To the template only: whether the worker serves more files after this one, and the limit of
  // its address space (0: none), which it sets on itself before it reads a byte.
  bool keep_serving = false;
  std::uint64_t memory_limit = 0;
  std::string path;  // names the file in libbfd's diagnostics; never opened
};

// Sends `request` and `file`, the open descriptor, on `channel`: false, with errno set, when the
// socket refuses it (the worker has gone). The broker's copy of `file` stays open: it closes it.
bool send_request(int channel, int file, const handoff_request& request);

enum class request_result {
  received,  // a request, whose descriptor landed in the input's slot
  ended,     // the broker closed the channel: the worker's work is done
  broken,    // anything else: a message cut short or malformed, or a descriptor elsewhere
};

// Receives the next request on `channel`, blocking; its descriptor must land at `slot`, the
// lowest free number, which is the one the worker's sandbox lets it read and close.
request_result receive_request(int channel, int slot, handoff_request* request);

// What the template tells the broker of the worker it forked for a request: the worker's process
// id, or where the system refused one, the error number; with the broker's ends of the worker's
// channel and standard error.
struct spawned_worker {
  std::uint64_t token = 0;
  int pid = -1;    // -1 when no worker was made
  int error = 0;   // then, why
  int channel = -1;
  int diagnostics = -1;
};

// Sends `worker` on the template's `control` socket, its two descriptors with it when it has
// them: false when the broker has gone.
bool send_spawned(int control, const spawned_worker& worker);

enum class spawned_result { received, none, broken };

// Receives the template's next message on `control`, not blocking: none when none waits, broken
// when what came is no such message (the template is gone, or out of step).
spawned_result receive_spawned(int control, spawned_worker* worker);

// The largest answer header's length field that take_answer reads, for a file of `size` bytes:
// an answer grows with the file, never past a few times its size.
std::size_t largest_answer(std::uint64_t size);

// The bytes of an answer's header, which say how long the rest is.
constexpr std::size_t answer_header_size = 24;

// What a worker's answer holds.
enum class answer_kind : std::uint32_t {
  report,      // the payload is the encoded report (batch/report_codec.h)
  read_error,  // the payload says in words why the file could not be read whole
  no_memory,   // the worker could not have the memory the file needed
  libbfd,      // libbfd could not open the image; the payload is its reason
};

// Sends the answer to the request of `token`: false when the channel is gone.
bool send_answer(int channel, std::uint64_t token, answer_kind kind, const std::string& payload);

// An answer as the broker reads it.
struct handoff_answer {
  std::uint64_t token = 0;
  answer_kind kind = answer_kind::report;
  std::string payload;
};

// What take_answer found in the bytes a worker has sent so far.
enum class answer_result { whole, partial, broken };

// Takes the first answer out of `*pending`, the bytes received from a worker: whole when an
// answer was complete (and removed), partial when more bytes must come, broken when what came
// can be no answer (a bad header, a kind out of range, a payload longer than `largest`).
answer_result take_answer(std::string* pending, std::size_t largest, handoff_answer* answer);

// How many more bytes of `pending` the answer being received needs: the rest of its header, or,
// once the header is whole, the rest of its payload as the header says. The broker reads no more
// than this, so a worker can make it hold no more than one answer's bytes.
std::size_t answer_bytes_wanted(const std::string& pending);
