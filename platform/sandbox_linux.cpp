// SPDX-License-Identifier: GPL-3.0-or-later
// The sandbox on Linux: Landlock closes the file system, a seccomp filter built by libseccomp
// limits the system calls.
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "platform/sandbox.h"

// The filter's program, written at build time by write_sandbox_filter.
#include "sandbox_filter.inc"

namespace {

// Landlock's ruleset as newer kernels take it; the C library's headers (Debian 12's) know only
// its first field. Each field and right is marked with the version of Landlock's interface
// (its ABI) that brought it.
struct landlock_ruleset {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

// The rights that those headers lack, as the kernel's interface defines them.
constexpr std::uint64_t access_fs_truncate = std::uint64_t{1} << 14;         // ABI 3
constexpr std::uint64_t access_fs_ioctl_dev = std::uint64_t{1} << 15;        // ABI 5
constexpr std::uint64_t access_net_bind_tcp = std::uint64_t{1} << 0;         // ABI 4
constexpr std::uint64_t access_net_connect_tcp = std::uint64_t{1} << 1;      // ABI 4
constexpr std::uint64_t scope_abstract_unix_socket = std::uint64_t{1} << 0;  // ABI 6
constexpr std::uint64_t scope_signal = std::uint64_t{1} << 1;                // ABI 6

// Every right that Landlock's interface `abi` knows, handled, so that with no rule added each
// one is denied. The kernel refuses a ruleset that names a right it does not know, so a right
// that comes after ABI 7 (the newest here, which brought none) stays allowed until it is
// added here.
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
  return ruleset;
}

// Landlock with no rule: from here on this thread, and every thread and process it starts,
// can open, create, remove, rename or run nothing by its path, nor (from ABI 4) bind or
// connect a TCP socket, nor (from ABI 6) signal a process or reach an abstract UNIX socket
// outside the sandbox. Descriptors opened before (the input, standard output and error) keep
// working.
// The catch: it binds the calling thread only, so it must come before any other thread.
// False where the kernel lacks Landlock (ENOSYS) or has it disabled at boot (EOPNOTSUPP).
bool close_file_system() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  const landlock_ruleset ruleset = every_right(abi);
  const long ruleset_fd = syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0);
  if (ruleset_fd < 0) return false;
  const bool restricted = syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
  close(static_cast<int>(ruleset_fd));
  return restricted;
}

// Loads the filter on every thread of the process (TSYNC), for the rest of its life, with
// `input` as the one descriptor that may be read and closed (none when negative: the rules
// keep a number that no descriptor has). False where the kernel lacks seccomp filters
// (EINVAL) or the seccomp call (ENOSYS).
bool filter_system_calls(int input) {
  constexpr std::size_t length = sizeof sandbox_filter_program / sizeof sandbox_filter_program[0];
  sock_filter filter[length];
  std::copy(std::begin(sandbox_filter_program), std::end(sandbox_filter_program), filter);
  if (input >= 0) {
    for (const unsigned slot : sandbox_filter_input_slots) {
      filter[slot].k = static_cast<std::uint32_t>(input);
    }
  }
  sock_fprog program{static_cast<unsigned short>(length), filter};
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace

sandbox_layers enter_sandbox(int input, sandbox_layers wanted) {
  // Both layers need it of an unprivileged process, and it means that no program run later
  // (none can be) could gain privileges by its set-user-ID bit or capabilities.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return {false, false};
  // Landlock first: the filter does not allow its calls.
  sandbox_layers entered{false, false};
  if (wanted.file_system) entered.file_system = close_file_system();
  if (wanted.system_calls) entered.system_calls = filter_system_calls(input);
  return entered;
}
