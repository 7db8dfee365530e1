// SPDX-License-Identifier: GPL-3.0-or-later
// The sandbox on Linux: Landlock closes the file system, a seccomp filter built by libseccomp
// limits the system calls.
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "platform/sandbox.h"

namespace {

// The numbers that a filter's rules name by a placeholder, replaced when the filter is loaded.
enum class sandbox_placeholder { input, channel, self, none };
struct sandbox_filter_slot {
  unsigned instruction;
  sandbox_placeholder placeholder;
};

// The filters' programs, written at build time by write_sandbox_filter.
#include "sandbox_filter.inc"

// Landlock's ruleset as newer kernels take it; the C library's headers (Debian 12's) know only
// its first field. Each field and right is marked with the version of Landlock's interface
// (its ABI) that brought it. ABI 10 adds fields that only quiet the audit log, which a kernel
// does not need to be given.
struct landlock_ruleset {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

// The rights that those headers lack, as the kernel's interface defines them (its
// include/uapi/linux/landlock.h).
constexpr std::uint64_t access_fs_truncate = std::uint64_t{1} << 14;          // ABI 3
constexpr std::uint64_t access_fs_ioctl_dev = std::uint64_t{1} << 15;         // ABI 5
constexpr std::uint64_t access_fs_resolve_unix = std::uint64_t{1} << 16;      // ABI 9
constexpr std::uint64_t access_net_bind_tcp = std::uint64_t{1} << 0;          // ABI 4
constexpr std::uint64_t access_net_connect_tcp = std::uint64_t{1} << 1;       // ABI 4
constexpr std::uint64_t access_net_bind_udp = std::uint64_t{1} << 2;          // ABI 10
constexpr std::uint64_t access_net_connect_send_udp = std::uint64_t{1} << 3;  // ABI 10
constexpr std::uint64_t scope_abstract_unix_socket = std::uint64_t{1} << 0;   // ABI 6
constexpr std::uint64_t scope_signal = std::uint64_t{1} << 1;                 // ABI 6

// Every right that Landlock's interface `abi` knows, handled, so that with no rule added each
// one is denied. ABIs 7, 8 and 11 brought flags of the calls (audit logging, every thread at
// once, no_new_privs), and no right. The kernel refuses a ruleset that names a right it does not
// know, so a right that comes after ABI 11 stays allowed until it is added here.
landlock_ruleset every_right(long abi) {
  landlock_ruleset ruleset{LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                               LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                               LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                               LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                               LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                               LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                               LANDLOCK_ACCESS_FS_MAKE_SYM,
                           0, 0};
  if (abi >= 2) ruleset.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) ruleset.handled_access_fs |= access_fs_truncate;
  if (abi >= 4) ruleset.handled_access_net = access_net_bind_tcp | access_net_connect_tcp;
  if (abi >= 5) ruleset.handled_access_fs |= access_fs_ioctl_dev;
  if (abi >= 6) ruleset.scoped = scope_abstract_unix_socket | scope_signal;
  if (abi >= 9) ruleset.handled_access_fs |= access_fs_resolve_unix;
  if (abi >= 10) ruleset.handled_access_net |= access_net_bind_udp | access_net_connect_send_udp;
  return ruleset;
}

// A rule of Landlock's: what may be done beneath a directory.
struct landlock_path_beneath {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

// Lets the ruleset `ruleset_fd` do `access` beneath `path`, masked by what it handles. False
// with errno set when the path cannot be opened or the kernel refuses the rule.
bool allow_beneath(long ruleset_fd, const char* path, std::uint64_t access,
                   const landlock_ruleset& handled) {
  const int directory = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  const landlock_path_beneath rule{access & handled.handled_access_fs, directory};
  const bool added =
      syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  const int error = errno;
  close(directory);
  errno = error;
  return added;
}

// A Landlock layer to enter: what it leaves allowed beneath which directories.
struct landlock_plan {
  const char* readable = nullptr;  // files read and directories listed beneath it
  const char* writable = nullptr;  // files created, written and removed directly in it
};

// Landlock: from here on this thread, and every thread and process it starts, can open,
// create, remove, rename or run nothing by its path but what `plan` allows, nor (from ABI 4)
// bind or connect a TCP socket (from ABI 10, a UDP one), nor (from ABI 6) signal a process or
// reach an abstract UNIX socket outside the sandbox, nor (from ABI 9) connect to a UNIX socket
// by its path. Descriptors opened before (the input, standard output and error) keep working.
// The catch: it binds the calling thread only, so it must come before any other thread.
// Returns 0, or the error: ENOSYS where the kernel lacks Landlock, EOPNOTSUPP where it has it
// disabled at boot.
int close_file_system(const landlock_plan& plan) {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return errno;
  const landlock_ruleset ruleset = every_right(abi);
  const long ruleset_fd = syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0);
  if (ruleset_fd < 0) return errno;
  bool ready = true;
  if (plan.readable != nullptr) {
    ready = allow_beneath(ruleset_fd, plan.readable,
                          LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR, ruleset);
  }
  if (ready && plan.writable != nullptr) {
    ready = allow_beneath(ruleset_fd, plan.writable,
                          LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                              LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                              access_fs_truncate,
                          ruleset);
  }
  const bool restricted = ready && syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
  const int error = errno;
  close(static_cast<int>(ruleset_fd));
  return restricted ? 0 : error;
}

// What the placeholders of a filter become.
struct placeholder_values {
  int input = -1;
  int channel = -1;
};

// Loads `program` on every thread of the process (TSYNC), for the rest of its life, with its
// placeholders replaced: a descriptor that is negative keeps its placeholder, a number that no
// descriptor has. Returns 0, or the error: EINVAL where the kernel lacks seccomp filters, ENOSYS
// where it lacks the call.
template <std::size_t length, std::size_t slot_count>
int filter_system_calls(const sock_filter (&program)[length],
                        const sandbox_filter_slot (&slots)[slot_count],
                        const placeholder_values& values) {
  sock_filter filter[length];
  std::copy(std::begin(program), std::end(program), filter);
  for (const sandbox_filter_slot& slot : slots) {
    int value = -1;
    switch (slot.placeholder) {
      case sandbox_placeholder::input:
        value = values.input;
        break;
      case sandbox_placeholder::channel:
        value = values.channel;
        break;
      case sandbox_placeholder::self:
        value = getpid();
        break;
      case sandbox_placeholder::none:
        continue;
    }
    if (value >= 0) filter[slot.instruction].k = static_cast<std::uint32_t>(value);
  }
  sock_fprog loaded{static_cast<unsigned short>(length), filter};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &loaded) == 0) {
    return 0;
  }
  return errno;
}

