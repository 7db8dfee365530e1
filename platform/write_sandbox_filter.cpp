// SPDX-License-Identifier: GPL-3.0-or-later
// Build tool: has libseccomp build the sandbox's system-call filters for the machine it runs on
// and writes them out as C++ source, which platform/sandbox_linux.cpp hands to the kernel.
//
// Built here, the filters spare the programs a shared library to load and a filter to compile
// at every start; what is left is the kernel's own work of taking one. Four filters, each an
// allow-list: the one-file report's, a batch worker's (the report's, plus its channel to the
// broker and what the template that forks the workers needs, which each worker seals off), the
// batch broker's (the parsers' calls, plus the walk, its files and descriptors, and its
// workers) and vaskol-index serve's (the broker's, plus the connections on its listening
// socket). Usage: write_sandbox_filter OUTPUT
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace {

struct filter_releaser {
  void operator()(void* filter) const { seccomp_release(filter); }
};
using filter_handle = std::unique_ptr<void, filter_releaser>;

// A rule: a call, under at most one condition on each of its arguments.
struct call_rule {
  const char* name;
  std::vector<scmp_arg_cmp> conditions;
};

// The argument's `bits` are those of `value`: a rule may test each argument once.
scmp_arg_cmp masked(unsigned argument, std::uint64_t bits, std::uint64_t value) {
  return SCMP_CMP64(argument, SCMP_CMP_MASKED_EQ, bits, value);
}
scmp_arg_cmp lacks(unsigned argument, std::uint64_t bits) { return masked(argument, bits, 0); }
scmp_arg_cmp has(unsigned argument, std::uint64_t bits) { return masked(argument, bits, bits); }
scmp_arg_cmp equals(unsigned argument, std::uint64_t value) {
  return SCMP_CMP64(argument, SCMP_CMP_EQ, value, 0);  // an equality test reads no second datum
}

constexpr std::uint64_t new_namespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                         CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// Where a rule names a number known only when the program runs: a value that no descriptor or
// process id can have (Linux keeps every descriptor below 2^31 - 64, the largest limit that
// fs.nr_open takes, and every process id at or below 2^22), which the program replaces before
// it loads the filter. Until then, and when the program has no such descriptor, the rule
// matches no call. The order is that of sandbox_placeholder in platform/sandbox_linux.cpp.
constexpr std::uint32_t placeholders[] = {
    0x7ffffff0,  // the input: the file that is read
    0x7ffffff1,  // a worker's channel: the socket to its broker
    0x7ffffff2,  // the process's own id
};
constexpr std::uint32_t input = placeholders[0];
constexpr std::uint32_t channel = placeholders[1];
constexpr std::uint32_t self = placeholders[2];

// What every confined parser needs, whatever it reads and wherever it writes. Nothing here
// reaches beyond the process: memory that no file backs (so that no inherited descriptor, nor
// the input, can be mapped, read or written through memory), threads of this process, its clock,
// and signals to itself.
std::vector<call_rule> parser_calls() {
  return {
      // Memory, never executable: what libbfd's parsers read cannot become code. Only anonymous
      // memory can be had, so that no descriptor can be mapped; remapping moves or grows what is
      // mapped already, and advice on memory reaches nothing once no file can be mapped shared.
      {"brk", {}},
      {"mmap", {lacks(2, PROT_EXEC), has(3, MAP_ANONYMOUS)}},
      {"mprotect", {lacks(2, PROT_EXEC)}},
      {"munmap", {}},
      {"mremap", {masked(3, ~std::uint64_t{MREMAP_MAYMOVE}, 0)}},  // as realloc moves memory
      {"madvise", {}},
      // Threads: clone for a thread of this process only, in no new namespace (which a run
      // as root could make). clone3 passes its flags in memory, where a filter cannot read
      // them, so it fails and the C library falls back to clone.
      {"clone", {masked(0, CLONE_THREAD | new_namespaces, CLONE_THREAD)}},
      {"futex", {}},
      {"set_robust_list", {}},
      {"rseq", {}},
      {"sched_getaffinity", {}},  // the processors, where the C library turns without /sys
      // Time, for a progress line and timed waits; the C library asks the kernel only where
      // the clock cannot be read in the process.
      {"clock_gettime", {}},
      {"clock_nanosleep", {}},
      // Signals: abort() resets its handler and raises SIGABRT on the process itself; no other
      // signal, and none to another process.
      {"rt_sigreturn", {}},
      {"rt_sigprocmask", {}},
      {"rt_sigaction", {}},
      {"sigaltstack", {}},
      {"getpid", {}},
      {"gettid", {}},
      {"tgkill", {equals(0, self), equals(2, SIGABRT)}},
      {"exit", {}},
      {"exit_group", {}},
  };
}

// The one-file report: its input, read and closed; the report on standard output, libbfd's
// diagnostics and the progress line on standard error; and a progress line's signals, which
// erase the line and then end the process as they would have.
std::vector<call_rule> report_calls() {
  std::vector<call_rule> calls = parser_calls();
  calls.insert(calls.end(), {
                                {"read", {equals(0, input)}},
                                {"close", {equals(0, input)}},
                                {"write", {equals(0, STDOUT_FILENO)}},
                                {"write", {equals(0, STDERR_FILENO)}},
                                {"writev", {equals(0, STDERR_FILENO)}},  // the C library's
                                                                         // fatal messages
                                {"tgkill", {equals(0, self), equals(2, SIGINT)}},
                                {"tgkill", {equals(0, self), equals(2, SIGTERM)}},
                            });
  return calls;
}

// A batch worker, and the template that forks one for each file. The template receives each
// file's descriptor on its control socket (the number a worker's channel later takes), makes the
// worker's channel and standard error, forks the worker as a child of the broker (CLONE_PARENT,
// so that the broker waits for it), and hands the broker its ends. The worker then puts its
// descriptors in place, limits its address space and seals itself (platform/sandbox_linux.cpp:
// a small filter of its own that takes back what only the template needs), reads the file
// that landed in the input's slot, writes libbfd's diagnostics to standard error, a pipe its
// broker reads, and answers on its channel. Standard output is not its own.
std::vector<call_rule> worker_calls() {
  std::vector<call_rule> calls = parser_calls();
  calls.insert(calls.end(), {
                                {"read", {equals(0, input)}},
                                {"recvmsg", {equals(0, channel)}},
                                {"write", {equals(0, channel)}},
                                {"write", {equals(0, STDERR_FILENO)}},
                                {"writev", {equals(0, STDERR_FILENO)}},
                                // The template's alone, each sealed off in the worker.
                                {"close", {}},
                                {"sendmsg", {equals(0, channel)}},
                                {"socketpair", {equals(0, AF_UNIX)}},
                                {"pipe2", {}},
                                {"clone", {equals(0, CLONE_PARENT | SIGCHLD)}},
                                {"dup2", {}},
                                {"dup3", {}},
                                {"close_range", {}},
                                {"seccomp", {equals(0, SECCOMP_SET_MODE_FILTER)}},
                                {"prlimit64", {equals(0, 0), equals(1, RLIMIT_AS)}},
                                // abort() in a worker signals the worker: the seal keeps it to
                                // its own id, which the template's filter cannot know.
                                {"tgkill", {equals(2, SIGABRT)}},
                            });
  return calls;
}

// What a parser's sandbox exists to refuse, whatever Landlock does or the kernel lacks: opening
// or creating a file; a new process or program (clone for anything but a thread, or for the
// template's workers, is refused by its condition above); a socket of any family (the template
// makes a connected pair of UNIX sockets for each worker, which the worker's seal takes back,
// and which reaches nothing beyond the two ends); another process's memory or descriptors;
// io_uring, whose requests run beside the system calls that the filter sees; and pkey_mprotect,
// which could make memory executable. None may ever be allowed: the tool refuses to write a
// filter that allows one.
// clang-format off
const char* const never_allowed[] = {
    "open", "openat", "openat2", "creat", "open_by_handle_at",  // files
    "execve", "execveat", "fork", "vfork", "clone3",            // processes and programs
    "socket",                                                   // the network
    "ptrace", "process_vm_readv", "process_vm_writev",          // other processes
    "pidfd_getfd",
    "io_uring_setup", "io_uring_enter", "io_uring_register",    // io_uring
    "pkey_mprotect",                                            // executable memory
};
// clang-format on

// O_TMPFILE's own bit: the C library's O_TMPFILE includes O_DIRECTORY, which a walk opens with.
constexpr std::uint64_t unnamed_file = O_TMPFILE & ~O_DIRECTORY;

// The batch broker, which walks directories, opens files, hands them to its workers, writes the
// records and (vaskol-index) keeps an SQLite database in a thread of its own. Landlock keeps it
// to reading, and to writing the index's own files; the filter names what it does beyond the
// parsers' needs, each with the narrowest condition that its use allows, so that a call it has
// no use for (chmod, chown, utimensat, the extended attributes, BPF, memfd_create, namespaces,
// mounts, modules, reboot, the clock and the host's names among them) fails even run as root.
std::vector<call_rule> broker_calls() {
  std::vector<call_rule> calls = parser_calls();
  calls.insert(
      calls.end(),
      {
          // Memory: SQLite maps its -shm file shared; no mapping may be executable.
          {"mmap", {lacks(2, PROT_EXEC)}},
          // The walk and the files: opened for reading, or for reading and writing, which only
          // an index's own files allow (Landlock decides which files), but never truncated,
          // appended to or made unnamed by the open itself. Statuses, links and listings.
          {"openat", {lacks(2, O_WRONLY | O_TRUNC | O_APPEND | unnamed_file)}},
          {"newfstatat", {}},
          {"statx", {}},  // a newer C library's stat
          {"fstat", {}},
          {"readlinkat", {}},
          {"readlink", {}},
          {"getdents64", {}},
          {"lseek", {}},
          {"close", {}},
          {"close_range", {}},
          // Descriptors' flags and SQLite's locks; no other command (no owner for SIGIO, no
          // lease, no pipe's size).
          {"fcntl", {equals(1, F_GETFD)}},
          {"fcntl", {equals(1, F_SETFD)}},
          {"fcntl", {equals(1, F_DUPFD_CLOEXEC)}},  // standard input taken as an input
          {"fcntl", {equals(1, F_GETFL)}},
          {"fcntl", {equals(1, F_SETFL)}},
          {"fcntl", {equals(1, F_GETLK)}},
          {"fcntl", {equals(1, F_SETLK)}},
          {"fcntl", {equals(1, F_SETLKW)}},
          // Whether the output is a terminal, which the C library asks at its first write
          // (a terminal's is written a line at a time); no other request of a device.
          {"ioctl", {equals(1, TCGETS)}},
          // What it has open: the output, the workers' sockets and pipes, the database.
          {"read", {}},
          {"readv", {}},
          {"pread64", {}},
          {"write", {}},
          {"writev", {}},
          {"pwrite64", {}},
          {"recvmsg", {}},
          {"recvfrom", {}},
          {"sendmsg", {}},
          {"sendto", {}},
          {"poll", {}},
          {"ppoll", {}},
          {"fsync", {}},
          {"fdatasync", {}},
          {"ftruncate", {}},
          // Its workers: each one's memory limit set, killed, waited for. Only a process given
          // by its id, or the broker's own group (0), may be signalled (no other group, nor
          // every process), and only to end it; Landlock's scope (from ABI 6) keeps even that
          // to its own workers.
          {"prlimit64", {}},
          {"kill", {lacks(0, 0x80000000), equals(1, SIGKILL)}},
          {"wait4", {}},
          {"waitid", {}},
          // Its own threads, and abort's signal.
          {"tgkill", {equals(0, self)}},
          // SQLite's randomness, its waits on a lock, and the ids it asks for.
          {"getrandom", {}},
          {"nanosleep", {}},
          {"sched_yield", {}},
          {"getuid", {}},
          {"geteuid", {}},
          {"getgid", {}},
          {"getegid", {}},
          {"getppid", {}},
      });
  return calls;
}

// vaskol-index serve, once its socket listens and its database is open: a broker's calls, less
// its workers', and what a server does with the socket it has: taking connections on it and
// waiting for them, reading and writing them, and ending them. It makes no socket of its own,
// binds and connects nothing.
std::vector<call_rule> server_calls() {
  std::vector<call_rule> calls = broker_calls();
  calls.insert(calls.end(), {
                                {"accept4", {}},
                                {"accept", {}},
                                {"epoll_create1", {}},
                                {"epoll_ctl", {}},
                                {"epoll_wait", {}},
                                {"epoll_pwait", {}},
                                {"eventfd2", {}},
                                {"getsockname", {}},
                                {"getpeername", {}},
                                {"getsockopt", {}},
                                {"setsockopt", {}},
                                {"shutdown", {}},
                                // Its main thread waits for SIGINT or SIGTERM with sigwait.
                                {"rt_sigtimedwait", {}},
                            });
  return calls;
}

// What the broker must never do, whatever Landlock does or the kernel lacks: run a program,
// trace, read or take from another process, make a socket (its workers' socket pairs are made
// before it is confined), use io_uring, whose requests the filter would not see, make memory
// that runs or that no file backs, reach the kernel's other machines (BPF, perf, namespaces,
// mounts, modules, keys, reboot, the clock, the host's names), change its ids, or change what a
// file is rather than what it holds: its mode, owner, times, extended attributes (read ones
// too), names and links. The tool refuses to write a broker's filter that allows one.
// clang-format off
const char* const broker_never_allowed[] = {
    "execve", "execveat", "vfork", "clone3",
    "ptrace", "process_vm_readv", "process_vm_writev",
    "pidfd_open", "pidfd_getfd", "pidfd_send_signal",
    "socket", "socketpair",
    "io_uring_setup", "io_uring_enter", "io_uring_register",
    "pkey_mprotect", "memfd_create", "memfd_secret", "userfaultfd", "personality",
    "bpf", "perf_event_open",
    "chmod", "fchmod", "fchmodat", "fchmodat2",
    "chown", "fchown", "lchown", "fchownat",
    "utime", "utimes", "utimensat", "futimesat",
    "setxattr", "lsetxattr", "fsetxattr", "setxattrat",
    "getxattr", "lgetxattr", "fgetxattr", "getxattrat",
    "listxattr", "llistxattr", "flistxattr", "listxattrat",
    "removexattr", "lremovexattr", "fremovexattr", "removexattrat",
    "unlink", "unlinkat", "rename", "renameat", "renameat2",
    "link", "linkat", "symlink", "symlinkat", "mkdir", "mkdirat", "mknod", "mknodat",
    "unshare", "setns",
    "mount", "umount2", "pivot_root", "chroot", "fsopen", "fsmount", "fsconfig", "move_mount",
    "open_tree", "mount_setattr",
    "reboot", "kexec_load", "kexec_file_load",
    "init_module", "finit_module", "delete_module",
    "sethostname", "setdomainname",
    "settimeofday", "clock_settime", "clock_adjtime", "adjtimex",
    "keyctl", "add_key", "request_key",
    "setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid", "setgroups", "capset",
};
// clang-format on

bool is_in(const char* name, const char* const* list, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (std::strcmp(name, list[i]) == 0) return true;
  }
  return false;
}

