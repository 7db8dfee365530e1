// SPDX-License-Identifier: GPL-3.0-or-later
// The broker's loop: one thread that polls its workers' channels and diagnostics, hands out
// files as workers and memory allow, replaces a worker that dies or overruns its time, and
// delivers outcomes in input order through a bounded window.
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

// An input between the moment it is read and the moment its outcome is delivered.
struct job {
  input_entry entry;  // a file's descriptor stays open until its outcome is known, so that the
                      // file can go to another worker if the one it was sent to never took it
  bool done = false;
  bool has_report = false;
  file_report report;
  error_kind error = error_kind::open;
  std::string message;
  std::vector<std::string> diagnostics;
  std::uint64_t token = 0;  // of the request that handed it out
};

// What a worker may write to standard error for one file and have it kept: libbfd's warnings
// are a line or two; a crafted file could make them endless.
constexpr std::size_t most_diagnostics = std::size_t{64} << 10;

// The files a worker is given at once: the one it works on, and the next, waiting in its
// socket, so that it goes on to it without waiting for the broker to read its answer.
constexpr std::size_t requests_in_flight = 2;

// What a worker wrote to standard error for one file: what is kept of it, and how many bytes
// past most_diagnostics were left out.
struct diagnostics_of_file {
  std::string text;
  std::size_t left_out = 0;
};

struct worker {
  pid_t pid = -1;        // -1 while none runs in this place
  int channel = -1;      // the broker's end of the socket pair
  int worker_end = -1;   // the worker's end, kept to start a replacement on (no socket can be
                         // made once the broker is confined)
  int diagnostics = -1;  // the reading end of the worker's standard error
  std::string received;  // answer bytes not yet taken
  // What the worker wrote to standard error: for each file it has finished, and, after them,
  // for the file it works on. A NUL byte, which no text of libbfd's holds, ends each file's.
  std::deque<diagnostics_of_file> finished;
  diagnostics_of_file written;
  std::deque<job*> given;         // the files sent, the first the one it works on
  std::uint64_t memory_limit = 0;  // the address-space limit it was last given; 0: none
  std::uint64_t deadline_ms = 0;  // for the first of them; 0: none
  bool timed_out = false;
  bool started_once = false;
};

struct broker_state {
  broker_state(const broker_settings& given, input_source* source, std::string* why)
      : settings(given), inputs(source), problem(why) {}

  const broker_settings& settings;
  input_source* inputs;
  bool inputs_done = false;
  std::deque<job> window;    // every input read and not yet delivered, in input order
  std::deque<job*> waiting;  // files of the window not yet handed to a worker, in order
  std::vector<worker> workers;
  int null_device = -1;
  std::uint64_t in_flight = 0;
  std::uint64_t next_token = 1;
  unsigned busy = 0;  // workers that have a file
  unsigned processors = 1;
  rlim_t address_space_ceiling = RLIM_INFINITY;  // the hard limit that workers inherit
  std::size_t window_limit = 256;
  std::string* problem;  // what went wrong, when the run cannot go on
  bool fatal = false;
  broker_result fatal_result = broker_result::done;
};

std::uint64_t size_of(const job* j) { return static_cast<std::uint64_t>(j->entry.status.st_size); }

void set_nonblocking(int descriptor) {
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

// Throws away whatever a dead worker left on its channel, both ways: answers it sent, and
// requests (with their descriptors) that it never took, whose tokens it returns.
std::vector<std::uint64_t> drain_channel(worker& w) {
  char buffer[4096];
  while (recv(w.channel, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  std::string requests;
  for (;;) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * requests_in_flight)];
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(w.worker_end, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got <= 0) break;
    requests.append(buffer, static_cast<std::size_t>(got));
    for (cmsghdr* rights = CMSG_FIRSTHDR(&message); rights != nullptr;
         rights = CMSG_NXTHDR(&message, rights)) {
      if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(rights) + i * sizeof(int), sizeof received);
        close(received);
      }
    }
  }
  w.received.clear();
  return tokens_of_requests(requests);
}

