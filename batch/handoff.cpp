// SPDX-License-Identifier: GPL-3.0-or-later
// The hand-off's messages: sendmsg and recvmsg with SCM_RIGHTS for the requests, length-prefixed
// answers on the same stream socket.
#include "batch/handoff.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Marks each message's start, so that a stream out of step is found at once.
constexpr std::uint32_t request_magic = 0x7661736b;  // "vask"
// Each kind of message has its own mark, so a receiver that meets another kind's header refuses it
// instead of reading its fields as its own.
constexpr std::uint32_t answer_magic = 0x6b736176;
constexpr std::uint32_t spawned_magic = 0x6b737077;

// The request's flags.
constexpr std::uint32_t flag_second_thread = 1;
// The flags are separate bits ORed into one word: a request with both set carries 3, and a further
// flag would need the next free bit, 4.
constexpr std::uint32_t flag_keep_serving = 2;

// Sent as the struct's raw bytes, so both ends must be built with the same layout. The path's
// bytes follow with no terminator, and path_length alone says where they end.
struct request_header {
  std::uint32_t magic;
  std::uint32_t flags;
  std::uint64_t token;
  std::uint64_t size;
  std::uint64_t memory_limit;
  std::uint64_t path_length;
};

// The descriptor count travels in the bytes as well as in the control data, so that
// receive_spawned can check one against the other.
struct spawned_header {
  std::uint32_t magic;
  std::int32_t pid;
  std::uint64_t token;
  std::int32_t error;
  std::uint32_t descriptors;  // 2 with the worker's, else 0
};

struct answer_header {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint64_t token;
  std::uint64_t length;
};

// The longest path a request carries: more than any file system takes.
constexpr std::uint64_t longest_path = std::uint64_t{1} << 20;