// Calls that a filter may never allow: a list and its length.
struct forbidden_calls {
  const char* const* names;
  std::size_t count;
};

// Adds `calls` to `filter` for `arch`, each with `action`, unless one is `forbidden`. A call that
// the machine lacks is left out.
bool add_rules(scmp_filter_ctx filter, std::uint32_t arch, const std::vector<call_rule>& calls,
               std::uint32_t action, forbidden_calls forbidden) {
  for (const call_rule& call : calls) {
    if (action == SCMP_ACT_ALLOW && is_in(call.name, forbidden.names, forbidden.count)) {
      std::fprintf(stderr, "write_sandbox_filter: %s must never be allowed\n", call.name);
      return false;
    }
    const int number = seccomp_syscall_resolve_name_arch(arch, call.name);
    if (number == __NR_SCMP_ERROR || number < 0) continue;
    const int result = seccomp_rule_add_exact_array(filter, action, number,
                                                    static_cast<unsigned>(call.conditions.size()),
                                                    call.conditions.data());
    if (result != 0) {
      std::fprintf(stderr, "write_sandbox_filter: rule for %s: %s\n", call.name,
                   std::strerror(-result));
      return false;
    }
  }
  return true;
}

// A filter for this machine's own interface alone: a call made through another (32-bit calls
// on x86-64) ends the process, since these rules do not describe it. Every call that the rules
// do not allow fails with ENOSYS, the answer of a kernel that lacks it: that is what lets the C
// library fall back from a newer call (clone3 to clone, statx to fstat), where a filter that
// kills would end the program at the first call that a newer C library adds. Each rule costs the
// kernel time at every start, so each list holds what its program needs and no more.
filter_handle build_allow_list(const std::vector<call_rule>& calls, forbidden_calls forbidden) {
  filter_handle filter(seccomp_init(SCMP_ACT_ERRNO(ENOSYS)));
  if (!filter) return nullptr;
  if (seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0 ||
      seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0 ||
      !add_rules(filter.get(), seccomp_arch_native(), calls, SCMP_ACT_ALLOW, forbidden)) {
    return nullptr;
  }
  return filter;
}

