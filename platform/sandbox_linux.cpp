// SPDX-License-Identifier: GPL-3.0-or-later
// The sandbox on Linux: Landlock closes the file system, a seccomp filter built by libseccomp
// limits the system calls.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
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

// Lets the ruleset `ruleset_fd` write `path`, which must be a regular file (a symbolic link is
// not followed): a rule on a file takes no right of a directory's. False with errno set when it
// cannot be opened, is no regular file (EINVAL), or the kernel refuses the rule.
bool allow_writing_file(long ruleset_fd, const std::string& path, const landlock_ruleset& handled) {
  const int file = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return false;
  struct stat status;
  bool added = false;
  int error = EINVAL;
  if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
    const landlock_path_beneath rule{
        (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | access_fs_truncate) &
            handled.handled_access_fs,
        file};
    added = syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    error = errno;
  }
  close(file);
  errno = error;
  return added;
}

// A Landlock layer to enter: what it leaves allowed beneath which directory, and which files.
struct landlock_plan {
  const char* readable = nullptr;  // files read and directories listed beneath it
  const std::vector<std::string>* writable_files = nullptr;  // each one written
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
  if (plan.writable_files != nullptr) {
    for (const std::string& file : *plan.writable_files) {
      if (ready) ready = allow_writing_file(ruleset_fd, file, ruleset);
    }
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

// Drops every capability but CAP_DAC_READ_SEARCH, which lets a broker run as root read any file
// and list any directory, from the effective, permitted and inheritable sets, and (when it may,
// holding CAP_SETPCAP) from the bounding set; and clears the ambient set. What root may do to
// the files it owns (chmod, chown) stays, for the filter to refuse. A process that holds no
// capability, as one not run as root, is left as it is. Returns 0, or the error of the call that
// failed.
int keep_reading_capability_alone() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) return errno;
  bool any = false;
  for (const __user_cap_data_struct& set : sets) {
    any = any || set.effective != 0 || set.permitted != 0 || set.inheritable != 0;
  }
  if (!any) return 0;
  // The bounding set limits what a program run later could gain: none can be run, but the set is
  // emptied all the same. The kernel's last capability is the last that PR_CAPBSET_READ knows.
  if ((sets[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) != 0) {
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
      if (capability != CAP_DAC_READ_SEARCH && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
        return errno;
      }
    }
  }
  // Ambient capabilities came with Linux 4.3: an older kernel has none to clear.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return errno;
  }
  const std::uint32_t reading = CAP_TO_MASK(CAP_DAC_READ_SEARCH);
  const unsigned at = CAP_TO_INDEX(CAP_DAC_READ_SEARCH);
  const bool can_read = (sets[at].permitted & reading) != 0;
  for (__user_cap_data_struct& set : sets) set = {};
  if (can_read) {
    sets[at].effective = reading;
    sets[at].permitted = reading;
  }
  header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, sets) == 0 ? 0 : errno;
}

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

sandbox_layers enter_template_sandbox(int control, int input_slot, sandbox_layers wanted) {
  close_other_descriptors({control});
  return enter_layers(wanted, {}, [control, input_slot] {
    return filter_system_calls(worker_filter_program, worker_filter_slots, {input_slot, control});
  });
}

namespace {

// The seal's program, one check after another on the call's number (which each check leaves in
// the accumulator for the next): a call that the seal takes back fails with EPERM, and every
// other is left to the template's filter, which still holds (the stricter answer of the two
// wins, so a call of a foreign interface is still ended there).
struct seal_program {
  std::vector<sock_filter> code;

  void load_number() { code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))); }
  void refuse(int number) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
  // The first argument's low and high words, in this machine's order.
  static std::uint32_t argument_word(bool high) {
    const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args[0]) + (high == little ? 4 : 0));
  }
  // `number` only where its first argument is `value`.
  void only_with(int number, std::uint32_t value) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 6));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_word(false)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 3));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_word(true)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
  // clone for a thread alone.
  void threads_only() {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_word(false)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
};

}  // namespace

int seal_worker(int input_slot) {
  seal_program seal;
  seal.load_number();
  for (const int number : {SYS_sendmsg, SYS_socketpair, SYS_pipe2, SYS_dup2, SYS_dup3,
                           SYS_close_range, SYS_seccomp, SYS_prlimit64}) {
    seal.refuse(number);
  }
  seal.threads_only();
  seal.only_with(SYS_close, static_cast<std::uint32_t>(input_slot));
  seal.only_with(SYS_tgkill, static_cast<std::uint32_t>(getpid()));
  seal.code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog loaded{static_cast<unsigned short>(seal.code.size()), seal.code.data()};
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &loaded) == 0 ? 0 : errno;
}

sandbox_layers enter_broker_file_system(const std::vector<std::string>& writable_files) {
  // Signals stay inside: the broker's workers are forked once it is in this domain, so they are
  // in it, or in domains nested in it, where its signals reach.
  forbid_new_privileges();
  sandbox_layers entered{false, false};
  entered.file_system_error = close_file_system({"/", &writable_files});
  entered.file_system = entered.file_system_error == 0;
  return entered;
}

sandbox_layers enter_broker_system_calls() {
  forbid_new_privileges();
  sandbox_layers entered{false, false};
  // The filter is loaded even where a capability could not be dropped, which then counts as
  // this layer's failure.
  const int kept = keep_reading_capability_alone();
  entered.system_calls_error = filter_system_calls(broker_filter_program, broker_filter_slots, {});
  if (entered.system_calls_error == 0) entered.system_calls_error = kept;
  entered.system_calls = entered.system_calls_error == 0;
  return entered;
}

sandbox_layers enter_broker_sandbox(const std::vector<std::string>& writable_files) {
  sandbox_layers entered = enter_broker_file_system(writable_files);
  const sandbox_layers calls = enter_broker_system_calls();
  entered.system_calls = calls.system_calls;
  entered.system_calls_error = calls.system_calls_error;
  return entered;
}

sandbox_layers enter_server_sandbox(const std::vector<std::string>& database_files) {
  landlock_plan plan{nullptr, &database_files};
  return enter_layers(
      {}, plan, [] { return filter_system_calls(server_filter_program, server_filter_slots, {}); });
}

const char* sandbox_layer_name(bool file_system) {
  return file_system ? "Landlock" : "the seccomp filter";
}
