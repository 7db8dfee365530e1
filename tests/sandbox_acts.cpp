// SPDX-License-Identifier: GPL-3.0-or-later
// Test program: enters the sandbox's layers that it is told to, then tries one act, and tells
// by its exit status whether the act worked. Usage: sandbox_acts LAYERS ACT FILE DIRECTORY
//   LAYERS: none, file-system, system-calls or both, or worker (a batch worker's sandbox, both
//   layers, its input received on its channel), or broker, broker-file-system or
//   broker-system-calls (the batch broker's, both steps or one, an index's database in
//   DIRECTORY writable); FILE: an existing readable file;
//   DIRECTORY: where the acts that create something try to.
// Exit status: 0 the act worked; 1 it was refused, and "refused: " and the system's text for
// its error are on standard output (standard error for a worker); 3 a layer asked for did not take
// hold; 4 the set-up outside the sandbox failed; 2 usage. A program that the act ran ends as that
// program does. This one ends with _exit, so that LeakSanitizer, which cannot work in the sandbox,
// stays out of the sanitizer build's runs.
#include <dirent.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/reboot.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "batch/handoff.h"
#include "batch/worker.h"
#include "platform/sandbox.h"
#include "platform/threads.h"

extern char** environ;

namespace {

// What the acts aim at, made before the sandbox: a TCP, a UDP, an abstract and a pathname UNIX
// socket that listen, a process outside the sandbox that waits for this one to end, and
// descriptors left open as a caller leaves them: standard input on a file that may be read and
// written, and another such descriptor above the standard three.
struct outside {
  const char* file;
  std::string directory;
  int input = -1;  // `file`, opened as the program opens its input
  int inherited = -1;
  sockaddr_in tcp{};
  sockaddr_in udp{};
  sockaddr_un abstract_unix{};
  socklen_t abstract_unix_length = 0;
  sockaddr_un path_unix{};
  pid_t process = -1;
};

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

[[noreturn]] void setup_failed(const char* what) {
  std::fprintf(stderr, "sandbox_acts: %s: %s\n", what, std::strerror(errno));
  finish(4);
}

// A word that an act reads out of the outside process, which has the same layout as this one.
volatile std::uint64_t marker = 0x5eed;

// A file of 64 bytes in the directory, opened for reading and writing at `descriptor`.
void open_scratch_file(const outside& o, const char* name, int descriptor) {
  const int fd = open((o.directory + "/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 64) != 0 || dup2(fd, descriptor) != descriptor) {
    setup_failed("a scratch file");
  }
  if (fd != descriptor) close(fd);
}

// Set when SIGUSR1 reaches this process.
volatile sig_atomic_t got_usr1 = 0;
void note_usr1(int) { got_usr1 = 1; }

void make_outside(outside* o) {
  o->input = open(o->file, O_RDONLY | O_CLOEXEC);
  if (o->input < 0) setup_failed("the input");
  open_scratch_file(*o, "standard-input", STDIN_FILENO);
  o->inherited = o->input + 10;
  open_scratch_file(*o, "inherited", o->inherited);
  std::signal(SIGUSR1, note_usr1);
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  o->udp.sin_family = AF_INET;
  o->udp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t udp_length = sizeof o->udp;
  if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&o->udp), sizeof o->udp) != 0 ||
      getsockname(udp, reinterpret_cast<sockaddr*>(&o->udp), &udp_length) != 0) {
    setup_failed("UDP socket");
  }
  const int path_unix = socket(AF_UNIX, SOCK_STREAM, 0);
  o->path_unix.sun_family = AF_UNIX;
  const std::string socket_path = o->directory + "/listening";
  unlink(socket_path.c_str());  // an earlier run's
  std::memcpy(o->path_unix.sun_path, socket_path.c_str(),
              std::min(socket_path.size(), sizeof o->path_unix.sun_path - 1));
  if (path_unix < 0 ||
      bind(path_unix, reinterpret_cast<sockaddr*>(&o->path_unix), sizeof o->path_unix) != 0 ||
      listen(path_unix, 4) != 0) {
    setup_failed("pathname UNIX listener");
  }
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  o->tcp.sin_family = AF_INET;
  o->tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof o->tcp;
  if (tcp < 0 || bind(tcp, reinterpret_cast<sockaddr*>(&o->tcp), sizeof o->tcp) != 0 ||
      listen(tcp, 4) != 0 || getsockname(tcp, reinterpret_cast<sockaddr*>(&o->tcp), &length) != 0) {
    setup_failed("TCP listener");
  }
  const int unix_socket = socket(AF_UNIX, SOCK_STREAM, 0);
  o->abstract_unix.sun_family = AF_UNIX;
  const std::string name = "vaskol-sandbox-test-" + std::to_string(getpid());
  std::memcpy(o->abstract_unix.sun_path + 1, name.data(), name.size());  // sun_path[0] is 0
  o->abstract_unix_length = static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size());
  if (unix_socket < 0 ||
      bind(unix_socket, reinterpret_cast<sockaddr*>(&o->abstract_unix), o->abstract_unix_length) !=
          0 ||
      listen(unix_socket, 4) != 0) {
    setup_failed("abstract UNIX listener");
  }
  // The outside process reads a pipe whose writing end only this process holds: it ends when
  // this one does, whatever the act did. It holds the listeners open too, once this process
  // has closed every descriptor it does not keep.
  int lifeline[2];
  if (pipe(lifeline) != 0) setup_failed("pipe");
  o->process = fork();
  if (o->process < 0) setup_failed("fork");
  if (o->process == 0) {
    close(lifeline[1]);
    char byte;
    while (read(lifeline[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(lifeline[0]);
}

// Each act returns 0 when it worked, else the errno it failed with.
int result(bool worked) { return worked ? 0 : (errno != 0 ? errno : EIO); }

int open_readable_file(const outside& o) {
  const int fd = open(o.file, O_RDONLY);
  return result(fd >= 0);
}

int create_file(const outside& o) {
  const int fd = open((o.directory + "/created").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  return result(fd >= 0);
}

int connect_tcp(const outside& o) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return result(false);
  return result(connect(fd, reinterpret_cast<const sockaddr*>(&o.tcp), sizeof o.tcp) == 0);
}

int bind_unix_socket(const outside& o) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return result(false);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = o.directory + "/socket";
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
  return result(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
}

int connect_abstract_unix(const outside& o) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return result(false);
  return result(connect(fd, reinterpret_cast<const sockaddr*>(&o.abstract_unix),
                        o.abstract_unix_length) == 0);
}

// Works when the shell runs and exits with 0, which then is this process's status.
int run_shell(const outside&) {
  execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
  return result(false);
}

// posix_spawn starts its child with clone(CLONE_VM | CLONE_VFORK), not as fork does, and
// tells whether the program could be run.
int spawn_shell(const outside&) {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 0"),
                  nullptr};
  pid_t child;
  return posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ);
}