// A filter's program, as libseccomp exports it: the kernel's sock_filter records.
bool exported_program(scmp_filter_ctx filter, std::vector<sock_filter>* program) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> scratch(std::tmpfile(), std::fclose);
  if (!scratch || seccomp_export_bpf(filter, fileno(scratch.get())) != 0) return false;
  const long length = lseek(fileno(scratch.get()), 0, SEEK_END);
  if (length <= 0 || length % sizeof(sock_filter) != 0) return false;
  program->resize(static_cast<std::size_t>(length) / sizeof(sock_filter));
  return pread(fileno(scratch.get()), program->data(), static_cast<std::size_t>(length), 0) ==
         length;
}

// One instruction that the program rewrites, and which placeholder it holds.
struct slot {
  unsigned instruction;
  unsigned placeholder;
};

// The instructions that compare an argument with a placeholder: each a jump on equality with
// the placeholder as its operand (rules with the same condition may share one). False when a
// placeholder shows in any other instruction, where rewriting it would change what the filter
// means.
bool find_slots(const std::vector<sock_filter>& program, std::vector<slot>* slots) {
  for (unsigned i = 0; i < program.size(); ++i) {
    for (unsigned p = 0; p < sizeof placeholders / sizeof placeholders[0]; ++p) {
      if (program[i].k != placeholders[p]) continue;
      if (program[i].code != (BPF_JMP | BPF_JEQ | BPF_K)) return false;
      slots->push_back({i, p});
    }
  }
  return true;
}

