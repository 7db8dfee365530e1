// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's loop: receive a descriptor, load the file, make its report, send it back.
#include "batch/worker.h"

#include <bfd.h>
#include <linux/sched.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>
#include <string>

#include "batch/handoff.h"
#include "batch/report_codec.h"
#include "platform/platform.h"
#include "identify/identifiers.h"
#include "platform/sandbox.h"
#include "report/digests.h"
#include "report/report.h"
#include "report/status.h"
#if defined(VASKOL_HOSTILE_WORKER)
#include "tests/support/hostile_worker.h"
#endif

namespace {

// Whether libbfd ran out of memory while it read the current file. libbfd takes a failed
// allocation in a format's check as that format's not matching, and tries the next: without
// this, a file that met the memory limit would be reported as a file of no format.
bool libbfd_ran_out = false;

EVP_MD* sha256_method = nullptr;

// An allocation of the program's own that failed: the worker cannot answer without memory, so
// it ends in a way its broker reads as that.
void out_of_memory() { _exit(worker_no_memory); }

sha256_digest sha256_of(const unsigned char* data, std::size_t length) {
  sha256_digest digest{};
  unsigned int written = 0;
  EVP_Digest(data, length, digest.bytes, &written, sha256_method, nullptr);
  return digest;
}

// SHA-256 beside every MD5: the whole file's, and one for each range (each distinct range once).
void add_sha256(const file_image& image, long_sections rule, file_report* report) {
  report->has_sha256 = true;
  report->sha256 = sha256_of(image.data(), image.size);
  const digest_plan plan =
      plan_section_digests(section_digest_ranges(report->sections, image.size, rule));
  std::vector<sha256_digest> distinct;
  for (const image_range& range : plan.ranges) {
    distinct.push_back(sha256_of(image.data() + range.offset, range.length));
  }
  for (const std::size_t range : plan.range_of_section) {
    report->range_sha256.push_back(distinct[range]);
  }
}

// Ends the file's diagnostics on standard error, then sends its answer: false when the channel
// is gone. The broker tells one file's diagnostics from the next by the NUL byte, which no text
// of libbfd's holds, so that it may hand the worker its next file before reading this answer.
bool answer(const handoff_request& request, answer_kind kind, const std::string& payload) {
  if (write(STDERR_FILENO, "", 1) < 0) {
    // Standard error is the broker's pipe: gone only with the broker.
  }
  return send_answer(worker_channel, request.token, kind, payload);
}

// Serves one request whose file is open at worker_input_slot; false when the channel is gone.
bool serve(const handoff_request& request, const worker_settings& settings) {
  input_file input;
  input.path = request.path.c_str();
  input.opened.descriptor = worker_input_slot;
  input.sized = request.size != 0;
  input.size = static_cast<std::size_t>(request.size);
  // A stream (standard input, a pipe) is read to its end, as vaskol reads one: to at most half
  // of the machine's memory, whatever --max-memory says.
  if (!input.sized) input.stream_limit = stream_limit_for(physical_memory());
  run_progress progress;
  file_image image;
  file_report report;
  const digest_schedule schedule =
      request.second_thread ? choose_digest_schedule(input.size) : digest_schedule::one_thread;
  libbfd_ran_out = false;
  const int loaded = load_report(request.path.c_str(), &input, settings.rule, schedule, &progress,
                                 nullptr, &image, nullptr, &report);
  if (loaded == status_no_memory) {
    return answer(request, answer_kind::no_memory, load_failure_reason(input));
  }
  if (loaded != status_ok) {
    return answer(request, answer_kind::read_error, load_failure_reason(input));
  }
  if (libbfd_ran_out) {
    return answer(request, answer_kind::no_memory, "libbfd could not have the memory it asked for");
  }
  if (!report.opened) {
    return answer(request, answer_kind::libbfd, report.sections.open_error);
  }
  if (settings.sha256) add_sha256(image, settings.rule, &report);
  if (settings.identifiers != 0) {
    report.identifiers = compute_identifiers(image.data(), image.size, settings.identifiers,
                                             &report.sections);
  }
#if defined(VASKOL_HOSTILE_WORKER)
  switch (act_as_hostile(request, image, &report)) {
    case hostile_outcome::none:
    case hostile_outcome::report:
      break;
    case hostile_outcome::answered:
      return true;
  }
#endif
  std::string encoded;
  encode_report(report, &encoded);
  return answer(request, answer_kind::report, encoded);
}

}  // namespace