// Starts a worker in `w`'s place: false when the system refuses the pipe or the process.
bool start_worker(broker_state& broker, worker& w) {
  int diagnostics[2];
  if (pipe2(diagnostics, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(diagnostics[0]);
    close(diagnostics[1]);
    return false;
  }
  if (pid == 0) {
    // The worker's descriptors, as run_worker expects them; the rest it closes itself.
    dup2(broker.null_device, STDIN_FILENO);
    dup2(broker.null_device, STDOUT_FILENO);
    dup2(diagnostics[1], STDERR_FILENO);
    if (w.worker_end != worker_channel) dup2(w.worker_end, worker_channel);
    run_worker(broker.settings.worker);
  }
  close(diagnostics[1]);
  set_nonblocking(diagnostics[0]);
  w.pid = pid;
  w.diagnostics = diagnostics[0];
  w.started_once = true;
  w.memory_limit = 0;
  return true;
}

// The outcome of an input that got no report.
void fail(job* j, error_kind error, std::string message) {
  j->done = true;
  j->error = error;
  j->message = std::move(message);
}

// Gives the job what the worker wrote for it, a line each: the first file's that it finished,
// or, where it finished none (it died on this one), what it wrote so far.
void take_diagnostics(worker& w, job* j) {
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
    j->diagnostics.push_back(written.text.substr(start, end - start));
    start = end + 1;
  }
  if (written.left_out != 0) {
    j->diagnostics.push_back("vaskol-batch: " + std::to_string(written.left_out) +
                             " more bytes of diagnostics were left out");
  }
}

// Reads what the worker wrote to standard error, each file's apart: false once it has closed
// it, which a worker does only by ending.
bool read_diagnostics(worker& w) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(w.diagnostics, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got != 0;
    std::string_view bytes(buffer, static_cast<std::size_t>(got));
    while (!bytes.empty()) {
      const std::size_t end = std::min(bytes.find('\0'), bytes.size());
      const std::size_t room = most_diagnostics - std::min(most_diagnostics, w.written.text.size());
      const std::size_t kept = std::min(end, room);
      w.written.text.append(bytes.data(), kept);
      w.written.left_out += end - kept;
      if (end == bytes.size()) break;
      w.finished.push_back(std::exchange(w.written, {}));
      bytes.remove_prefix(end + 1);
    }
  }
}

// Limits the worker's address space, as --max-memory says, for the largest of the files it has
// been given: it may have begun the next before the broker reads its answer to the last.
void limit_memory(const broker_state& broker, worker& w) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space for its shadow: no limit can hold.
  (void)broker, (void)w;
#else
  if (broker.settings.max_memory == 0 || w.given.empty()) return;
  std::uint64_t largest = 0;
  for (const job* j : w.given) largest = std::max(largest, size_of(j));
  rlimit limit{};
  limit.rlim_max = broker.address_space_ceiling;
  limit.rlim_cur = std::min<std::uint64_t>(
      worker_base_memory + largest + broker.settings.max_memory, broker.address_space_ceiling);
  prlimit(w.pid, RLIMIT_AS, &limit, nullptr);
#endif
}

// The first file that the worker holds is done with: its descriptor closed, its bytes no longer
// in flight, its time limit begun for the next.
void finish_first(broker_state& broker, worker& w) {
  if (w.given.empty()) return;
  job* j = w.given.front();
  w.given.pop_front();
  take_diagnostics(w, j);
  close(j->entry.descriptor);
  j->entry.descriptor = -1;
  broker.in_flight -= size_of(j);
  w.deadline_ms = 0;
  if (w.given.empty()) {
    --broker.busy;
    return;
  }
  if (broker.settings.timeout_ms != 0) {
    w.deadline_ms = clock_milliseconds() + broker.settings.timeout_ms;
  }
  limit_memory(broker, w);
}

// Ends a worker that broke the hand-off's rules; its death is handled like any other.
void stop_worker(worker& w) {
  if (w.pid > 0) kill(w.pid, SIGKILL);
}