// Writes one filter as `NAME_program` and `NAME_slots`.
bool write_filter(std::FILE* out, const char* name, scmp_filter_ctx filter) {
  std::vector<sock_filter> program;
  std::vector<slot> slots;
  if (!exported_program(filter, &program) || !find_slots(program, &slots)) return false;
  std::fprintf(out, "static const sock_filter %s_program[] = {\n", name);
  for (const sock_filter& op : program) {
    std::fprintf(out, "    {0x%04x, %u, %u, 0x%08x},\n", op.code, op.jt, op.jf, op.k);
  }
  std::fputs("};\n", out);
  // An empty array is no C++: a broker's filter, which has no slot, gets one that points past
  // the program and is never used.
  std::fprintf(out,
               "// The instructions whose operand the program rewrites, and with what.\n"
               "static const sandbox_filter_slot %s_slots[] = {",
               name);
  if (slots.empty()) {
    std::fprintf(out, "{%zu, sandbox_placeholder::none}", program.size());
  }
  static const char* const placeholder_names[] = {"input", "channel", "self"};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    std::fprintf(out, "%s{%u, sandbox_placeholder::%s}", i == 0 ? "" : ", ", slots[i].instruction,
                 placeholder_names[slots[i].placeholder]);
  }
  std::fputs("};\n", out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_sandbox_filter OUTPUT\n", stderr);
    return 2;
  }
  const forbidden_calls parsers{never_allowed, std::size(never_allowed)};
  const forbidden_calls brokers{broker_never_allowed, std::size(broker_never_allowed)};
  const filter_handle report = build_allow_list(report_calls(), parsers);
  const filter_handle worker = build_allow_list(worker_calls(), parsers);
  const filter_handle broker = build_allow_list(broker_calls(), brokers);
  const filter_handle server = build_allow_list(server_calls(), brokers);
  if (!report || !worker || !broker || !server) {
    std::fputs("write_sandbox_filter: libseccomp could not build the filters\n", stderr);
    return 1;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(argv[1], "w"), std::fclose);
  if (!out) {
    std::fprintf(stderr, "write_sandbox_filter: could not write %s\n", argv[1]);
    return 1;
  }
  std::fputs(
      "// Written by write_sandbox_filter from the rules in platform/write_sandbox_filter.cpp.\n",
      out.get());
  if (!write_filter(out.get(), "report_filter", report.get()) ||
      !write_filter(out.get(), "worker_filter", worker.get()) ||
      !write_filter(out.get(), "broker_filter", broker.get()) ||
      !write_filter(out.get(), "server_filter", server.get()) || std::ferror(out.get()) != 0) {
    std::fprintf(stderr,
                 "write_sandbox_filter: could not write the filters to %s, or a filter compares "
                 "a placeholder in an unexpected way\n",
                 argv[1]);
    return 1;
  }
  return 0;
}
