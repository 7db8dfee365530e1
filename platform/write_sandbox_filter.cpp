// SPDX-License-Identifier: GPL-3.0-or-later
// Build tool: has libseccomp build the sandbox's system-call filter for the machine it runs on
// and writes it out as C++ source, which platform/sandbox_linux.cpp hands to the kernel.
//
// Built here, the filter spares the program a shared library to load and a filter to compile
// at every start; what is left is the kernel's own work of taking it. Usage:
// write_sandbox_filter OUTPUT
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct filter_releaser {
  void operator()(void* filter) const { seccomp_release(filter); }
};
using filter_handle = std::unique_ptr<void, filter_releaser>;

// An allowed call, under at most one condition on each of its arguments.
struct allowed_call {
  const char* name;
  std::vector<scmp_arg_cmp> conditions;
};

// The argument's `bits` are those of `value`: a rule may test each argument once.
scmp_arg_cmp masked(unsigned argument, std::uint64_t bits, std::uint64_t value) {
  return SCMP_CMP64(argument, SCMP_CMP_MASKED_EQ, bits, value);
}
scmp_arg_cmp lacks(unsigned argument, std::uint64_t bits) { return masked(argument, bits, 0); }
scmp_arg_cmp has(unsigned argument, std::uint64_t bits) { return masked(argument, bits, bits); }

constexpr std::uint64_t new_namespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                         CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
scmp_arg_cmp equals(unsigned argument, std::uint64_t value) {
  return SCMP_CMP64(argument, SCMP_CMP_EQ, value, 0);  // an equality test reads no second datum
}

// Where a rule names the input's descriptor, which is known only when the program runs: a
// number that no descriptor can have (Linux keeps every one below 2^31 - 64, the largest
// limit that fs.nr_open takes), which the program replaces with its input's before it loads
// the filter. Until then, and when the program has no input, the rule matches no call.
constexpr std::uint32_t input_placeholder = 0x7ffffff0;

// Every call that the run makes once it is confined. Any other call, or one of these outside
// its condition, fails with ENOSYS, the answer of a kernel that lacks it: that is what lets the
// C library fall back from a newer call (clone3 to clone, statx to fstat), where a filter that
// kills would end the program at the first call that a newer C library adds. Each rule costs
// the kernel time at every start, so the list holds what a run needs and no more.
std::vector<allowed_call> allowed_calls() {
  return {
      // The report, libbfd's diagnostics and a progress line: standard output and error only,
      // not a descriptor that the caller left open.
      {"write", {equals(0, STDOUT_FILENO)}},
      {"write", {equals(0, STDERR_FILENO)}},
      {"writev", {equals(0, STDERR_FILENO)}},  // the C library's own fatal messages
      // The load runs inside, so it reads its input and closes it; no other descriptor, such
      // as a terminal on standard input, can be read.
      {"read", {equals(0, input_placeholder)}},
      {"close", {equals(0, input_placeholder)}},
      // The C library sizes a stream's buffer from the status of its descriptor, and asks a
      // character device whether it is a terminal. Other terminal requests stay out: TIOCSTI
      // would type commands into the user's shell.
      {"newfstatat", {has(3, AT_EMPTY_PATH)}},
      {"ioctl", {equals(1, TCGETS)}},
      // Memory, never executable: what libbfd's parsers read cannot become code.
      {"brk", {}},
      {"mmap", {lacks(2, PROT_EXEC)}},
      {"mprotect", {lacks(2, PROT_EXEC)}},
      {"munmap", {}},
      {"mremap", {}},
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
      // Signals: abort() raises SIGABRT on the process itself and resets its handler.
      {"rt_sigreturn", {}},
      {"rt_sigprocmask", {}},
      {"rt_sigaction", {}},
      {"sigaltstack", {}},
      {"getpid", {}},
      {"gettid", {}},
      {"tgkill", {equals(2, SIGABRT)}},
      {"exit", {}},
      {"exit_group", {}},
  };
}

// What the sandbox exists to refuse, whatever Landlock does or the kernel lacks: opening or
// creating a file; a new process or program (clone for anything but a thread is refused by
// its condition above); a socket of any family; another process's memory; io_uring, whose
// requests run beside the system calls that the filter sees; and pkey_mprotect, which could
// make memory executable. None may ever be allowed: the tool refuses to write a filter that
// allows one.
// clang-format off
const char* const never_allowed[] = {
    "open", "openat", "openat2", "creat", "open_by_handle_at",  // files
    "execve", "execveat", "fork", "vfork", "clone3",            // processes and programs
    "socket", "socketpair",                                     // the network
    "ptrace", "process_vm_readv", "process_vm_writev",          // other processes
    "io_uring_setup", "io_uring_enter", "io_uring_register",    // io_uring
    "pkey_mprotect",                                            // executable memory
};
// clang-format on

