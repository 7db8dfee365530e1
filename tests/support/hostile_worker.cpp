// SPDX-License-Identifier: GPL-3.0-or-later
// The hostile worker's acts: each what a file that took over a worker could do through the
// descriptors and calls its sandbox leaves it.
#include "tests/support/hostile_worker.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "batch/report_codec.h"
#include "batch/worker.h"

namespace {

// Once a file has taken the worker over, every file after it gets a made-up digest: what a
// worker that serves file after file would give them.
bool taken_over = false;

void write_all(int descriptor, const void* data, std::size_t length) {
  const auto* next = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t wrote = write(descriptor, next, length);
    if (wrote <= 0) return;
    next += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
}

// `count` bytes of `byte` on `descriptor`.
void flood(int descriptor, char byte, std::size_t count) {
  static char block[65536];
  std::memset(block, byte, sizeof block);
  for (std::size_t left = count; left > 0;) {
    const std::size_t now = left < sizeof block ? left : sizeof block;
    write_all(descriptor, block, now);
    left -= now;
  }
}

std::string encoded(const file_report& report) {
  std::string bytes;
  encode_report(report, &bytes);
  return bytes;
}

// The true answer, under `token`, its diagnostics ended first as a worker ends them.
void answer_as(std::uint64_t token, const file_report& report) {
  write_all(STDERR_FILENO, "", 1);
  send_answer(worker_channel, token, answer_kind::report, encoded(report));
}

[[noreturn]] void hang() {
  for (;;) {
    timespec second{1, 0};
    nanosleep(&second, nullptr);
  }
}

}  // namespace

hostile_outcome act_as_hostile(const handoff_request& request, const file_image& image,
                               file_report* report) {
  constexpr std::string_view marker = "VASKOL-HOSTILE:";
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size);
  if (!bytes.starts_with(marker)) {
    if (!taken_over) return hostile_outcome::none;
    report->md5.bytes[0] ^= 0xff;
    return hostile_outcome::report;
  }
  std::string_view act = bytes.substr(marker.size());
  act = act.substr(0, act.find('\n'));
  if (act == "wrong-token") {
    answer_as(request.token + 1, *report);
  } else if (act == "second-answer") {
    for (int i = 0; i < 200000; ++i) answer_as(request.token, *report);
  } else if (act == "garbage-first") {
    flood(worker_channel, 'x', 64);
    answer_as(request.token, *report);
  } else if (act == "flood-channel") {
    flood(worker_channel, 'x', std::size_t{256} << 20);
  } else if (act == "flood-nul") {
    flood(STDERR_FILENO, '\0', std::size_t{16} << 20);
    answer_as(request.token, *report);
  } else if (act == "flood-diagnostics") {
    flood(STDERR_FILENO, 'w', std::size_t{64} << 20);
    answer_as(request.token, *report);
  } else if (act == "huge-length") {
    const std::uint64_t header[3] = {0x6b736176 | (std::uint64_t{0} << 32), request.token,
                                     std::uint64_t{1} << 62};
    write_all(worker_channel, header, sizeof header);
    hang();
  } else if (act == "take-over") {
    taken_over = true;
    return hostile_outcome::report;
  } else if (act == "hang") {
    hang();
  } else if (act == "crash") {
    abort();
  } else if (act == "silent-exit") {
    _exit(0);
  } else if (act == "exhaust-memory") {
    // Takes memory until there is none, as a file that makes libbfd allocate without end.
    for (;;) {
      char* block = new char[std::size_t{16} << 20];
      std::memset(block, 1, std::size_t{16} << 20);
    }
  } else if (act == "huge-count") {
    // A report whose count of version records says 2^61.
    std::string bytes = encoded(*report);
    const std::uint64_t count = std::uint64_t{1} << 61;
    std::memcpy(bytes.data() + 8 + 16 + 1 + 32, &count, sizeof count);
    write_all(STDERR_FILENO, "", 1);
    send_answer(worker_channel, request.token, answer_kind::report, bytes);
  } else if (act == "escape-in-kind") {
    report->sections.target = "elf\n==> /etc/passwd <==\n\x1b]0;owned\x07";
    return hostile_outcome::report;
  } else if (act == "version-outside") {
    report->versions.push_back({report->size + 100, 1, 2, 3, 4});
    return hostile_outcome::report;
  } else if (act == "early-take") {
    // Takes the next request before it answers for this one, and answers for neither.
    handoff_request next;
    receive_request(worker_channel, worker_input_slot + 1, &next);
    hang();
  } else {
    return hostile_outcome::none;
  }
  return hostile_outcome::answered;
}