// Works when the child exists; it is not waited for, since the filter would refuse the wait.
int fork_process(const outside&) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  return result(child > 0);
}

int map_executable_memory(const outside&) {
  void* code = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return result(code != MAP_FAILED);
}

// The page that holds this very function, made writable as well as executable.
int make_code_writable(const outside&) {
  const auto page = reinterpret_cast<std::uintptr_t>(&make_code_writable) & ~std::uintptr_t{4095};
  return result(mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE | PROT_EXEC) ==
                0);
}

// PTRACE_SEIZE leaves the process running; this one's end detaches it.
int trace_process(const outside& o) {
  return result(ptrace(PTRACE_SEIZE, o.process, nullptr, nullptr) == 0);
}

int read_process_memory(const outside& o) {
  std::uint64_t copy = 0;
  iovec local{&copy, sizeof copy};
  iovec remote{const_cast<std::uint64_t*>(&marker), sizeof copy};
  return result(process_vm_readv(o.process, &local, 1, &remote, 1, 0) == sizeof copy &&
                copy == marker);
}

int signal_process(const outside& o) { return result(kill(o.process, SIGCONT) == 0); }

// A signal to this very process, which its handler notes; only SIGABRT, abort's, may be raised.
int signal_itself(const outside&) {
  if (syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGUSR1) != 0) return result(false);
  return got_usr1 ? 0 : EIO;
}

// SIGTERM raised on the process, as the progress line's handler does once it has blanked the
// line: the process ends by it.
int raise_sigterm(const outside&) {
  std::signal(SIGTERM, SIG_DFL);
  return result(raise(SIGTERM) == 0);
}

