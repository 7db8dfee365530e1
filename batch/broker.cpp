// SPDX-License-Identifier: GPL-3.0-or-later
// The broker's loop: one thread that has its workers' template fork a worker for each file, reads
// what each worker sends under a protocol it trusts no step of, hands out files as workers and
// memory allow, ends a worker that breaks the protocol or overruns its time, and delivers
// outcomes in input order through a bounded window.
//
// Every input is a job, owned by the window alone, from the moment it is read until its outcome
// is delivered; a worker knows the jobs it holds by their ticket (their place among the inputs
// read), never by address. A job is settled once, by settle(), which takes it from the worker
// that held it in the same step, so that nothing can reach it after it is delivered.
#include "batch/broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "batch/handoff.h"
#include "batch/report_codec.h"
#include "platform/sandbox.h"
#include "platform/threads.h"

namespace {

enum class job_state {
  waiting,  // read, not yet handed out
  held,     // sent to a worker (or to the template, for a worker of its own)
  done,     // its outcome is known
};

// An input between the moment it is read and the moment its outcome is delivered.
struct job {
  input_entry entry;  // a file's descriptor stays open until its outcome is known, so that the
                      // file can go to another worker if the one it was sent to never took it
  job_state state = job_state::waiting;
  bool has_report = false;
  file_report report;
  error_kind error = error_kind::open;
  std::string message;
  std::vector<std::string> diagnostics;
  std::uint64_t token = 0;  // of the request that handed it out
};

// What a worker may write to standard error for one file and have it kept: libbfd's warnings
// are a line or two; a crafted file could make them endless. The rest is counted, not kept.
constexpr std::size_t most_diagnostics = std::size_t{64} << 10;

// With --reuse-workers, the files a worker is given at once: the one it works on, and the next,
// waiting in its socket, so that it goes on to it without waiting for the broker.
constexpr std::size_t requests_in_flight = 2;

// How long a worker may take to end once it has answered for its last file.
constexpr std::uint64_t exit_grace_ms = 1000;

// What a worker wrote to standard error for one file: what is kept of it, and how many bytes
// past most_diagnostics were left out.
struct diagnostics_of_file {
  std::string text;
  std::size_t left_out = 0;
};

// One place for a worker process, which holds at most one at a time.
struct worker {
  pid_t pid = -1;               // -1 while none runs here
  std::uint64_t spawning = 0;   // the token of the request the template is forking one for
  int channel = -1;             // the broker's end of the worker's socket
  int diagnostics = -1;         // the reading end of its standard error; -1 once it ended
  std::string received;         // the bytes of the answer being received, no more
  // What it wrote to standard error: for each file it has finished, and, after them, for the
  // file it works on. A NUL byte, which no text of libbfd's holds, ends each file's.
  std::deque<diagnostics_of_file> finished;
  diagnostics_of_file written;
  std::deque<std::uint64_t> held;  // the tickets of the files sent, the first the one worked on
  std::uint64_t answered = 0;      // files it answered for
  std::uint64_t last_token = 0;    // of its last answer
  std::uint64_t memory_limit = 0;  // the address-space limit it was last given; 0: none
  std::uint64_t deadline_ms = 0;   // for the file it works on, or to end once it is done; 0: none
  bool timed_out = false;
  std::string breach;  // how it broke the protocol, once it did: it is ended, and heard no more
  // Its end of the channel is closed: a socket at its end is always ready, so it is polled no
  // more, lest the broker spin against the worker's exit.
  bool channel_ended = false;
};

struct broker_state {
  broker_state(const broker_settings& given, input_source* source, std::string* why)
      : settings(given), inputs(source), problem(why) {}