// Every call of libbfd's that sets its error passes here (the program is linked with
// --wrap=bfd_set_error): an allocation that fails sets bfd_error_no_memory.
extern "C" void __real_bfd_set_error(bfd_error_type error);
extern "C" void __wrap_bfd_set_error(bfd_error_type error) {
  if (error == bfd_error_no_memory) libbfd_ran_out = true;
  __real_bfd_set_error(error);
}

bool ready_sha256() {
  sha256_method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return sha256_method != nullptr;
}

namespace {

// The next request on `channel`, its file landed at worker_input_slot; the process ends when the
// broker has closed the channel (it is done) or broke the hand-off.
handoff_request next_request(int channel) {
  handoff_request request;
  switch (receive_request(channel, worker_input_slot, &request)) {
    case request_result::received:
      break;
    case request_result::ended:
      _exit(worker_done);
    case request_result::broken:
      _exit(worker_broken);
  }
  return request;
}

// The worker's life in the child that the template forked for `request`: its descriptors put in
// place (the channel over the template's control socket, which it must never hold), its memory
// limited and the seal on, then the file, and with keep_serving the next ones.
[[noreturn]] void serve_as_worker(const handoff_request& request, const worker_settings& settings,
                                  int channel, int diagnostics) {
  if (dup2(channel, worker_channel) != worker_channel ||
      dup2(diagnostics, STDERR_FILENO) != STDERR_FILENO ||
      syscall(SYS_close_range, worker_input_slot + 1, ~0U, 0) != 0) {
    _exit(worker_broken);
  }
  if (request.memory_limit != 0) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = std::min<rlim_t>(request.memory_limit, limit.rlim_max);
    setrlimit(RLIMIT_AS, &limit);
  }
  if (seal_worker(worker_input_slot) != 0) _exit(worker_unsealed);
  if (!serve(request, settings) || !request.keep_serving) _exit(worker_done);
  for (;;) {
    if (!serve(next_request(worker_channel), settings)) _exit(worker_done);
  }
}

// Forks the worker for `request`, whose file is open at worker_input_slot, as a child of the
// broker, and tells the broker of it.
void fork_worker(const handoff_request& request, const worker_settings& settings) {
  spawned_worker told;
  told.token = request.token;
  int pair[2] = {-1, -1};
  int pipe_ends[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || pipe2(pipe_ends, 0) != 0) {
    told.error = errno;
  } else {
    // CLONE_PARENT: the worker is the broker's child, so that the broker waits for it and learns
    // how it ended. The template has one thread, so the child's C library is whole.
    const long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) serve_as_worker(request, settings, pair[1], pipe_ends[1]);
    if (pid < 0) {
      told.error = errno;
    } else {
      told.pid = static_cast<int>(pid);
      told.channel = pair[0];
      told.diagnostics = pipe_ends[0];
    }
  }
  close(worker_input_slot);
  for (const int descriptor : {pair[1], pipe_ends[1]}) {
    if (descriptor >= 0) close(descriptor);
  }
  const bool sent = send_spawned(template_control, told);
  for (const int descriptor : {pair[0], pipe_ends[0]}) {
    if (descriptor >= 0) close(descriptor);
  }
  if (!sent) _exit(worker_done);
}

}  // namespace

void run_worker_template(const worker_settings& settings) {
  std::set_new_handler(out_of_memory);
  const sandbox_layers wanted;
  const sandbox_layers entered = enter_template_sandbox(template_control, worker_input_slot, wanted);
  if (sandbox_required()) {
    const std::string missing = missing_sandbox_layers(wanted, entered);
    if (!missing.empty()) {
      std::fprintf(stderr, "could not enter the sandbox: %s\n", missing.c_str());
      _exit(worker_no_sandbox);
    }
  }
  for (;;) fork_worker(next_request(template_control), settings);
}