// Closes every descriptor from 3 on but those of `kept` (negative ones are ignored).
void close_other_descriptors(std::initializer_list<int> kept) {
  std::vector<int> keep;
  for (const int descriptor : kept) {
    if (descriptor > STDERR_FILENO) keep.push_back(descriptor);
  }
  std::sort(keep.begin(), keep.end());
  keep.push_back(-1);  // the end: every number from the last kept one on
  unsigned first = STDERR_FILENO + 1;
  bool ranges_closed = true;
  for (const int next : keep) {
    const unsigned last = next < 0 ? ~0U : static_cast<unsigned>(next) - 1;
    if (first <= last && syscall(SYS_close_range, first, last, 0) != 0) ranges_closed = false;
    if (next >= 0) first = static_cast<unsigned>(next) + 1;
  }
  if (ranges_closed) return;
  // A kernel before 5.9 has no close_range: the descriptors are listed and closed one by one.
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return;
  std::vector<int> open_ones;
  while (const dirent* entry = readdir(listing)) {
    char* end;
    const long descriptor = std::strtol(entry->d_name, &end, 10);
    if (*end == '\0' && end != entry->d_name) open_ones.push_back(static_cast<int>(descriptor));
  }
  const int listed_on = dirfd(listing);
  for (const int descriptor : open_ones) {
    if (descriptor > STDERR_FILENO && descriptor != listed_on &&
        !std::binary_search(keep.begin(), keep.end() - 1, descriptor)) {
      close(descriptor);
    }
  }
  closedir(listing);
}

// The C library sizes standard output's buffer from its descriptor's status, and asks whether
// it is a terminal (which makes it line-buffered), when it first writes. Both questions are
// asked here, before the filter, which allows neither: a buffer made now is the one the C
// library would have made, and a terminal's stays line-buffered.
void ready_standard_output() {
  std::setvbuf(stdout, nullptr, _IOFBF, 0);
  if (isatty(STDOUT_FILENO) == 1) std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

// no_new_privs: both layers need it of an unprivileged process, and it means that no program
// run later (none can be) could gain privileges by its set-user-ID bit or capabilities. Where
// it is refused, each layer is still tried: a privileged process may enter them without it.
void forbid_new_privileges() { prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0); }

// Enters the layers of `wanted` in turn, Landlock first (the filters do not allow its calls).
template <typename LoadFilter>
sandbox_layers enter_layers(const sandbox_layers& wanted, const landlock_plan& plan,
                            LoadFilter load_filter) {
  forbid_new_privileges();
  sandbox_layers entered{false, false};
  if (wanted.file_system) {
    entered.file_system_error = close_file_system(plan);
    entered.file_system = entered.file_system_error == 0;
  }
  if (wanted.system_calls) {
    entered.system_calls_error = load_filter();
    entered.system_calls = entered.system_calls_error == 0;
  }
  return entered;
}

}  // namespace

sandbox_layers enter_sandbox(int input, sandbox_layers wanted) {
  close_other_descriptors({input});
  ready_standard_output();
  return enter_layers(wanted, {}, [input] {
    return filter_system_calls(report_filter_program, report_filter_slots, {input, -1});
  });
}

sandbox_layers enter_worker_sandbox(int channel, int input_slot, sandbox_layers wanted) {
  close_other_descriptors({channel});
  return enter_layers(wanted, {}, [channel, input_slot] {
    return filter_system_calls(worker_filter_program, worker_filter_slots, {input_slot, channel});
  });
}

sandbox_layers enter_broker_sandbox(const char* writable_directory) {
  // Signals stay inside: the broker forks its workers once it is confined, so they are in its
  // domain, or in domains nested in it, where its signals reach.
  landlock_plan plan{"/", writable_directory};
  return enter_layers(
      {}, plan, [] { return filter_system_calls(broker_filter_program, broker_filter_slots, {}); });
}

sandbox_layers enter_server_sandbox(const char* database_directory) {
  landlock_plan plan{nullptr, database_directory};
  return enter_layers(
      {}, plan, [] { return filter_system_calls(broker_filter_program, broker_filter_slots, {}); });
}

const char* sandbox_layer_name(bool file_system) {
  return file_system ? "Landlock" : "the seccomp filter";
}
