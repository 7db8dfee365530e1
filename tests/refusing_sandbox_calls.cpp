// SPDX-License-Identifier: GPL-3.0-or-later
// Test program: runs a program under a system-call filter that refuses one of the calls with
// which a sandbox is entered, as a container's own filter may. Usage:
//   refusing_sandbox_calls CALL PROGRAM [ARGUMENT...]
// CALL is a system call's name (landlock_create_ruleset, seccomp, prctl); it fails with ENOSYS.
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: refusing_sandbox_calls CALL PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const int call = seccomp_syscall_resolve_name(argv[1]);
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  // Loading a filter needs no_new_privs; the program run keeps it, as it would in a container.
  if (call == __NR_SCMP_ERROR || filter == nullptr ||
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0) != 0 ||
      prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(filter) != 0) {
    std::fprintf(stderr, "refusing_sandbox_calls: cannot refuse %s\n", argv[1]);
    return 2;
  }
  execv(argv[2], argv + 2);
  std::fprintf(stderr, "refusing_sandbox_calls: %s: %s\n", argv[2], std::strerror(errno));
  return 2;
}