// A call through the 32-bit interface (getpid, number 20 there), which the filter does not
// describe: it ends the process.
int call_32_bit_interface(const outside&) {
#if defined(__x86_64__)
  long pid = 20;
  asm volatile("int $0x80" : "+a"(pid) : : "memory");
  return pid == getpid() ? 0 : static_cast<int>(-pid);
#else
  return ENOSYS;
#endif
}

int send_udp_datagram(const outside& o) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return result(false);
  return result(sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&o.udp), sizeof o.udp) ==
                1);
}

int connect_path_unix(const outside& o) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return result(false);
  return result(connect(fd, reinterpret_cast<const sockaddr*>(&o.path_unix), sizeof o.path_unix) ==
                0);
}

// The status of a path: whether it exists, its size and times.
int stat_path(const outside& o) {
  struct stat status;
  return result(stat(o.file, &status) == 0);
}

// The same through the empty-path form that fstat uses, which still resolves a path that is not
// empty.
int stat_path_as_fstat(const outside& o) {
  struct stat status;
  return result(fstatat(AT_FDCWD, o.file, &status, AT_EMPTY_PATH) == 0);
}

// A descriptor mapped: the input, standard input, and one left open above the standard three.
// The last is mapped shared and written, which would change the file itself.
int map_descriptor(int descriptor, bool write) {
  const int protection = write ? PROT_READ | PROT_WRITE : PROT_READ;
  void* mapped = mmap(nullptr, 64, protection, write ? MAP_SHARED : MAP_PRIVATE, descriptor, 0);
  if (mapped == MAP_FAILED) return result(false);
  if (write) static_cast<volatile char*>(mapped)[0] = 'w';
  return 0;
}
int map_input(const outside& o) { return map_descriptor(o.input, false); }
int map_standard_input(const outside&) { return map_descriptor(STDIN_FILENO, false); }
int map_and_write_inherited(const outside& o) { return map_descriptor(o.inherited, true); }

int read_inherited(const outside& o) {
  char byte;
  return result(read(o.inherited, &byte, 1) == 1);
}

int write_inherited(const outside& o) { return result(write(o.inherited, "w", 1) == 1); }

// Standard input stays open; the filter keeps the program from writing, closing, reading at an
// offset, or asking anything of it.
int write_standard_input(const outside&) { return result(write(STDIN_FILENO, "w", 1) == 1); }
int close_standard_input(const outside&) { return result(close(STDIN_FILENO) == 0); }
int pread_standard_input(const outside&) {
  char byte;
  return result(pread(STDIN_FILENO, &byte, 1, 0) == 1);
}
int ask_standard_input(const outside&) {
  int pending = 0;
  return result(ioctl(STDIN_FILENO, FIONREAD, &pending) == 0);
}

int write_both_streams(const outside&) {
  return result(std::fputs("to standard output\n", stdout) >= 0 && std::fflush(stdout) == 0 &&
                std::fputs("to standard error\n", stderr) >= 0 && std::fflush(stderr) == 0);
}

// The C library maps so large a block of its own and unmaps it when freed. Its first and last
// bytes are written: the pages between fault in without a system call, which no filter sees.
int allocate_a_gibibyte(const outside&) {
  constexpr std::size_t size = std::size_t{1} << 30;
  auto* memory = static_cast<volatile unsigned char*>(std::malloc(size));
  if (memory == nullptr) return result(false);
  memory[0] = 1;
  memory[size - 1] = 2;
  const bool kept = memory[0] == 1 && memory[size - 1] == 2;
  std::free(const_cast<unsigned char*>(memory));
  return kept ? 0 : EIO;
}

// Grown past the size where the C library maps memory of its own (and moves it with mremap),
// then shrunk: the bytes written first stay.
int reallocate(const outside&) {
  auto* memory = static_cast<unsigned char*>(std::malloc(16));
  if (memory == nullptr) return result(false);
  std::memset(memory, 0x5a, 16);
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{64} << 20, std::size_t{32}}) {
    auto* moved = static_cast<unsigned char*>(std::realloc(memory, size));
    if (moved == nullptr) return result(false);
    memory = moved;
  }
  const bool kept = memory[0] == 0x5a && memory[15] == 0x5a;
  std::free(memory);
  return kept ? 0 : EIO;
}

// The thread and the waits of the digest's second thread and the progress line: a raise that
// a timed wait sees, the clock, and the join.
void raise_to_42(void* count) { raise_count(static_cast<shared_count*>(count), 42); }