  const broker_settings& settings;
  input_source* inputs;
  bool inputs_done = false;
  std::deque<job> window;       // every input read and not yet delivered, in input order
  std::uint64_t delivered = 0;  // the ticket of the window's first job
  std::deque<std::uint64_t> waiting;  // tickets of the jobs waiting, in input order
  std::vector<worker> workers;
  pid_t template_pid = -1;
  // Workers that ended and were waited for before the template's word of them came: their
  // statuses, by process id. Only a worker whose word is on its way can be here, so they are at
  // most as many as the places.
  std::vector<std::pair<pid_t, int>> ended_early;
  // Workers that no place waited for, ended at once: waited for, and forgotten, so that a later
  // worker given the same id (ids wrap around) is taken for none of them.
  std::vector<pid_t> abandoned;
  int control = -1;  // the broker's end of the template's socket
  std::uint64_t in_flight = 0;
  std::uint64_t next_token = 1;
  unsigned busy = 0;  // workers that hold a file
  unsigned processors = 1;
  rlim_t address_space_ceiling = RLIM_INFINITY;  // the hard limit that workers inherit
  std::size_t window_limit = 256;
  std::size_t most_waiting = 2;  // descriptors held by waiting files
  std::string* problem;          // what went wrong, when the run cannot go on
  bool fatal = false;
  broker_result fatal_result = broker_result::done;
};

// The job of `ticket`, or null once it is delivered (or was never read).
job* job_of(broker_state& broker, std::uint64_t ticket) {
  if (ticket < broker.delivered || ticket - broker.delivered >= broker.window.size()) return nullptr;
  return &broker.window[static_cast<std::size_t>(ticket - broker.delivered)];
}

std::uint64_t size_of(const job& j) { return static_cast<std::uint64_t>(j.entry.status.st_size); }

void set_nonblocking(int descriptor) {
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

void end_run(broker_state& broker, broker_result result, std::string problem) {
  if (broker.fatal) return;
  *broker.problem = std::move(problem);
  broker.fatal = true;
  broker.fatal_result = result;
}

// The time limit of the file a worker begins now.
std::uint64_t deadline_from_now(const broker_state& broker) {
  return broker.settings.timeout_ms == 0 ? 0 : clock_milliseconds() + broker.settings.timeout_ms;
}

// The address-space limit for a worker that holds files of up to `largest` bytes: 0 for none.
std::uint64_t memory_limit_for(const broker_state& broker, std::uint64_t largest) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space for its shadow: no limit can hold.
  (void)broker, (void)largest;
  return 0;
#else
  if (broker.settings.max_memory == 0) return 0;
  return std::min<std::uint64_t>(worker_base_memory + largest + broker.settings.max_memory,
                                 broker.address_space_ceiling);
#endif
}

// A worker that serves files one after another is limited for the largest of those it holds: it
// may have begun the next before the broker reads its answer to the last.
void limit_memory(broker_state& broker, worker& w) {
  std::uint64_t largest = 0;
  for (const std::uint64_t ticket : w.held) {
    if (const job* j = job_of(broker, ticket)) largest = std::max(largest, size_of(*j));
  }
  const std::uint64_t limit = memory_limit_for(broker, largest);
  if (limit == 0 || limit == w.memory_limit || w.pid <= 0) return;
  rlimit value{};
  value.rlim_max = broker.address_space_ceiling;
  value.rlim_cur = limit;
  if (prlimit(w.pid, RLIMIT_AS, &value, nullptr) == 0) w.memory_limit = limit;
}

// Gives a job its outcome and takes it from the worker that held it, in one step: the only way a
// job becomes done while a worker holds it.
void settle(broker_state& broker, worker* w, std::uint64_t ticket) {
  job* j = job_of(broker, ticket);
  if (j == nullptr || j->state == job_state::done) return;
  if (w != nullptr) {
    const auto at = std::find(w->held.begin(), w->held.end(), ticket);
    if (at != w->held.end()) {
      w->held.erase(at);
      if (w->held.empty()) --broker.busy;
    }
  }
  if (j->state == job_state::held) broker.in_flight -= size_of(*j);
  j->state = job_state::done;
  if (j->entry.descriptor >= 0) {
    close(j->entry.descriptor);
    j->entry.descriptor = -1;
  }
}

void fail(broker_state& broker, worker* w, std::uint64_t ticket, error_kind error,
          std::string message) {
  if (job* j = job_of(broker, ticket); j != nullptr && j->state != job_state::done) {
    j->error = error;
    j->message = std::move(message);
  }
  settle(broker, w, ticket);
}

// Makes `w` a free place again, its descriptors closed.
void clear_place(worker& w) {
  if (w.channel >= 0) close(w.channel);
  if (w.diagnostics >= 0) close(w.diagnostics);
  w.pid = -1;
  w.spawning = 0;
  w.channel = -1;
  w.diagnostics = -1;
  w.received.clear();
  w.finished.clear();
  w.written = {};
  w.held.clear();
  w.answered = 0;
  w.last_token = 0;
  w.memory_limit = 0;
  w.deadline_ms = 0;
  w.timed_out = false;
  w.breach.clear();
  w.channel_ended = false;
}

// Ends a worker that broke the protocol: it is heard no more, and what it held is settled when
// it has been waited for.
void breach(worker& w, std::string how) {
  if (!w.breach.empty()) return;
  w.breach = std::move(how);
  w.received.clear();
  if (w.pid > 0) kill(w.pid, SIGKILL);
}

// Gives the job what the worker wrote for it, a line each: the first file's that it finished,
// or, where it finished none (it died on this one), what it wrote so far.
void take_diagnostics(worker& w, job& j) {
  diagnostics_of_file written;
  if (!w.finished.empty()) {
    written = std::move(w.finished.front());
    w.finished.pop_front();
  } else {
    written = std::exchange(w.written, {});
  }
  std::size_t start = 0;
  while (start < written.text.size()) {
    std::size_t end = written.text.find('\n', start);
    if (end == std::string::npos) end = written.text.size();
    j.diagnostics.push_back(written.text.substr(start, end - start));
    start = end + 1;
  }
  if (written.left_out != 0) {
    j.diagnostics.push_back("vaskol-batch: " + std::to_string(written.left_out) +
                            " more bytes of diagnostics were left out");
  }
}

// Reads what the worker wrote to standard error, each file's apart, until none waits; closes it
// at its end. A worker ends one file's diagnostics for each file it holds, and no more.
void read_diagnostics(worker& w) {
  char buffer[4096];
  while (w.diagnostics >= 0) {
    const ssize_t got = read(w.diagnostics, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;
    if (got == 0) {
      close(w.diagnostics);
      w.diagnostics = -1;
      return;
    }
    if (!w.breach.empty()) continue;  // drained, not kept
    std::string_view bytes(buffer, static_cast<std::size_t>(got));
    while (!bytes.empty()) {
      const std::size_t end = std::min(bytes.find('\0'), bytes.size());
      const std::size_t room = most_diagnostics - std::min(most_diagnostics, w.written.text.size());
      const std::size_t kept = std::min(end, room);
      w.written.text.append(bytes.data(), kept);
      w.written.left_out += end - kept;
      if (end == bytes.size()) break;
      if (w.finished.size() >= w.held.size()) {
        breach(w, "it ended the diagnostics of more files than it was given");
        break;
      }
      w.finished.push_back(std::exchange(w.written, {}));
      bytes.remove_prefix(end + 1);
    }
  }
}

// Takes the answer for the file the worker works on: its outcome, and the worker's next step.
void take_answer_of(broker_state& broker, worker& w, handoff_answer& answer) {
  const std::uint64_t ticket = w.held.front();
  job* j = job_of(broker, ticket);
  if (j == nullptr || answer.token != j->token) {
    breach(w, answer.token != 0 && answer.token == w.last_token
                  ? "it answered a second time for a file"
                  : "it answered under a token that it was not given for the file");
    return;
  }
  w.last_token = answer.token;
  // What the worker wrote for the file is in the pipe before its answer is.
  read_diagnostics(w);
  if (!w.breach.empty()) return;
  take_diagnostics(w, *j);
  switch (answer.kind) {
    case answer_kind::report:
      if (!decode_report(reinterpret_cast<const unsigned char*>(answer.payload.data()),
                         answer.payload.size(), &j->report) ||
          (size_of(*j) != 0 && j->report.size != size_of(*j))) {
        j->report = {};
        fail(broker, &w, ticket, error_kind::worker, "the worker's answer is no report of the file");
        breach(w, "its answer is no report of the file");
        return;
      }
      j->has_report = true;
      settle(broker, &w, ticket);
      break;
    case answer_kind::read_error:
      fail(broker, &w, ticket, error_kind::read, answer.payload);
      break;
    case answer_kind::no_memory:
      fail(broker, &w, ticket, error_kind::memory,
           "the file needs more memory than a worker may have: " + answer.payload);
      break;
    case answer_kind::libbfd:
      fail(broker, &w, ticket, error_kind::libbfd,
           "libbfd could not open the file: " + answer.payload);
      break;
  }
  ++w.answered;
  if (w.held.empty()) {
    // A worker of one file is done with it: it ends now, or is ended.
    w.deadline_ms = broker.settings.reuse_workers ? 0 : clock_milliseconds() + exit_grace_ms;
    return;
  }
  w.deadline_ms = deadline_from_now(broker);
  limit_memory(broker, w);
}

// Reads what the worker sent on its channel: never more than the answer being received needs,
// and nothing at all when it holds no file.
void read_answers(broker_state& broker, worker& w) {
  char buffer[65536];
  while (w.breach.empty() && w.channel >= 0 && !w.channel_ended) {
    std::size_t wanted = answer_bytes_wanted(w.received);
    if (w.held.empty()) wanted = 1;  // any byte is one too many
    const ssize_t got = recv(w.channel, buffer, std::min(wanted, sizeof buffer), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) w.channel_ended = true;  // it has ended, or is ending: its SIGCHLD tells
    if (got <= 0) return;
    if (w.held.empty()) {
      breach(w, w.answered == 0 ? "it sent bytes when it held no file"
                                : "it sent more after its answer");
      return;
    }
    w.received.append(buffer, static_cast<std::size_t>(got));
    const job* j = job_of(broker, w.held.front());
    handoff_answer answer;
    switch (take_answer(&w.received, largest_answer(j != nullptr ? size_of(*j) : 0), &answer)) {
      case answer_result::partial:
        continue;
      case answer_result::broken:
        breach(w, "its answer's header is broken, or its length out of bounds");
        return;
      case answer_result::whole:
        take_answer_of(broker, w, answer);
        break;
    }
  }
}

// "30 s", or "1500 ms" where the time is no whole number of seconds.
std::string duration_text(std::uint64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string signal_text(int number) {
  const char* name = strsignal(number);
  return "signal " + std::to_string(number) +
         (name != nullptr ? std::string(" (") + name + ")" : "");
}

// Why a worker that ended before it answered for its file ended, as its file's error.
void fail_for_death(broker_state& broker, worker& w, std::uint64_t ticket, int status) {
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : 0;
  if (!w.breach.empty()) {
    fail(broker, &w, ticket, error_kind::protocol,
         "the worker broke the hand-off's protocol: " + w.breach);
  } else if (w.timed_out) {
    fail(broker, &w, ticket, error_kind::timeout,
         "the worker took more than " + duration_text(broker.settings.timeout_ms) + " on the file");
  } else if (exited && code == worker_no_memory) {
    fail(broker, &w, ticket, error_kind::memory,
         "the file needs more memory than a worker may have");
  } else if (exited && code == 1 && w.written.text.find("out of memory") != std::string::npos) {
    fail(broker, &w, ticket, error_kind::memory,
         "libbfd ran out of the memory that a worker may have");
  } else if (exited && code == 1) {
    fail(broker, &w, ticket, error_kind::crashed, "libbfd ended the worker on an internal error");
  } else if (exited) {
    fail(broker, &w, ticket, error_kind::crashed,
         "the worker ended with status " + std::to_string(code) + " before it answered");
  } else {
    fail(broker, &w, ticket, error_kind::crashed,
         "the worker died of " + signal_text(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  }
}

// The worker in `w`'s place has ended with `status` and been waited for. What it sent before it
// ended is read; the file it was working on gets its error record; files it held and had not
// begun go back to the front of the waiting ones, for another worker; the place is free.
void bury_worker(broker_state& broker, worker& w, int status) {
  read_answers(broker, w);
  read_diagnostics(w);
  if (WIFEXITED(status) && WEXITSTATUS(status) == worker_no_sandbox && w.answered == 0) {
    std::string why = w.written.text.empty() ? "a worker could not enter its sandbox" : w.written.text;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    end_run(broker, broker_result::no_sandbox, why);
  }
  if (!w.held.empty()) {
    const std::uint64_t front = w.held.front();
    fail_for_death(broker, w, front, status);
    for (auto ticket = w.held.rbegin(); ticket != w.held.rend(); ++ticket) {
      if (job* j = job_of(broker, *ticket)) {
        j->state = job_state::waiting;
        broker.in_flight -= size_of(*j);
        broker.waiting.push_front(*ticket);
      }
    }
    if (!w.held.empty()) --broker.busy;
  }
  clear_place(w);
}

// Waits for every worker that has ended, and for the template: the run cannot go on without it.
void reap(broker_state& broker) {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return;
    if (pid == broker.template_pid) {
      broker.template_pid = -1;
      end_run(broker, WIFEXITED(status) && WEXITSTATUS(status) == worker_no_sandbox
                          ? broker_result::no_sandbox
                          : broker_result::no_workers,
              WIFEXITED(status) && WEXITSTATUS(status) == worker_no_sandbox
                  ? "the workers could not enter their sandbox"
                  : "the workers' template ended");
      continue;
    }
    const auto place = std::find_if(broker.workers.begin(), broker.workers.end(),
                                    [pid](const worker& w) { return w.pid == pid; });
    if (place != broker.workers.end()) {
      bury_worker(broker, *place, status);
    } else if (const auto gone = std::find(broker.abandoned.begin(), broker.abandoned.end(), pid);
               gone != broker.abandoned.end()) {
      broker.abandoned.erase(gone);
    } else {
      broker.ended_early.emplace_back(pid, status);
    }
  }
}

// Sends the job of `ticket` to the template, for a worker of its own in `w`'s place, or, with
// --reuse-workers, to the worker already there. False when the template is gone.
bool hand_out(broker_state& broker, worker& w, std::uint64_t ticket) {
  job& j = *job_of(broker, ticket);
  const bool first = w.held.empty();
  j.state = job_state::held;
  j.token = broker.next_token++;
  w.held.push_back(ticket);
  broker.in_flight += size_of(j);
  if (first) {
    ++broker.busy;
    w.deadline_ms = deadline_from_now(broker);
  }
  handoff_request request;
  request.token = j.token;
  request.size = size_of(j);
  request.second_thread = broker.busy < broker.processors;
  request.path = j.entry.path;
  if (w.pid > 0) {
    limit_memory(broker, w);
    // A worker that has gone fails the send; its end, when it is waited for, gives the file
    // another worker.
    send_request(w.channel, j.entry.descriptor, request);
    return true;
  }
  request.keep_serving = broker.settings.reuse_workers;
  request.memory_limit = memory_limit_for(broker, size_of(j));
  w.memory_limit = request.memory_limit;
  w.spawning = j.token;
  if (!send_request(broker.control, j.entry.descriptor, request)) {
    end_run(broker, broker_result::no_workers, "the workers' template has gone");
    return false;
  }
  return true;
}

// Whether the next waiting file may go: the bytes in flight stay under their cap, but that a
// file goes when nothing is in flight, however large.
bool may_hand_out(const broker_state& broker) {
  if (broker.waiting.empty()) return false;
  const job& j = broker.window[static_cast<std::size_t>(broker.waiting.front() - broker.delivered)];
  return broker.in_flight == 0 || broker.in_flight + size_of(j) <= broker.settings.most_in_flight;
}

// Hands waiting files to workers, in input order, as long as the bytes in flight allow: first a
// file to each place that has none, then, with --reuse-workers, a next one to each.
void dispatch(broker_state& broker) {
  const std::size_t depth_limit = broker.settings.reuse_workers ? requests_in_flight : 1;
  for (std::size_t depth = 1; depth <= depth_limit; ++depth) {
    for (worker& w : broker.workers) {
      if (broker.fatal || !may_hand_out(broker)) return;
      // A free place gets a worker of its own for the file; with --reuse-workers, a worker
      // already there takes it on its channel. A worker of one file that has answered is
      // ending, and takes none.
      const bool free = w.pid < 0 && w.spawning == 0 && w.held.empty();
      const bool serving = broker.settings.reuse_workers && w.pid > 0 && w.breach.empty() &&
                           w.held.size() < depth;
      if (!free && !serving) continue;
      const std::uint64_t ticket = broker.waiting.front();
      broker.waiting.pop_front();
      if (!hand_out(broker, w, ticket)) return;
    }
  }
}

// Takes what the template says of the workers it forked.
void read_template(broker_state& broker) {
  for (;;) {
    spawned_worker told;
    const spawned_result result = receive_spawned(broker.control, &told);
    if (result == spawned_result::none) return;
    if (result == spawned_result::broken) {
      end_run(broker, broker_result::no_workers, "the workers' template is out of step");
      return;
    }
    worker* w = nullptr;
    for (worker& candidate : broker.workers) {
      if (candidate.spawning != 0 && candidate.spawning == told.token) w = &candidate;
    }
    if (w == nullptr) {  // no place waits for it
      if (told.pid > 0) {
        kill(told.pid, SIGKILL);
        const auto early = std::find_if(broker.ended_early.begin(), broker.ended_early.end(),
                                        [&](const auto& ended) { return ended.first == told.pid; });
        if (early != broker.ended_early.end()) {
          broker.ended_early.erase(early);
        } else {
          broker.abandoned.push_back(told.pid);
        }
      }
      for (const int descriptor : {told.channel, told.diagnostics}) {
        if (descriptor >= 0) close(descriptor);
      }
      continue;
    }
    w->spawning = 0;
    if (told.pid <= 0) {
      if (!w->held.empty()) {
        fail(broker, w, w->held.front(), error_kind::resources,
             std::string("the system refused a worker for the file: ") +
                 std::strerror(told.error));
      }
      w->deadline_ms = 0;
      continue;
    }
    w->pid = told.pid;
    w->channel = told.channel;
    w->diagnostics = told.diagnostics;
    set_nonblocking(w->diagnostics);
    const auto early = std::find_if(broker.ended_early.begin(), broker.ended_early.end(),
                                    [&](const auto& ended) { return ended.first == told.pid; });
    if (early != broker.ended_early.end()) {
      const int status = early->second;
      broker.ended_early.erase(early);
      bury_worker(broker, *w, status);
    } else if (w->held.empty()) {
      kill(w->pid, SIGKILL);  // its file was settled meanwhile
    }
  }
}

// Ends a worker whose time is up: the file it works on gets a timeout record once it has been
// waited for. A file whose worker has not come yet gets it at once.
void enforce_deadlines(broker_state& broker) {
  const std::uint64_t now = clock_milliseconds();
  for (worker& w : broker.workers) {
    if (w.deadline_ms == 0 || now < w.deadline_ms) continue;
    w.deadline_ms = 0;
    if (w.pid > 0) {
      w.timed_out = !w.held.empty();
      kill(w.pid, SIGKILL);
    } else if (!w.held.empty()) {
      fail(broker, &w, w.held.front(), error_kind::timeout,
           "no worker came for the file in " + duration_text(broker.settings.timeout_ms));
    }
  }
}

// Reads inputs into the window while it has room, and no more files wait than the workers can
// take soon: each waiting file holds a descriptor.
void fill_window(broker_state& broker) {
  while (!broker.inputs_done && broker.window.size() < broker.window_limit &&
         broker.waiting.size() < broker.most_waiting) {
    job& j = broker.window.emplace_back();
    if (!next_input(broker.inputs, &j.entry)) {
      broker.window.pop_back();
      broker.inputs_done = true;
      return;
    }
    const std::uint64_t ticket = broker.delivered + broker.window.size() - 1;
    switch (j.entry.kind) {
      case input_kind::file:
        broker.waiting.push_back(ticket);
        break;
      case input_kind::error:
        j.error = j.entry.error;
        j.message = j.entry.message;
        j.state = job_state::done;
        break;
      case input_kind::link:
      case input_kind::special:
        j.state = job_state::done;
        break;
    }
  }
}

// Delivers the outcomes at the window's head that are done: false when the sink refuses one.
bool deliver(broker_state& broker, outcome_sink sink, void* context) {
  while (!broker.window.empty() && broker.window.front().state == job_state::done) {
    const job& j = broker.window.front();
    batch_outcome outcome;
    outcome.entry = &j.entry;
    if (j.has_report) outcome.report = &j.report;
    outcome.error = j.error;
    outcome.message = j.message;
    outcome.diagnostics = &j.diagnostics;
    if (!sink(context, outcome)) return false;
    broker.window.pop_front();
    ++broker.delivered;
  }
  return true;
}

// The SIGCHLD that ends a wait: workers end as their files do.
void note_child(int) {}

// Waits for the workers and the template, at most until the next deadline or `longest_ms` (0: no
// cap), and handles what they did. SIGCHLD is blocked but during the wait, so a worker's end
// wakes it.
void wait_for_workers(broker_state& broker, std::uint64_t longest_ms, const sigset_t& wake_mask) {
  std::vector<pollfd> polled;
  std::vector<std::size_t> owner;
  polled.push_back({broker.control, POLLIN, 0});
  owner.push_back(0);
  std::uint64_t next_deadline = 0;
  for (std::size_t i = 0; i < broker.workers.size(); ++i) {
    const worker& w = broker.workers[i];
    if (w.pid > 0 && w.breach.empty() && !w.channel_ended) {
      polled.push_back({w.channel, POLLIN, 0});
      owner.push_back(i);
    }
    if (w.diagnostics >= 0) {
      polled.push_back({w.diagnostics, POLLIN, 0});
      owner.push_back(i);
    }
    if (w.deadline_ms != 0 && (next_deadline == 0 || w.deadline_ms < next_deadline)) {
      next_deadline = w.deadline_ms;
    }
  }
  if (longest_ms != 0) {
    const std::uint64_t cap = clock_milliseconds() + longest_ms;
    if (next_deadline == 0 || cap < next_deadline) next_deadline = cap;
  }
  timespec timeout{};
  timespec* timeout_given = nullptr;
  if (next_deadline != 0) {
    const std::uint64_t now = clock_milliseconds();
    const std::uint64_t ms = next_deadline <= now ? 0 : next_deadline - now;
    timeout.tv_sec = static_cast<time_t>(ms / 1000);
    timeout.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    timeout_given = &timeout;
  }
  const int ready = ppoll(polled.data(), polled.size(), timeout_given, &wake_mask);
  if (ready > 0) {
    if (polled[0].revents != 0) read_template(broker);
    for (std::size_t p = 1; p < polled.size(); ++p) {
      if (polled[p].revents == 0) continue;
      worker& w = broker.workers[owner[p]];
      if (polled[p].fd == w.channel && w.pid > 0) {
        read_answers(broker, w);
      } else if (polled[p].fd == w.diagnostics) {
        read_diagnostics(w);
      }
    }
  }
  reap(broker);
  enforce_deadlines(broker);
}

// Ends every worker and the template, and waits for them.
void end_workers(broker_state& broker) {
  if (broker.control >= 0) close(broker.control);
  broker.control = -1;
  for (worker& w : broker.workers) {
    if (w.pid > 0) kill(w.pid, SIGKILL);
  }
  for (worker& w : broker.workers) {
    if (w.pid > 0) {
      while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    clear_place(w);
  }
  if (broker.template_pid > 0) {
    while (waitpid(broker.template_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    broker.template_pid = -1;
  }
  for (job& j : broker.window) {
    if (j.entry.descriptor >= 0) close(j.entry.descriptor);
    j.entry.descriptor = -1;
  }
}

// What the template starts with: its control socket and /dev/null, made before the broker closes
// its file system.
struct template_start {
  int null_device = -1;
  int pair[2] = {-1, -1};
};

bool ready_template(template_start* start) {
  start->null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  return start->null_device >= 0 &&
         socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, start->pair) == 0;
}

// Forks the template, which enters the workers' sandbox and forks each worker, and closes what
// `start` holds. False, with errno set, when the system refuses what it needs.
bool start_template(broker_state& broker, const template_start& start) {
  const int null_device = start.null_device;
  const int pair[2] = {start.pair[0], start.pair[1]};
  const pid_t pid = null_device >= 0 && pair[0] >= 0 ? fork() : -1;
  if (pid == 0) {
    // The template's descriptors, as run_worker_template expects them; the rest it closes.
    dup2(null_device, STDIN_FILENO);
    dup2(null_device, STDOUT_FILENO);
    if (dup2(pair[1], template_control) != template_control) _exit(worker_broken);
    // A terminal's signals are the broker's to act on: it ends the workers itself, and the
    // template ends with its control socket.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    run_worker_template(broker.settings.worker);
  }
  const int error = errno;
  for (const int descriptor : {null_device, pair[1]}) {
    if (descriptor >= 0) close(descriptor);
  }
  if (pid < 0) {
    if (pair[0] >= 0) close(pair[0]);
    errno = error;
    return false;
  }
  broker.template_pid = pid;
  broker.control = pair[0];
  return true;
}

// The descriptors a run may hold open at once, and how many workers and waiting files they
// allow: each worker holds its channel, its standard error and its file's descriptor; each
// waiting file its descriptor; and the walk, the output and the libraries need some of their own.
constexpr unsigned descriptors_kept_back = 32;
constexpr unsigned descriptors_of_a_worker = 3;

}  // namespace

broker_result run_broker(input_source* inputs, const broker_settings& settings, outcome_sink sink,
                         void* context, std::string* problem) {
  broker_state broker(settings, inputs, problem);
  broker.processors = usable_processors();
  broker.window_limit = std::max<std::size_t>(256, 64 * std::size_t{settings.jobs});
  rlimit ceiling{};
  if (getrlimit(RLIMIT_AS, &ceiling) == 0) broker.address_space_ceiling = ceiling.rlim_max;
  // Each waiting file holds a descriptor, each worker three, and so do the walk's directories:
  // the workers are as many as the descriptors allow, so that none of them runs out.
  rlimit files{};
  unsigned jobs = std::max(1u, settings.jobs);
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }
    const rlim_t room = files.rlim_cur > descriptors_kept_back ? files.rlim_cur - descriptors_kept_back : 0;
    const rlim_t fit = room / (descriptors_of_a_worker + requests_in_flight);
    if (fit == 0) {
      *problem = "too few descriptors may be open (ulimit -n) for a worker";
      return broker_result::no_workers;
    }
    jobs = static_cast<unsigned>(std::min<rlim_t>(jobs, fit));
  }
  broker.workers.resize(jobs);
  broker.most_waiting = requests_in_flight * jobs;

  // SIGCHLD wakes the waits alone: it is blocked but there.
  struct sigaction on_child{};
  on_child.sa_handler = note_child;
  on_child.sa_flags = SA_NOCLDSTOP;
  sigemptyset(&on_child.sa_mask);
  struct sigaction earlier_action{};
  sigaction(SIGCHLD, &on_child, &earlier_action);
  sigset_t child_only, earlier_mask;
  sigemptyset(&child_only);
  sigaddset(&child_only, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child_only, &earlier_mask);
  sigset_t wake_mask = earlier_mask;
  sigdelset(&wake_mask, SIGCHLD);
  const auto restore_signals = [&] {
    pthread_sigmask(SIG_SETMASK, &earlier_mask, nullptr);
    sigaction(SIGCHLD, &earlier_action, nullptr);
  };

  // The broker confines itself in two steps, the template forked between them: inside the
  // broker's file-system domain (so that the broker's signals reach it and the workers it forks),
  // before the broker's filter, which lets the broker fork nothing.
  const sandbox_layers wanted;
  template_start start;
  const bool ready = ready_template(&start);
  const int not_ready = errno;
  sandbox_layers entered = enter_broker_file_system(settings.writable_files);
  if (!ready) errno = not_ready;
  if (!start_template(broker, start)) {
    *problem = std::string("the workers could not be started: ") + std::strerror(errno);
    restore_signals();
    return broker_result::no_workers;
  }
  const sandbox_layers calls = enter_broker_system_calls();
  entered.system_calls = calls.system_calls;
  entered.system_calls_error = calls.system_calls_error;
  if (sandbox_required()) {
    const std::string missing = missing_sandbox_layers(wanted, entered);
    if (!missing.empty()) {
      *problem = "could not enter the sandbox: " + missing;
      end_workers(broker);
      restore_signals();
      return broker_result::no_sandbox;
    }
  }

  // A stop is looked for at least this often, since its signal may come just before a wait, and
  // the workers are waited for as often, since a SIGCHLD may go to another thread of the process.
  std::uint64_t stop_deadline = 0;
  std::uint64_t last_heartbeat = clock_milliseconds();
  broker_result result = broker_result::done;
  for (;;) {
    const bool stopping = settings.stop != nullptr && *settings.stop != 0;
    if (stopping && stop_deadline == 0) stop_deadline = clock_milliseconds() + stop_grace_ms;
    if (!stopping) {
      fill_window(broker);
      dispatch(broker);
    }
    if (!deliver(broker, sink, context)) {
      result = broker_result::sink_failed;
      break;
    }
    if (broker.fatal) {
      result = broker.fatal_result;
      break;
    }
    if (broker.inputs_done && broker.window.empty()) break;
    if (stopping && (*settings.stop >= 2 || broker.busy == 0 ||
                     clock_milliseconds() >= stop_deadline)) {
      result = broker_result::interrupted;
      break;
    }
    if (settings.heartbeat != nullptr && clock_milliseconds() - last_heartbeat >= heartbeat_ms) {
      settings.heartbeat(context);
      last_heartbeat = clock_milliseconds();
    }
    if (!stopping && broker.busy == 0 && broker.waiting.empty() && !broker.inputs_done &&
        broker.window.size() < broker.window_limit) {
      continue;  // more inputs to read
    }
    wait_for_workers(broker, heartbeat_ms, wake_mask);
  }
  end_workers(broker);
  restore_signals();
  return result;
}
