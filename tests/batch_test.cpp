// SPDX-License-Identifier: GPL-3.0-or-later
// vaskol-batch as a user runs it: a record for every input, in input order, whatever happens
// to the worker that held it; inputs that are no regular file recorded and never read; the
// broker reading no byte of a file; the same output from one worker or eight; its statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/oracles.h"
#include "tests/support/pe_writer.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

using fixture::bytes;

run_result run_batch(const std::vector<std::string>& args, const run_options& options = {}) {
  std::vector<std::string> argv{VASKOL_BATCH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

// The lines of an output, without the begin record that it starts with.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = text.starts_with("{\"type\":\"begin\",") ? text.find('\n') + 1 : 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The record's line up to its first field after the path: what identifies it.
std::string head_of(const std::string& type, unsigned seq, const std::string& path) {
  return "{\"type\":\"" + type + "\",\"schema\":1,\"seq\":" + std::to_string(seq) +
         ",\"path\":{\"text\":\"" + path + "\"}";
}

// A small program, distinct for each `seed`.
bytes small_program(unsigned seed) {
  fixture::pe_image image;
  image.sections.push_back({.name = ".text", .data = fixture::pattern_bytes(0x200 + seed, seed)});
  return fixture::write_pe_image(image);
}

// A file of `size` bytes of which only the first page is written: reading it costs no disk,
// digesting it takes seconds.
std::string large_file(const temp_dir& dir, const std::string& name, std::uint64_t size) {
  const std::string path = dir.path() + "/" + name;
  write_sparse_file(path, size, {{0, small_program(1)}});
  return path;
}

// The worker that holds `path` open, found through /proc: the child of `broker` whose input slot
// names the file; -1 when none does (yet).
pid_t worker_holding(pid_t broker, const std::string& path) {
  std::ifstream children("/proc/" + std::to_string(broker) + "/task/" + std::to_string(broker) +
                         "/children");
  pid_t child;
  while (children >> child) {
    // The workers' template holds each file at the same slot for a moment, before it forks the
    // file's worker; a worker's standard error is the pipe its broker reads, the template's not.
    std::error_code error;
    const std::string fds = "/proc/" + std::to_string(child) + "/fd/";
    const auto target = std::filesystem::read_symlink(fds + "4", error);
    if (error || target != path) continue;
    const auto diagnostics = std::filesystem::read_symlink(fds + "2", error);
    if (!error && diagnostics.string().starts_with("pipe:")) return child;
  }
  return -1;
}

// Runs vaskol-batch in the background, as a shell job would, so that the test can act on its
// workers meanwhile; the run's output goes to `out`.
pid_t start_batch(const std::vector<std::string>& args, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(to, STDOUT_FILENO);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(VASKOL_BATCH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A worker that dies while it digests a large file costs that file alone: its record says so,
// a new worker takes the next file, and every input has its record.
TEST(BatchWorkers, AWorkerKilledWhileItReadsCostsItsFileAlone) {
  struct kill_case {
    const char* name;
    int number;
    const char* message;
  };
  const kill_case cases[] = {
      {"SIGSEGV", SIGSEGV, "the worker died of signal 11 (Segmentation fault)"},
      {"SIGKILL", SIGKILL, "the worker died of signal 9 (Killed)"},
  };
  for (const kill_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string first = dir.write("1-first.exe", small_program(2));
    const std::string large = large_file(dir, "2-large", std::uint64_t{2} << 30);
    const std::string last = dir.write("3-last.exe", small_program(3));
    temp_dir elsewhere;
    const std::string out = elsewhere.path() + "/records";
    const pid_t batch = start_batch({"-j1", "--timeout=600", dir.path()}, out);
    pid_t worker = -1;
    for (int tries = 0; worker < 0 && tries < 2000; ++tries) {
      worker = worker_holding(batch, large);
      if (worker < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(worker, 0) << "no worker took the large file";
    kill(worker, c.number);
    EXPECT_EQ(wait_for(batch), 1);
    const bytes written = read_file(out);
    const std::vector<std::string> lines = lines_of(std::string(written.begin(), written.end()));
    ASSERT_EQ(lines.size(), 4u);  // the three inputs and the summary
    EXPECT_TRUE(lines[0].starts_with(head_of("file", 0, first))) << lines[0];
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer takes SIGSEGV for a fault of the program's, reports it and exits.
    if (c.number == SIGSEGV) {
      EXPECT_TRUE(lines[1].starts_with(head_of("error", 1, large) + ",\"error\":\"crashed\","))
          << lines[1];
    } else
#endif
      EXPECT_EQ(lines[1], head_of("error", 1, large) + ",\"error\":\"crashed\",\"message\":\"" +
                              c.message + "\",\"diagnostics\":[]}");
    EXPECT_TRUE(lines[2].starts_with(head_of("file", 2, last))) << lines[2];
    EXPECT_TRUE(lines[3].starts_with(
        "{\"type\":\"summary\",\"schema\":1,\"records\":3,\"files\":2,\"errors\":1,"))
        << lines[3];
  }
}

// A file that takes longer than --timeout, or needs more memory than --max-memory, gets a record
// that says which, and the run goes on.
TEST(BatchWorkers, LimitsOfTimeAndMemoryEndAFileWithARecordThatSaysWhich) {
  temp_dir dir;
  const std::string large = large_file(dir, "large", std::uint64_t{2} << 30);
  // A version record every 12 bytes: the report keeps each, far more than 1 MiB of them.
  const std::string signature("\xbd\x04\xef\xfe\0\0\0\0\0\0\0\0", 12);
  std::string records;
  for (std::size_t i = 0; i < (std::size_t{96} << 20) / signature.size(); ++i) records += signature;
  temp_file many_records(records);
  const std::string after = dir.write("after.exe", small_program(4));
  struct limit_case {
    const char* name;
    std::vector<std::string> options;
    std::string path;
    std::string record;
    std::string said;  // on standard error
  };
  const limit_case cases[] = {
      {"timeout",
       {"--timeout=0.5"},
       large,
       head_of("error", 0, large) +
           ",\"error\":\"timeout\",\"message\":\"the worker took more than 500 ms on the "
           "file\",\"diagnostics\":[]}",
       "vaskol-batch: " + large + ": timeout: the worker took more than 500 ms on the file\n"},
      {"memory",
       {"--max-memory=1M"},
       many_records.path(),
       head_of("error", 0, many_records.path()) +
           ",\"error\":\"memory\",\"message\":\"the file needs more memory than a worker may "
           "have\",\"diagnostics\":[]}",
       "vaskol-batch: " + many_records.path() +
           ": memory: the file needs more memory than a worker may have\n"},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    if (std::string(c.name) == "memory") {
      GTEST_SKIP() << "AddressSanitizer's shadow memory leaves no address space to limit";
    }
#endif
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-j1", c.path, after});
    const run_result run = run_batch(args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], c.record);
    EXPECT_EQ(run.err, c.said);  // a plain line on standard error, as md5sum writes one
    EXPECT_TRUE(lines[1].starts_with(head_of("file", 1, after))) << lines[1];
  }
}

// What is no regular file is recorded as what it is and never opened: a FIFO without a writer
// would hang an open, a device could act on one. A link inside a directory is recorded, not
// followed, so a link to itself or to its directory is no loop; a link named is followed.
// What cannot be read gets an error record, and the run goes on to the end.
TEST(BatchInputs, WhatIsNoRegularFileIsRecordedAndNeverRead) {
  temp_dir dir;
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("itself", (tree + "/itself").c_str()), 0);
  ASSERT_EQ(symlink(".", (tree + "/here").c_str()), 0);
  const std::string program = dir.write("tree/program.exe", small_program(5));
  const std::string secret = dir.write("tree/secret", small_program(6));
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  const int unix_socket = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = tree + "/socket";
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(unix_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string named_link = dir.path() + "/named";
  ASSERT_EQ(symlink("tree/program.exe", named_link.c_str()), 0);

  // As a user whom the file's mode refuses: root reads every file.
  const run_result run =
      run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   VASKOL_BATCH, "-j2", tree, "/dev/null", named_link, dir.path() + "/missing"});
  close(unix_socket);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 10u) << run.out;
  EXPECT_EQ(lines[0], head_of("special", 0, tree + "/fifo") + ",\"kind\":\"fifo\"}");
  EXPECT_EQ(lines[1], head_of("link", 1, tree + "/here") + ",\"target\":{\"text\":\".\"}}");
  EXPECT_EQ(lines[2], head_of("link", 2, tree + "/itself") + ",\"target\":{\"text\":\"itself\"}}");
  EXPECT_TRUE(lines[3].starts_with(head_of("file", 3, program))) << lines[3];
  EXPECT_EQ(lines[4],
            head_of("error", 4, secret) +
                ",\"error\":\"open\",\"message\":\"Permission denied\",\"diagnostics\":[]}");
  EXPECT_EQ(lines[5], head_of("special", 5, socket_path) + ",\"kind\":\"socket\"}");
  EXPECT_EQ(lines[6], head_of("special", 6, "/dev/null") + ",\"kind\":\"character device\"}");
  // The link named is followed: the program's own record, under the link's name.
  EXPECT_EQ(lines[7].substr(lines[7].find(",\"size\"")),
            lines[3].substr(lines[3].find(",\"size\"")));
  EXPECT_TRUE(lines[7].starts_with(head_of("file", 7, named_link))) << lines[7];
  EXPECT_EQ(lines[8], head_of("error", 8, dir.path() + "/missing") +
                          ",\"error\":\"open\",\"message\":\"No such file or directory\","
                          "\"diagnostics\":[]}");
  EXPECT_TRUE(
      lines[9].starts_with("{\"type\":\"summary\",\"schema\":1,\"records\":9,\"files\":2,"
                           "\"errors\":2,\"links\":2,\"special\":3,\"resumed\":0,"
                           "\"shard\":null,"))
      << lines[9];
}

// One worker or eight, the records are the same, byte for byte, but for the time the run took.
TEST(BatchOutput, OneWorkerOrEightWriteTheSameRecords) {
  std::string outputs[2];
  int which = 0;
  for (const char* jobs : {"-j1", "-j8"}) {
    const run_result run = run_batch({jobs, VASKOL_BATCH_SEEDS});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    outputs[which++] = run.out.substr(0, run.out.rfind(",\"elapsed_ms\""));
  }
  EXPECT_GT(lines_of(outputs[0]).size(), 50u);
  EXPECT_EQ(outputs[0], outputs[1]);
}

// The broker opens the files and hands them over; only the workers read their bytes. And with
// room in flight for one large file only, the broker hands out the next once the last is back.
TEST(BatchOutput, OnlyWorkersReadTheFilesAndLargeFilesWaitTheirTurn) {
  std::string strace = shell_output("command -v strace || true");
  if (strace.empty()) FAIL() << "strace is missing: scripts/install-deps tests installs it";
  strace.pop_back();
  temp_dir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(large_file(dir, "large-" + std::to_string(i), std::uint64_t{64} << 20));
  }
  // A file of its own for each process (-ff), so that no call is cut by another's.
  const std::string trace = dir.path() + "/trace";
  std::vector<std::string> argv{strace,
                                "-ff",
                                "-e",
                                "trace=openat,close,read,pread64,sendmsg,recvfrom",
                                "-o",
                                trace,
                                VASKOL_BATCH,
                                "-j4",
                                "--max-in-flight=100M"};
  argv.insert(argv.end(), files.begin(), files.end());
  const run_result run = run_program(argv);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Each line as "PID CALL". The broker is the process that opens the first file: process ids
  // wrap around (at 32768 on some machines), so the first process need not have the lowest.
  std::vector<std::string> lines;
  long broker_pid = -1;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("trace.")) continue;
    const long pid = std::stol(name.substr(6));
    const bytes log = read_file(entry.path().string());
    for (const std::string& line : lines_of(std::string(log.begin(), log.end()))) {
      if (line.starts_with("openat(") && line.find('"' + files[0] + '"') != std::string::npos) {
        broker_pid = pid;
      }
      lines.push_back(std::to_string(pid) + " " + line);
    }
  }
  ASSERT_GE(broker_pid, 0) << "no process opened " << files[0];
  const std::string broker = std::to_string(broker_pid);
  std::map<std::string, std::string> opened;  // the broker's descriptors of the files
  std::size_t files_opened = 0;
  int in_flight = 0;
  int most_in_flight = 0;
  std::size_t worker_reads = 0;
  for (const std::string& line : lines) {
    const std::string pid = line.substr(0, line.find(' '));
    const std::string call = line.substr(line.find_first_not_of(' ', pid.size()));
    const bool of_broker = pid == broker;
    if (of_broker && call.starts_with("openat(")) {
      for (const std::string& file : files) {
        if (call.find('"' + file + '"') != std::string::npos &&
            call.rfind(" = ") != std::string::npos) {
          opened[call.substr(call.rfind(" = ") + 3)] = file;
          ++files_opened;
        }
      }
    }
    // A number closed is a file's no more: the broker's next pipe may take it.
    if (of_broker && call.starts_with("close(")) {
      opened.erase(call.substr(call.find('(') + 1, call.find(')') - call.find('(') - 1));
    }
    if (of_broker && (call.starts_with("read(") || call.starts_with("pread64("))) {
      const std::string descriptor =
          call.substr(call.find('(') + 1, call.find(',') - call.find('(') - 1);
      EXPECT_EQ(opened.count(descriptor), 0u) << "the broker read a file: " << line;
    }
    if (!of_broker && call.starts_with("read(4,")) ++worker_reads;
    if (of_broker && call.starts_with("sendmsg("))
      most_in_flight = std::max(most_in_flight, ++in_flight);
    if (of_broker && call.starts_with("recvfrom(") && call.find(" = -1") == std::string::npos &&
        in_flight > 0) {
      --in_flight;  // an answer began to come
    }
  }
  EXPECT_EQ(files_opened, files.size());
  EXPECT_GE(worker_reads, files.size());
  EXPECT_EQ(most_in_flight, 1);
}