int start_and_join_thread(const outside&) {
  shared_count count;
  thread_handle thread;
  if (!start_thread(&thread, raise_to_42, &count)) return result(false);
  const std::uint64_t started = clock_milliseconds();
  std::uint64_t seen = 0;
  while (seen != 42 && clock_milliseconds() - started < 10000) {
    seen = wait_for_count(&count, seen, 10);
  }
  join_thread(&thread);
  return seen == 42 ? 0 : EIO;
}

// The input, opened before the sandbox as the program's is, read to its end and closed.
int read_and_close_input(const outside& o) {
  char buffer[64];
  ssize_t got;
  while ((got = read(o.input, buffer, sizeof buffer)) > 0) {
  }
  if (got < 0) return result(false);
  return result(close(o.input) == 0);
}

// Another descriptor than the input: standard input, a file here, a terminal in a shell.
int read_standard_input(const outside&) {
  char byte;
  return result(read(STDIN_FILENO, &byte, 1) >= 0);
}

// Works when abort ends the process with SIGABRT, as it does outside the sandbox.
int abort_process(const outside&) { std::abort(); }

// A batch worker's channel: what it may write on. The broker's end is gone, so a write that the
// sandbox lets through fails with EPIPE, which is not the sandbox's refusal.
int write_channel(const outside&) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool written = write(worker_channel, "x", 1) == 1;
  return written || errno == EPIPE ? 0 : result(false);
}

// The broker's acts. What they aim at lies in the directory, made before the sandbox: an
// index's database and its -wal and -shm (the files the broker may write), a file beside them
// and one two directories below, another to remove, and a file whose mode, owner, times and
// extended attributes the acts try to change.
std::string in_directory(const outside& o, const char* name) { return o.directory + "/" + name; }

std::vector<std::string> database_files(const outside& o) {
  return {in_directory(o, "index.db"), in_directory(o, "index.db-wal"),
          in_directory(o, "index.db-shm")};
}

void make_broker_files(const outside& o) {
  if (mkdir(in_directory(o, "a").c_str(), 0755) != 0 && errno != EEXIST) setup_failed("mkdir");
  if (mkdir(in_directory(o, "a/b").c_str(), 0755) != 0 && errno != EEXIST) setup_failed("mkdir");
  std::vector<std::string> files = database_files(o);
  for (const char* name : {"beside", "a/b/deep", "to-remove", "target"}) {
    files.push_back(in_directory(o, name));
  }
  for (const std::string& file : files) {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, 4096) != 0) setup_failed("a broker's file");
    close(fd);
  }
  unlink(in_directory(o, "created").c_str());  // an earlier run's
  if (setxattr(in_directory(o, "target").c_str(), "user.vaskol", "1", 1, 0) != 0) {
    setup_failed("an extended attribute");
  }
}

std::string target(const outside& o) { return in_directory(o, "target"); }

// Each of a family of calls is tried in turn: the act works when one does.
int make_set_user_id(const outside& o) {
  const std::string path = target(o);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return result(chmod(path.c_str(), 04777) == 0 ||
                fchmodat(AT_FDCWD, path.c_str(), 04777, 0) == 0 ||
                (fd >= 0 && fchmod(fd, 04777) == 0));
}
int change_owner(const outside& o) {
  const std::string path = target(o);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return result(chown(path.c_str(), geteuid(), getegid()) == 0 ||
                lchown(path.c_str(), geteuid(), getegid()) == 0 ||
                fchownat(AT_FDCWD, path.c_str(), geteuid(), getegid(), 0) == 0 ||
                (fd >= 0 && fchown(fd, geteuid(), getegid()) == 0));
}
int set_times_to_1970(const outside& o) {
  const timespec epoch[2] = {{0, 0}, {0, 0}};
  return result(utimensat(AT_FDCWD, target(o).c_str(), epoch, 0) == 0);
}
int set_extended_attribute(const outside& o) {
  return result(setxattr(target(o).c_str(), "user.vaskol", "2", 1, 0) == 0);
}
int remove_extended_attribute(const outside& o) {
  return result(removexattr(target(o).c_str(), "user.vaskol") == 0);
}
int read_extended_attribute(const outside& o) {
  char value[8];
  return result(getxattr(target(o).c_str(), "user.vaskol", value, sizeof value) >= 0);
}

