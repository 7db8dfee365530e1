// SPDX-License-Identifier: GPL-3.0-or-later
// The hand-off between the broker and a worker over their UNIX socket: the broker sends each
// file's open descriptor (SCM_RIGHTS) with its size and path; the worker answers with the
// file's report, or what kept it from one, under the request's token. The broker opens; the
// worker reads what it is given and nothing else.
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
  std::string path;            // names the file in libbfd's diagnostics; never opened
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

// The tokens of the whole requests in `bytes`, what a channel held that its worker never took:
// the broker hands those files to another worker.
std::vector<std::uint64_t> tokens_of_requests(const std::string& bytes);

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