// Adds the allowed calls to `filter` for `arch`. A call that the machine lacks is left out.
bool add_rules(scmp_filter_ctx filter, std::uint32_t arch) {
  for (const allowed_call& call : allowed_calls()) {
    for (const char* forbidden : never_allowed) {
      if (std::strcmp(call.name, forbidden) == 0) {
        std::fprintf(stderr, "write_sandbox_filter: %s must never be allowed\n", call.name);
        return false;
      }
    }
    const int number = seccomp_syscall_resolve_name_arch(arch, call.name);
    if (number == __NR_SCMP_ERROR || number < 0) continue;
    const int result = seccomp_rule_add_exact_array(filter, SCMP_ACT_ALLOW, number,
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

// The filter for this machine's own interface alone: a call made through another (32-bit calls
// on x86-64) ends the process, since these rules do not describe it.
filter_handle build_filter() {
  filter_handle filter(seccomp_init(SCMP_ACT_ERRNO(ENOSYS)));
  if (!filter) return nullptr;
  if (seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0 ||
      seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0 ||
      !add_rules(filter.get(), seccomp_arch_native())) {
    return nullptr;
  }
  return filter;
}

// The filter's program, as libseccomp exports it: the kernel's sock_filter records.
bool exported_program(scmp_filter_ctx filter, std::vector<sock_filter>* program) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> scratch(std::tmpfile(), std::fclose);
  if (!scratch || seccomp_export_bpf(filter, fileno(scratch.get())) != 0) return false;
  const long length = lseek(fileno(scratch.get()), 0, SEEK_END);
  if (length <= 0 || length % sizeof(sock_filter) != 0) return false;
  program->resize(static_cast<std::size_t>(length) / sizeof(sock_filter));
  return pread(fileno(scratch.get()), program->data(), static_cast<std::size_t>(length), 0) ==
         length;
}

// The instructions that compare an argument with the input's placeholder, which the program
// rewrites: each a jump on equality with the placeholder as its operand (rules with the same
// condition may share one). False when there is none, or the placeholder shows in any other
// instruction, where rewriting it would change what the filter means.
bool find_input_slots(const std::vector<sock_filter>& program, std::vector<unsigned>* slots) {
  for (unsigned i = 0; i < program.size(); ++i) {
    if (program[i].k != input_placeholder) continue;
    if (program[i].code != (BPF_JMP | BPF_JEQ | BPF_K)) return false;
    slots->push_back(i);
  }
  return !slots->empty();
}

bool write_source(const std::vector<sock_filter>& program, const std::vector<unsigned>& slots,
                  const char* path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path, "w"), std::fclose);
  if (!out) return false;
  std::fprintf(out.get(),
               "// Written by write_sandbox_filter from the rules in "
               "platform/write_sandbox_filter.cpp.\n"
               "static const sock_filter sandbox_filter_program[] = {\n");
  for (const sock_filter& op : program) {
    std::fprintf(out.get(), "    {0x%04x, %u, %u, 0x%08x},\n", op.code, op.jt, op.jf, op.k);
  }
  std::fputs("};\n", out.get());
  std::fputs(
      "// The instructions whose operand is to be the input's descriptor.\n"
      "static const unsigned sandbox_filter_input_slots[] = {",
      out.get());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    std::fprintf(out.get(), "%s%u", i == 0 ? "" : ", ", slots[i]);
  }
  std::fputs("};\n", out.get());
  return std::ferror(out.get()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_sandbox_filter OUTPUT\n", stderr);
    return 2;
  }
  const filter_handle filter = build_filter();
  std::vector<sock_filter> program;
  std::vector<unsigned> slots;
  if (!filter || !exported_program(filter.get(), &program)) {
    std::fputs("write_sandbox_filter: libseccomp could not build the filter\n", stderr);
    return 1;
  }
  if (!find_input_slots(program, &slots)) {
    std::fputs(
        "write_sandbox_filter: the filter does not compare the input's descriptor as "
        "expected\n",
        stderr);
    return 1;
  }
  if (!write_source(program, slots, argv[1])) {
    std::fprintf(stderr, "write_sandbox_filter: could not write the filter to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