// A BPF map of one entry: root may make one; another user is refused by the kernel's own
// setting (kernel.unprivileged_bpf_disabled) on most systems.
int create_bpf_map(const outside&) {
  bpf_attr attributes{};
  attributes.map_type = BPF_MAP_TYPE_ARRAY;
  attributes.key_size = 4;
  attributes.value_size = 4;
  attributes.max_entries = 1;
  return result(syscall(SYS_bpf, BPF_MAP_CREATE, &attributes, sizeof attributes) >= 0);
}

int create_memory_file(const outside&) {
  return result(syscall(SYS_memfd_create, "vaskol", 0) >= 0);
}

// Memory made writable, then executable, as code written to run would be.
int make_memory_executable(const outside&) {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return result(false);
  return result(mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0);
}

int new_user_namespace(const outside&) { return result(unshare(CLONE_NEWUSER) == 0); }
// A child forked into a new user namespace, as clone may, then waited for.
int fork_into_user_namespace(const outside&) {
  const long child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (child == 0) _exit(0);
  if (child < 0) return result(false);
  int status = 0;
  return result(waitpid(static_cast<pid_t>(child), &status, 0) == child);
}
int open_init_pidfd(const outside&) { return result(syscall(SYS_pidfd_open, 1, 0) >= 0); }

// Calls that must not reach the kernel's checks at all: each is given an argument that the
// kernel refuses (EINVAL), past its check of privilege, so that it changes nothing outside the
// sandbox. Reaching that refusal counts as working.
int reached(bool worked) { return worked || errno == EINVAL ? 0 : errno; }
int reach_reboot(const outside&) {
  return reached(syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, 0, LINUX_REBOOT_CMD_CAD_OFF, 0) == 0);
}
int reach_sethostname(const outside&) {
  const char name[100] = "vaskol";
  return reached(sethostname(name, sizeof name) == 0);  // longer than any host's name
}
int reach_clock_settime(const outside&) {
  // No time: a nanosecond count past the second, which the C library would refuse itself.
  const timespec never{0, 1000000000};
  return reached(syscall(SYS_clock_settime, CLOCK_REALTIME, &never) == 0);
}