// The statuses: a usage error is 2 and writes nothing; an output that cannot be written is 3.
TEST(BatchOutput, UsageErrorsAndAnOutputThatCannotBeWritten) {
  temp_file program(small_program(7));
  struct status_case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    int status;
    const char* message;  // what standard error begins with
  };
  const status_case cases[] = {
      {"an unknown option",
       {"--bogus", program.path()},
       {},
       2,
       "vaskol-batch: unknown option --bogus"},
      {"no worker", {"-j0", program.path()}, {}, 2, "vaskol-batch: option -j takes"},
      {"no input", {}, {}, 2, "vaskol-batch: no input"},
      {"a shard past its count",
       {"--shard=3/3", program.path()},
       {},
       2,
       "vaskol-batch: option --shard takes"},
      {"a target that libbfd lacks",
       {program.path()},
       {{"GNUTARGET", "bogus"}},
       2,
       "vaskol-batch: GNUTARGET names no target that libbfd has: 'bogus'"},
      {"a full disk",
       {"--output=/dev/full", program.path()},
       {},
       3,
       "vaskol-batch: could not write the records: No space left on device"},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_options options;
    options.environment = c.environment;
    const run_result run = run_batch(c.args, options);
    EXPECT_EQ(run.exit_code, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
  }
}

// An existing output survives every run that fails its checks, and one that writes over what it
// reads is refused: a usage error once emptied a 170 MB output, and --files-from=X --output=X
// read no name from the list it had emptied.
TEST(BatchOutput, AnOutputIsTouchedOnlyByARunThatPassesItsChecks) {
  temp_dir dir;
  const std::string program = dir.write("program.exe", small_program(3));
  const std::string kept = "an earlier output\n";
  const std::string output = dir.path() + "/output";
  ASSERT_EQ(symlink("output", (dir.path() + "/link").c_str()), 0);
  struct output_case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    int status;
    std::string message;  // what standard error begins with
  };
  const output_case cases[] = {
      {"a usage error", {"--output=" + output, "--bogus", program}, {}, 2, "vaskol-batch: unknown"},
      {"a target that libbfd lacks",
       {"--output=" + output, program},
       {{"GNUTARGET", "bogus"}},
       2,
       "vaskol-batch: GNUTARGET"},
      {"a list that cannot be read",
       {"--output=" + output, "--files-from=" + dir.path() + "/none"},
       {},
       2,
       "vaskol-batch: " + dir.path() + "/none: No such file or directory"},
      {"the output as the list of names",
       {"--files-from=" + output, "--output=" + output},
       {},
       2,
       "vaskol-batch: the output " + output + " is the list of names " + output},
      {"the output as an input, by another name",
       {"--output=" + dir.path() + "/link", program, dir.path() + "/./output"},
       {},
       2,
       "vaskol-batch: the output " + dir.path() + "/link is the input " + dir.path() + "/./output"},
      {"the output to complete as an input",
       {"--resume=" + output, output},
       {},
       2,
       "vaskol-batch: the output " + output + " is the input " + output},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(output, std::ios::binary) << kept; }
    run_options options;
    options.environment = c.environment;
    const run_result run = run_batch(c.args, options);
    EXPECT_EQ(run.exit_code, c.status);
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    const bytes after = read_file(output);
    EXPECT_EQ(std::string(after.begin(), after.end()), kept);
  }

  // A run that passes its checks but cannot start its workers (too few descriptors for one)
  // has written nothing, so it has emptied nothing.
  { std::ofstream(output, std::ios::binary) << kept; }
  const run_result refused = run_program({"/bin/bash", "-c", "ulimit -n 12; exec \"$0\" \"$@\"",
                                          VASKOL_BATCH, "-j8", "--output=" + output, program});
  EXPECT_EQ(refused.exit_code, 4) << refused.err;
  EXPECT_TRUE(refused.err.starts_with("vaskol-batch: too few descriptors may be open")) << refused.err;
  const bytes after_refusal = read_file(output);
  EXPECT_EQ(std::string(after_refusal.begin(), after_refusal.end()), kept);

  // One that does not exist yet is matched by where it would be: it is not made.
  const std::string fresh = dir.path() + "/fresh";
  const run_result same =
      run_batch({"--output=" + fresh, program,
                 dir.path() + "/../" + dir.path().substr(dir.path().rfind('/') + 1) + "/fresh"});
  EXPECT_EQ(same.exit_code, 2) << same.err;
  EXPECT_TRUE(same.err.starts_with("vaskol-batch: the output " + fresh + " is the input"))
      << same.err;
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // An output that cannot be opened is the output's failure, not the command's.
  const run_result unopened = run_batch({"--output=" + dir.path() + "/none/output", program});
  EXPECT_EQ(unopened.exit_code, 3);
  EXPECT_EQ(unopened.err, "vaskol-batch: cannot write " + dir.path() +
                              "/none/output: No such file or directory\n");

  // A run that passes writes over the earlier output, from its start.
  { std::ofstream(output, std::ios::binary) << std::string(100000, 'x'); }
  ASSERT_EQ(run_batch({"--output=" + output, program}).exit_code, 0);
  const bytes written = read_file(output);
  const std::vector<std::string> lines = lines_of(std::string(written.begin(), written.end()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(head_of("file", 0, program))) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("{\"type\":\"summary\",")) << lines[1];
}

}  // namespace