// Writes all of `length` bytes, however the stream takes them.
bool write_all(int descriptor, const void* data, std::size_t length) {
  const auto* next = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t wrote = write(descriptor, next, length);
    if (wrote < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, since trying again could loop forever.
    if (wrote <= 0) return false;
    next += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Reads exactly `length` bytes with recvmsg (the one call a worker may read its channel with):
// false at the end of the stream or on an error.
bool receive_all(int channel, void* into, std::size_t length) {
  auto* next = static_cast<char*>(into);
  while (length > 0) {
    // Rebuilt on each turn, because a short read moves both the address and the length still
    // wanted.
    iovec part{next, length};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    // The end of the stream is a failure here, as the caller was promised more bytes. A length of
    // 0 never gets this far and succeeds without a read.
    if (got <= 0) return false;
    next += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool send_request(int channel, int file, const handoff_request& request) {
  const std::uint32_t flags = (request.second_thread ? flag_second_thread : 0) |
                              (request.keep_serving ? flag_keep_serving : 0);
  request_header header{request_magic, flags,  request.token, request.size, request.memory_limit,
                        request.path.size()};
  // iovec has no const form; sendmsg only reads through these pointers.
  iovec parts[2] = {{&header, sizeof header},
                    {const_cast<char*>(request.path.data()), request.path.size()}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN counts the header and the one int, while the buffer above is sized with CMSG_SPACE,
  // which adds the padding for alignment.
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &file, sizeof file);
  ssize_t sent;
  do {
    sent = sendmsg(channel, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;
  // The descriptor went with the first byte; what the socket did not take yet follows, with no
  // SIGPIPE where the worker has gone.
  std::string rest(reinterpret_cast<const char*>(&header), sizeof header);
  rest += request.path;
  // Starts at the first byte not yet taken: with a 40-byte header and a 10-byte path, a sendmsg
  // that took 45 leaves the last 5. Plain send carries no control data, so the descriptor is not
  // passed twice.
  for (auto done = static_cast<std::size_t>(sent); done < rest.size();) {
    const ssize_t more = send(channel, rest.data() + done, rest.size() - done, MSG_NOSIGNAL);
    if (more < 0 && errno == EINTR) continue;
    if (more <= 0) return false;
    done += static_cast<std::size_t>(more);
  }
  return true;
}

// The first recvmsg asks for no more than the header, which brings the descriptor with it and
// leaves the path's bytes in the stream for receive_all.
request_result receive_request(int channel, int slot, handoff_request* request) {
  request_header header{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{&header, sizeof header};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  // Only an end before a message's first byte is a normal close; one further in is reported as
  // broken.
  if (got == 0) return request_result::ended;
  if (got < 0 || (message.msg_flags & MSG_CTRUNC) != 0) return request_result::broken;
  const cmsghdr* rights = CMSG_FIRSTHDR(&message);
  // The length must be exactly one descriptor's, because the padding in the control buffer can
  // leave room for a second.
  if (rights == nullptr || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS ||
      rights->cmsg_len != CMSG_LEN(sizeof(int))) {
    return request_result::broken;
  }
  int file;
  std::memcpy(&file, CMSG_DATA(rights), sizeof file);
  // The kernel picks the lowest free number, so `slot` must be free when this is called, or a good
  // request ends as broken.
  if (file != slot) return request_result::broken;
  // Completes a header that came in pieces: after 16 of 40 bytes, the other 24 are read in at
  // offset 16.
  if (static_cast<std::size_t>(got) < sizeof header &&
      !receive_all(channel, reinterpret_cast<char*>(&header) + got, sizeof header - got)) {
    return request_result::broken;
  }
  // The length is checked before the resize below, so a bad header cannot ask for a huge
  // allocation.
  if (header.magic != request_magic || header.path_length > longest_path) {
    return request_result::broken;
  }
  // From here `*request` is overwritten, so its contents mean nothing if the path then fails to
  // arrive.
  request->token = header.token;
  request->size = header.size;
  request->second_thread = (header.flags & flag_second_thread) != 0;
  request->keep_serving = (header.flags & flag_keep_serving) != 0;
  request->memory_limit = header.memory_limit;
  request->path.resize(static_cast<std::size_t>(header.path_length));
  if (!receive_all(channel, request->path.data(), request->path.size())) {
    return request_result::broken;
  }
  return request_result::received;
}

bool send_spawned(int control, const spawned_worker& worker) {
  const bool has_descriptors = worker.pid > 0;
  spawned_header header{spawned_magic, worker.pid, worker.token, worker.error,
                        has_descriptors ? 2u : 0u};
  iovec part{&header, sizeof header};
  alignas(cmsghdr) char control_bytes[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (has_descriptors) {
    message.msg_control = control_bytes;
    message.msg_controllen = sizeof control_bytes;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(2 * sizeof(int));
    // receive_spawned tells the two apart by position alone: the channel first, then the
    // diagnostics.
    const int descriptors[2] = {worker.channel, worker.diagnostics};
    std::memcpy(CMSG_DATA(rights), descriptors, sizeof descriptors);
  }
  ssize_t sent;
  do {
    sent = sendmsg(control, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A message this small goes whole on a stream socket, or not at all.
  return sent == static_cast<ssize_t>(sizeof header);
}

spawned_result receive_spawned(int control, spawned_worker* worker) {
  spawned_header header{};
  // Zeroed, so that when recvmsg fails the loop below finds no descriptors in it.
  alignas(cmsghdr) char control_bytes[CMSG_SPACE(2 * sizeof(int))] = {};
  iovec part{&header, sizeof header};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control_bytes;
  message.msg_controllen = sizeof control_bytes;
  ssize_t got;
  do {
    got = recvmsg(control, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return spawned_result::none;
  int descriptors[2] = {-1, -1};
  std::size_t count = 0;
  for (cmsghdr* rights = CMSG_FIRSTHDR(&message); rights != nullptr;
       rights = CMSG_NXTHDR(&message, rights)) {
    if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t here = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < here; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(rights) + i * sizeof(int), sizeof received);
      // Descriptors past the second are closed at once but still counted, which makes the check
      // below fail.
      if (count < 2) {
        descriptors[count] = received;
      } else {
        close(received);
      }
      ++count;
    }
  }
  // A pid above 0 needs two descriptors, any other pid none. A closed socket or a failed read also
  // ends here as broken, since its length is not the header's.
  const bool whole = got == static_cast<ssize_t>(sizeof header) && header.magic == spawned_magic &&
                     (message.msg_flags & MSG_CTRUNC) == 0 &&
                     count == (header.pid > 0 ? 2u : 0u) && header.descriptors == count;
  if (!whole) {
    // The descriptors are already open in this process, so a refused message must close them.
    for (const int descriptor : descriptors) {
      if (descriptor >= 0) close(descriptor);
    }
    return spawned_result::broken;
  }
  worker->token = header.token;
  worker->pid = header.pid;
  worker->error = header.error;
  // From here the caller owns both descriptors; they are -1 when no worker was made.
  worker->channel = descriptors[0];
  worker->diagnostics = descriptors[1];
  return spawned_result::received;
}

std::size_t largest_answer(std::uint64_t size) {
  // A 1 MiB file allows 24 MiB, and a size of 0 still allows 16 MiB. The cap at half of SIZE_MAX
  // leaves room to add the header's size in take_answer.
  const std::uint64_t largest = 8 * size + (std::uint64_t{16} << 20);
  return static_cast<std::size_t>(std::min<std::uint64_t>(largest, SIZE_MAX / 2));
}

bool send_answer(int channel, std::uint64_t token, answer_kind kind, const std::string& payload) {
  const answer_header header{answer_magic, static_cast<std::uint32_t>(kind), token, payload.size()};
  return write_all(channel, &header, sizeof header) &&
         write_all(channel, payload.data(), payload.size());
}

static_assert(sizeof(answer_header) == answer_header_size);

// With 10 bytes pending it returns 14, the rest of the header; with 60 pending and a payload
// length of 100, it returns 64.
std::size_t answer_bytes_wanted(const std::string& pending) {
  if (pending.size() < sizeof(answer_header)) return sizeof(answer_header) - pending.size();
  answer_header header;
  std::memcpy(&header, pending.data(), sizeof header);
  // A length near the 64-bit limit wraps this sum; 0 is then returned, and take_answer refuses the
  // header by its length.
  const std::uint64_t whole = sizeof header + header.length;
  return whole < sizeof header || whole <= pending.size()
             ? 0
             : static_cast<std::size_t>(std::min<std::uint64_t>(whole - pending.size(), SIZE_MAX));
}

answer_result take_answer(std::string* pending, std::size_t largest, handoff_answer* answer) {
  answer_header header;
  if (pending->size() < sizeof header) return answer_result::partial;
  std::memcpy(&header, pending->data(), sizeof header);
  // Checked as soon as the header is whole, before any payload is waited for. The kind's test
  // relies on libbfd being the last enumerator.
  if (header.magic != answer_magic ||
      header.kind > static_cast<std::uint32_t>(answer_kind::libbfd) || header.length > largest) {
    return answer_result::broken;
  }
  const std::size_t whole = sizeof header + static_cast<std::size_t>(header.length);
  if (pending->size() < whole) return answer_result::partial;
  answer->token = header.token;
  answer->kind = static_cast<answer_kind>(header.kind);
  answer->payload.assign(*pending, sizeof header, static_cast<std::size_t>(header.length));
  // Removes this answer only; bytes after it stay as the start of the next.
  pending->erase(0, whole);
  return answer_result::whole;
}