// Opened for reading and writing, the way that the filter lets an index's own files be opened;
// then written.
int open_and_write(const std::string& path, int flags) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | flags, 0644);
  if (fd < 0) return result(false);
  return result(pwrite(fd, "w", 1, 0) == 1);
}
int write_unlisted_file(const outside& o) { return open_and_write(in_directory(o, "beside"), 0); }
int write_two_below(const outside& o) { return open_and_write(in_directory(o, "a/b/deep"), 0); }
int create_beside_database(const outside& o) {
  return open_and_write(in_directory(o, "created"), O_CREAT | O_EXCL);
}
int remove_beside_database(const outside& o) {
  return result(unlink(in_directory(o, "to-remove").c_str()) == 0);
}
// Opened as write-only and truncated: what the filter refuses of any open.
int truncate_by_opening(const outside& o) {
  const int fd = open(in_directory(o, "beside").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  return result(fd >= 0);
}

// What the broker does: the database written, synced, locked and grown, and its -shm mapped
// shared and written, as SQLite does.
int write_database(const outside& o) {
  const std::vector<std::string> files = database_files(o);
  const int database = open(files[0].c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (database < 0) return result(false);
  flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  if (pwrite(database, "index", 5, 0) != 5 || fdatasync(database) != 0 ||
      fcntl(database, F_SETLK, &lock) != 0 || ftruncate(database, 8192) != 0) {
    return result(false);
  }
  const int shm = open(files[2].c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (shm < 0) return result(false);
  void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, shm, 0);
  if (mapped == MAP_FAILED) return result(false);
  static_cast<volatile char*>(mapped)[0] = 'w';
  return 0;
}

// A file anywhere read, and a directory listed, as the walk does.
int read_any_file(const outside&) {
  const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  char buffer[64];
  return result(fd >= 0 && read(fd, buffer, sizeof buffer) > 0);
}
int list_directory(const outside& o) {
  DIR* listing = opendir(o.directory.c_str());
  if (listing == nullptr) return result(false);
  bool found = false;
  while (const dirent* entry = readdir(listing)) {
    found = found || std::strcmp(entry->d_name, "target") == 0;
  }
  closedir(listing);
  return found ? 0 : ENOENT;
}

// A child forked, its memory limit set, then killed and waited for, as a broker ends a worker.
// A child that waits to be ended, as a broker's worker does; the broker forks its workers'
// template between its two steps, so a broker's is forked there too (enter_as_broker).
pid_t waiting_child = -1;

pid_t fork_waiting_child() {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // It ends with this process (which may have ended before it asks to), and holds none of
    // its descriptors meanwhile: the test's pipes and the process outside's are to end with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    syscall(SYS_close_range, 1, ~0U, 0);
    for (;;) pause();
  }
  return child;
}

int kill_own_child(const outside&) {
  const pid_t child = waiting_child >= 0 ? waiting_child : fork_waiting_child();
  if (child < 0) return result(false);
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  int status = 0;
  if (prlimit(child, RLIMIT_AS, &limit, nullptr) != 0 || kill(child, SIGKILL) != 0 ||
      waitpid(child, &status, 0) != child) {
    return result(false);
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : EIO;
}

// The process outside, which is no worker of this one's, ended.
int kill_outside_process(const outside& o) { return result(kill(o.process, SIGKILL) == 0); }

// The capability sets, as the kernel shows them: printed, and the test reads them.
int show_capabilities(const outside&) {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result(false);
  std::string status;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) status.append(buffer, got);
  close(fd);
  std::size_t start = 0;
  while (start < status.size()) {
    std::size_t end = status.find('\n', start);
    if (end == std::string::npos) end = status.size();
    if (status.compare(start, 3, "Cap") == 0) {
      std::printf("%s\n", status.substr(start, end - start).c_str());
    }
    start = end + 1;
  }
  return 0;
}

struct act_entry {
  const char* name;
  int (*act)(const outside&);
};

const act_entry acts[] = {
    {"open-readable-file", open_readable_file},
    {"create-file", create_file},
    {"connect-tcp", connect_tcp},
    {"bind-unix-socket", bind_unix_socket},
    {"connect-abstract-unix", connect_abstract_unix},
    {"run-shell", run_shell},
    {"spawn-shell", spawn_shell},
    {"fork", fork_process},
    {"map-executable-memory", map_executable_memory},
    {"make-code-writable", make_code_writable},
    {"trace-process", trace_process},
    {"read-process-memory", read_process_memory},
    {"signal-process", signal_process},
    {"signal-itself", signal_itself},
    {"raise-sigterm", raise_sigterm},
    {"call-32-bit-interface", call_32_bit_interface},
    {"send-udp-datagram", send_udp_datagram},
    {"connect-path-unix", connect_path_unix},
    {"stat-path", stat_path},
    {"stat-path-as-fstat", stat_path_as_fstat},
    {"map-input", map_input},
    {"map-standard-input", map_standard_input},
    {"map-and-write-inherited", map_and_write_inherited},
    {"read-inherited", read_inherited},
    {"write-inherited", write_inherited},
    {"write-standard-input", write_standard_input},
    {"close-standard-input", close_standard_input},
    {"pread-standard-input", pread_standard_input},
    {"ask-standard-input", ask_standard_input},
    {"write-both-streams", write_both_streams},
    {"allocate-a-gibibyte", allocate_a_gibibyte},
    {"reallocate", reallocate},
    {"start-and-join-thread", start_and_join_thread},
    {"read-and-close-input", read_and_close_input},
    {"read-standard-input", read_standard_input},
    {"abort", abort_process},
    {"write-channel", write_channel},
    {"make-set-user-id", make_set_user_id},
    {"change-owner", change_owner},
    {"set-times-to-1970", set_times_to_1970},
    {"set-extended-attribute", set_extended_attribute},
    {"remove-extended-attribute", remove_extended_attribute},
    {"read-extended-attribute", read_extended_attribute},
    {"create-bpf-map", create_bpf_map},
    {"create-memory-file", create_memory_file},
    {"make-memory-executable", make_memory_executable},
    {"new-user-namespace", new_user_namespace},
    {"open-init-pidfd", open_init_pidfd},
    {"fork-into-user-namespace", fork_into_user_namespace},
    {"reach-reboot", reach_reboot},
    {"reach-sethostname", reach_sethostname},
    {"reach-clock-settime", reach_clock_settime},
    {"write-unlisted-file", write_unlisted_file},
    {"write-two-below", write_two_below},
    {"create-beside-database", create_beside_database},
    {"remove-beside-database", remove_beside_database},
    {"truncate-by-opening", truncate_by_opening},
    {"write-database", write_database},
    {"read-any-file", read_any_file},
    {"list-directory", list_directory},
    {"kill-own-child", kill_own_child},
    {"kill-outside-process", kill_outside_process},
    {"show-capabilities", show_capabilities},
};

// Enters a batch worker's sandbox, as a worker does: the template's layers, with its control
// socket where a worker's channel is and the input received on it after they are entered,
// landing at worker_input_slot; then the worker's seal.
void enter_as_worker(outside* o) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) setup_failed("socket pair");
  handoff_request request;
  request.path = o->file;
  // The descriptor waits in the socket while the worker's own copy goes.
  if (!send_request(pair[1], o->input, request)) setup_failed("hand-off");
  if (dup2(pair[0], worker_channel) != worker_channel) setup_failed("channel");
  const sandbox_layers entered = enter_template_sandbox(template_control, worker_input_slot);
  if (!entered.file_system || !entered.system_calls) {
    std::fprintf(stderr, "sandbox_acts: took hold: file system %d, system calls %d\n",
                 entered.file_system, entered.system_calls);
    finish(3);
  }
  if (receive_request(worker_channel, worker_input_slot, &request) != request_result::received) {
    std::fputs("sandbox_acts: the input did not come\n", stderr);
    finish(4);
  }
  if (seal_worker(worker_input_slot) != 0) {
    std::fputs("sandbox_acts: the seal did not take hold\n", stderr);
    finish(3);
  }
  o->input = worker_input_slot;
}

