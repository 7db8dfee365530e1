// SPDX-License-Identifier: GPL-3.0-or-later
// Process helpers for the end-to-end tests: fork, exec, and read both output pipes and, where
// asked, a pseudo-terminal.
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Makes `fd` the child's descriptor `target`, kept across exec; `fd` itself is close-on-exec.
void install(int fd, int target) {
  if (fd == target) {
    fcntl(fd, F_SETFD, 0);
  } else {
    dup2(fd, target);
  }
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const run_options& options,
                             int out_fd, int err_fd, int terminal_fd) {
  install(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
  if (options.stdout_path) {
    const int fd =
        open(options.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) _exit(127);
    install(fd, 1);
  } else {
    install(terminal_fd >= 0 ? terminal_fd : out_fd, 1);
  }
  install(terminal_fd >= 0 ? terminal_fd : err_fd, 2);

  unsetenv("GNUTARGET");
  for (const auto& [name, value] : options.environment) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  if (options.address_space_limit) {
    const rlimit limit{*options.address_space_limit, *options.address_space_limit};
    setrlimit(RLIMIT_AS, &limit);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Last, so that none of the opens above takes descriptor 0 in its place.
  if (options.stdin_closed) close(0);
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

run_result run_program(const std::vector<std::string>& argv, const run_options& options) {
  // Close-on-exec, so that the program gets its output pipes only as its standard output
  // and standard error: a process it leaves running (wine's server, for one) would else
  // hold the write ends open under their first numbers, and the reads below would wait
  // for it to end.
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  int terminal[2] = {-1, -1};  // the pseudo-terminal's two sides: ours, and the program's
  if (options.terminal) {
    if (openpty(&terminal[0], &terminal[1], nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    fcntl(terminal[0], F_SETFD, FD_CLOEXEC);
    fcntl(terminal[1], F_SETFD, FD_CLOEXEC);
  }
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    exec_child(argv, options, out_pipe[1], err_pipe[1], terminal[1]);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.terminal) close(terminal[1]);

  run_result result;
  // Once the program has closed its side, reading ours fails (EIO) after the last byte.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {terminal[0], POLLIN, 0}};
  std::string* sinks[3] = {&result.out, &result.err, &result.terminal};
  int open_pipes = options.terminal ? 3 : 2;
  while (open_pipes > 0) {
    if (poll(fds, 3, -1) < 0) continue;
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  if (WIFEXITED(wait_status)) result.exit_code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  return result;
}

std::string vaskol_path() { return VASKOL_BINARY; }

run_result run_vaskol(const std::vector<std::string>& args, const run_options& options) {
  std::vector<std::string> argv{vaskol_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

std::string shell_output(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  if (pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}