void take_answer_of(broker_state& broker, worker& w, handoff_answer& answer) {
  if (w.given.empty() || answer.token != w.given.front()->token) {
    if (!w.given.empty()) {
      fail(w.given.front(), error_kind::worker, "the worker answered for another file");
    }
    stop_worker(w);
    return;
  }
  job* j = w.given.front();
  switch (answer.kind) {
    case answer_kind::report:
      if (decode_report(reinterpret_cast<const unsigned char*>(answer.payload.data()),
                        answer.payload.size(), &j->report)) {
        j->has_report = true;
        j->done = true;
      } else {
        fail(j, error_kind::worker, "the worker's answer is no report");
        stop_worker(w);
      }
      break;
    case answer_kind::read_error:
      fail(j, error_kind::read, answer.payload);
      break;
    case answer_kind::no_memory:
      fail(j, error_kind::memory,
           "the file needs more memory than a worker may have: " + answer.payload);
      break;
    case answer_kind::libbfd:
      fail(j, error_kind::libbfd, "libbfd could not open the file: " + answer.payload);
      break;
  }
  // What the worker wrote for the file is in the pipe before its answer is.
  read_diagnostics(w);
  finish_first(broker, w);
}

// Reads the worker's answers, as many as have come whole.
void read_answers(broker_state& broker, worker& w) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = recv(w.channel, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      w.received.append(buffer, static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < sizeof buffer) break;  // nothing more waits
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  while (!w.given.empty()) {
    // An answer grows with the file, never past a few times its size.
    const std::size_t largest =
        static_cast<std::size_t>(8 * size_of(w.given.front())) + (std::size_t{16} << 20);
    handoff_answer answer;
    const answer_result result = take_answer(&w.received, largest, &answer);
    if (result == answer_result::partial) return;
    if (result == answer_result::broken) {
      fail(w.given.front(), error_kind::worker, "the worker's answer is broken");
      stop_worker(w);
      w.received.clear();
      return;
    }
    take_answer_of(broker, w, answer);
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
void fail_for_death(const broker_state& broker, worker& w, job* j, int status, bool timed_out) {
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : 0;
  if (timed_out) {
    fail(j, error_kind::timeout,
         "the worker took more than " + duration_text(broker.settings.timeout_ms) + " on the file");
  } else if (exited && code == worker_no_memory) {
    fail(j, error_kind::memory, "the file needs more memory than a worker may have");
  } else if (exited && code == 1 && w.written.text.find("out of memory") != std::string::npos) {
    fail(j, error_kind::memory, "libbfd ran out of the memory that a worker may have");
  } else if (exited && code == 1) {
    fail(j, error_kind::crashed, "libbfd ended the worker on an internal error");
  } else if (exited) {
    fail(j, error_kind::crashed,
         "the worker ended with status " + std::to_string(code) + " before it answered");
  } else {
    fail(j, error_kind::crashed,
         "the worker died of " + signal_text(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  }
}

// The worker in `w`'s place has ended. The file it was working on gets its error record; the
// files it never took go back to the front of the waiting ones, for another worker; the place
// waits for a replacement.
void bury_worker(broker_state& broker, worker& w) {
  read_answers(broker, w);
  read_diagnostics(w);
  int status = 0;
  while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(w.diagnostics);
  w.diagnostics = -1;
  w.pid = -1;
  const bool timed_out = std::exchange(w.timed_out, false);
  if (WIFEXITED(status) && WEXITSTATUS(status) == worker_no_sandbox) {
    *broker.problem =
        w.written.text.empty() ? "a worker could not enter its sandbox" : w.written.text;
    while (!broker.problem->empty() && broker.problem->back() == '\n') broker.problem->pop_back();
    broker.fatal = true;
    broker.fatal_result = broker_result::no_sandbox;
  }
  const std::vector<std::uint64_t> untaken = drain_channel(w);
  std::vector<job*> again;
  for (job* j : w.given) {
    if (std::find(untaken.begin(), untaken.end(), j->token) != untaken.end()) again.push_back(j);
  }
  // What it was working on: the first file it had taken and not answered for.
  if (!w.given.empty() && again.size() < w.given.size()) {
    job* j = w.given.front();
    if (!j->done) fail_for_death(broker, w, j, status, timed_out);
    finish_first(broker, w);
  }
  w.written = {};
  w.finished.clear();
  for (job* j : w.given) broker.in_flight -= size_of(j);
  if (!w.given.empty()) --broker.busy;
  w.given.clear();
  w.deadline_ms = 0;
  for (auto j = again.rbegin(); j != again.rend(); ++j) broker.waiting.push_front(*j);
}

// Sends the next waiting file to `w`: false when none may go (none waits, or the bytes in flight
// would pass their cap).
bool give_next(broker_state& broker, worker& w) {
  if (broker.waiting.empty()) return false;
  job* j = broker.waiting.front();
  const std::uint64_t size = size_of(j);
  if (broker.in_flight != 0 && broker.in_flight + size > broker.settings.most_in_flight) {
    return false;
  }
  if (w.pid < 0 && !start_worker(broker, w)) {
    *broker.problem = std::string("a worker could not be started: ") + std::strerror(errno);
    broker.fatal = true;
    broker.fatal_result = broker_result::no_workers;
    return false;
  }
  broker.waiting.pop_front();
  const bool first = w.given.empty();
  w.given.push_back(j);
  limit_memory(broker, w);
  handoff_request request;
  request.token = j->token = broker.next_token++;
  request.size = size;
  request.second_thread = broker.busy + (first ? 1 : 0) < broker.processors;
  request.path = j->entry.path;
  broker.in_flight += size;
  if (first) {
    ++broker.busy;
    if (broker.settings.timeout_ms != 0) {
      w.deadline_ms = clock_milliseconds() + broker.settings.timeout_ms;
    }
  }
  // A worker that has gone fails the send; its death, found by its diagnostics' end, then gives
  // the file another worker or its record.
  send_request(w.channel, j->entry.descriptor, request);
  return true;
}

// Hands waiting files to workers, in input order, as long as the bytes in flight allow: first a
// file to each worker that has none, then a next one to each, up to requests_in_flight.
void dispatch(broker_state& broker) {
  for (std::size_t depth = 1; depth <= requests_in_flight; ++depth) {
    for (worker& w : broker.workers) {
      if (broker.fatal) return;
      if (w.given.size() < depth && !give_next(broker, w)) return;
    }
  }
}

// Reads inputs into the window while it has room, and no more files wait than the workers can
// take soon: each waiting file holds a descriptor.
void fill_window(broker_state& broker) {
  while (!broker.inputs_done && broker.window.size() < broker.window_limit &&
         broker.waiting.size() < requests_in_flight * broker.workers.size()) {
    job& j = broker.window.emplace_back();
    if (!next_input(broker.inputs, &j.entry)) {
      broker.window.pop_back();
      broker.inputs_done = true;
      return;
    }
    switch (j.entry.kind) {
      case input_kind::file:
        broker.waiting.push_back(&j);
        break;
      case input_kind::error:
        fail(&j, j.entry.error, j.entry.message);
        break;
      case input_kind::link:
      case input_kind::special:
        j.done = true;
        break;
    }
  }
}

// Delivers the outcomes at the window's head that are done: false when the sink refuses one.
bool deliver(broker_state& broker, outcome_sink sink, void* context) {
  while (!broker.window.empty() && broker.window.front().done) {
    const job& j = broker.window.front();
    batch_outcome outcome;
    outcome.entry = &j.entry;
    if (j.has_report) outcome.report = &j.report;
    outcome.error = j.error;
    outcome.message = j.message;
    outcome.diagnostics = &j.diagnostics;
    if (!sink(context, outcome)) return false;
    broker.window.pop_front();
  }
  return true;
}

// Waits for the workers, at most until the next deadline, and handles what they did.
void wait_for_workers(broker_state& broker) {
  std::vector<pollfd> polled;
  std::vector<std::size_t> owner;
  std::uint64_t next_deadline = 0;
  for (std::size_t i = 0; i < broker.workers.size(); ++i) {
    worker& w = broker.workers[i];
    if (w.pid < 0) continue;
    polled.push_back({w.channel, POLLIN, 0});
    polled.push_back({w.diagnostics, POLLIN, 0});
    owner.push_back(i);
    owner.push_back(i);
    if (w.deadline_ms != 0 && (next_deadline == 0 || w.deadline_ms < next_deadline)) {
      next_deadline = w.deadline_ms;
    }
  }
  int timeout = -1;
  if (next_deadline != 0) {
    const std::uint64_t now = clock_milliseconds();
    timeout = next_deadline <= now
                  ? 0
                  : static_cast<int>(std::min<std::uint64_t>(next_deadline - now, 60000));
  }
  if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return;
  for (std::size_t p = 0; p < polled.size(); ++p) {
    worker& w = broker.workers[owner[p]];
    if (w.pid < 0 || polled[p].revents == 0) continue;
    if (polled[p].fd == w.channel) {
      read_answers(broker, w);
    } else if (!read_diagnostics(w)) {
      bury_worker(broker, w);
    }
  }
  const std::uint64_t now = clock_milliseconds();
  for (worker& w : broker.workers) {
    if (w.pid > 0 && w.deadline_ms != 0 && now >= w.deadline_ms) {
      w.timed_out = true;
      w.deadline_ms = 0;
      kill(w.pid, SIGKILL);
    }
  }
}

// Closes the channels, so that every worker ends, and waits for them.
void end_workers(broker_state& broker, bool kill_them) {
  for (worker& w : broker.workers) {
    if (kill_them && w.pid > 0) kill(w.pid, SIGKILL);
    close(w.channel);
    close(w.worker_end);
  }
  for (worker& w : broker.workers) {
    if (w.pid <= 0) continue;
    while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(w.diagnostics);
  }
  for (job& j : broker.window) {
    if (j.entry.descriptor >= 0) close(j.entry.descriptor);
  }
}

}  // namespace

broker_result run_broker(input_source* inputs, const broker_settings& settings, outcome_sink sink,
                         void* context, std::string* problem) {
  broker_state broker(settings, inputs, problem);
  broker.processors = usable_processors();
  broker.window_limit = std::max<std::size_t>(256, 64 * std::size_t{settings.jobs});
  rlimit ceiling{};
  if (getrlimit(RLIMIT_AS, &ceiling) == 0) broker.address_space_ceiling = ceiling.rlim_max;
  // Each waiting file holds a descriptor, and so do the walk's directories.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  broker.null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  broker.workers.resize(std::max(1u, settings.jobs));
  for (worker& w : broker.workers) {
    int pair[2];
    if (broker.null_device < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      *problem = std::string("the workers' sockets could not be made: ") + std::strerror(errno);
      end_workers(broker, true);
      return broker_result::no_workers;
    }
    w.channel = pair[0];
    w.worker_end = pair[1];
  }
  // Every worker's socket and the output are open: from here the broker only reads files, lists
  // directories, writes what it has open and forks workers, each when a file first needs it (a
  // run over a few files forks no more than it uses), or to replace one.
  const sandbox_layers wanted;
  const sandbox_layers entered = enter_broker_sandbox(settings.writable_files);
  if (sandbox_required()) {
    const std::string missing = missing_sandbox_layers(wanted, entered);
    if (!missing.empty()) {
      *problem = "could not enter the sandbox: " + missing;
      end_workers(broker, true);
      return broker_result::no_sandbox;
    }
  }

  for (;;) {
    fill_window(broker);
    dispatch(broker);
    if (!deliver(broker, sink, context)) {
      end_workers(broker, true);
      return broker_result::sink_failed;
    }
    if (broker.fatal) {
      end_workers(broker, true);
      return broker.fatal_result;
    }
    if (broker.inputs_done && broker.window.empty()) break;
    if (broker.busy == 0 && broker.waiting.empty()) continue;  // more inputs to read
    wait_for_workers(broker);
  }
  end_workers(broker, false);
  close(broker.null_device);
  return broker_result::done;
}