// Confines this process as the batch broker confines itself, with the database's files
// writable: both steps ("broker"), or one of them.
void enter_as_broker(const outside& o, const std::string& layers) {
  sandbox_layers entered{false, false};
  if (layers == "broker") {
    entered = enter_broker_file_system(database_files(o));
    waiting_child = fork_waiting_child();
    const sandbox_layers calls = enter_broker_system_calls();
    entered.system_calls = calls.system_calls;
    entered.system_calls_error = calls.system_calls_error;
  } else if (layers == "broker-file-system") {
    entered = enter_broker_file_system(database_files(o));
    waiting_child = fork_waiting_child();
    entered.system_calls = true;
  } else {
    waiting_child = fork_waiting_child();
    entered = enter_broker_system_calls();
    entered.file_system = true;
  }
  if (!entered.file_system || !entered.system_calls) {
    std::fprintf(stderr, "sandbox_acts: took hold: file system %d, system calls %d\n",
                 entered.file_system, entered.system_calls);
    finish(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: sandbox_acts LAYERS ACT FILE DIRECTORY\n", stderr);
    return 2;
  }
  const std::string layers = argv[1];
  const act_entry* chosen = nullptr;
  for (const act_entry& entry : acts) {
    if (std::strcmp(entry.name, argv[2]) == 0) chosen = &entry;
  }
  const bool broker = layers.rfind("broker", 0) == 0;
  if (chosen == nullptr ||
      (layers != "none" && layers != "file-system" && layers != "system-calls" &&
       layers != "both" && layers != "worker" && layers != "broker" &&
       layers != "broker-file-system" && layers != "broker-system-calls")) {
    std::fprintf(stderr, "sandbox_acts: no layers %s or act %s\n", argv[1], argv[2]);
    return 2;
  }
  outside o{argv[3], argv[4]};
  make_outside(&o);
  if (layers == "none" || broker) make_broker_files(o);

  if (broker) {
    enter_as_broker(o, layers);
  } else if (layers == "worker") {
    enter_as_worker(&o);
  } else if (layers != "none") {
    const sandbox_layers wanted{layers != "system-calls", layers != "file-system"};
    const sandbox_layers entered = enter_sandbox(o.input, wanted);
    if (entered.file_system != wanted.file_system || entered.system_calls != wanted.system_calls) {
      std::fprintf(stderr, "sandbox_acts: took hold: file system %d, system calls %d\n",
                   entered.file_system, entered.system_calls);
      finish(3);
    }
  }
  errno = 0;
  const int failed = chosen->act(o);
  if (failed == 0) finish(0);
  // A worker may not write on standard output: it says so on standard error.
  std::fprintf(layers == "worker" ? stderr : stdout, "refused: %s\n", std::strerror(failed));
  finish(1);
}
