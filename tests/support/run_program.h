// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a program the way a user's shell would and captures what it prints.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct run_options {
  // Variables to set (a value) or remove (nullopt) in the child's environment.
  // GNUTARGET is always removed unless set here, so libbfd recognises formats itself.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // When set, standard output goes to this path instead of being captured.
  std::optional<std::string> stdout_path;
  // When set, the child's address space is limited to this many bytes.
  std::optional<unsigned long> address_space_limit;
  // When set, standard error goes to a pseudo-terminal, and so does standard output unless
  // stdout_path takes it; the result's `terminal` holds what the terminal received.
  bool terminal = false;
  // Standard input closed rather than /dev/null, as `<&-` leaves it: the first file the
  // program opens gets descriptor 0.
  bool stdin_closed = false;
};

struct run_result {
  int exit_code = -1;  // 0 to 255 as a shell sees it; -1 when a signal ended the program
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
  std::string terminal;  // every byte written to the pseudo-terminal, line ends as CR LF

  // The exit code as the signed value that main returned (255 is -1).
  int status() const { return static_cast<signed char>(exit_code); }
};

// Runs `argv` (argv[0] is the program's path) with /dev/null, or nothing, for standard input.
run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});

// The path of the vaskol built alongside the tests.
std::string vaskol_path();

// Runs that vaskol with the given arguments.
run_result run_vaskol(const std::vector<std::string>& args, const run_options& options = {});

// Runs `command` through /bin/sh and returns its standard output; throws when it fails.
std::string shell_output(const std::string& command);

// Quotes `text` as one word for /bin/sh.
std::string shell_quote(const std::string& text);
