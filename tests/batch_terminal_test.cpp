// SPDX-License-Identifier: GPL-3.0-or-later
// vaskol-batch as a person at a terminal sees it: a progress line and a final count on a
// terminal alone, errors as plain lines, a Ctrl-C or SIGTERM that leaves whole records, a
// summary that says so and the command that completes the run, and names escaped wherever they
// reach standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hostile_files.h"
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

std::string text_of(const std::string& path) {
  const bytes contents = read_file(path);
  return std::string(contents.begin(), contents.end());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// What a terminal shows after receiving `bytes`: a carriage return moves to the line's start,
// a line end to the next line; trailing blanks are not seen.
std::string screen_after(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : bytes) {
    if (c == '\r' || c == '\n') {
      column = 0;
      if (c == '\n') lines.emplace_back();
      continue;
    }
    std::string& line = lines.back();
    if (line.size() <= column) line.resize(column + 1, ' ');
    line[column++] = c;
  }
  std::string shown;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t end = lines[i].find_last_not_of(' ');
    if (end != std::string::npos) shown += lines[i].substr(0, end + 1);
    if (i + 1 < lines.size()) shown += '\n';
  }
  return shown;
}

// Whether `text` is `pattern`, each # in it standing for a number (digits, and a point).
bool matches(const std::string& text, const std::string& pattern) {
  std::size_t at = 0;
  for (const char p : pattern) {
    if (p != '#') {
      if (at >= text.size() || text[at] != p) return false;
      ++at;
      continue;
    }
    const std::size_t digits = at;
    while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.')) ++at;
    if (at == digits) return false;
  }
  return at == text.size();
}

void put_file(const std::string& path, const bytes& contents) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(contents.data()),
             static_cast<std::streamsize>(contents.size()));
}

// A small program, distinct for each `seed`.
bytes small_program(unsigned seed) {
  fixture::pe_image image;
  image.sections.push_back({.name = ".text", .data = fixture::pattern_bytes(0x200 + seed, seed)});
  return fixture::write_pe_image(image);
}

// A name that a terminal would act on: ESC and a colour, the C1 controls NEL (U+0085) and CSI
// (U+009B), and bytes that are no UTF-8; and how every message prints it.
const std::string hostile_name =
    "x\x1b[31m\xc2\x85\xc2\x9b"
    "2J\xff\xfe.exe";
const std::string hostile_printed = "x\\x1b[31m\\xc2\\x85\\xc2\\x9b2J\\xff\\xfe.exe";

struct terminal_case {
  const char* name;
  bool terminal;       // standard error is a pseudo-terminal; else a pipe
  const char* option;  // --progress, --no-progress or nothing
  const char* format;
  bool shows_progress;
};

const terminal_case terminal_cases[] = {
    {"a terminal", true, nullptr, "--format=json", true},
    {"a terminal, with text", true, nullptr, "--format=text", true},
    {"a terminal, with --no-progress", true, "--no-progress", "--format=json", false},
    // A script's standard error holds the error lines and nothing else.
    {"a pipe", false, nullptr, "--format=json", false},
    {"a pipe, with text", false, nullptr, "--format=text", false},
    {"a pipe, with --progress", false, "--progress", "--format=json", true},
};

// Standard error holds each input's error as md5sum writes one, in both formats, while the
// record stays in the output; on a terminal a progress line that leaves no trace, and a final
// count.
TEST(BatchTerminal, AProgressLineAndACountOnATerminalAloneAndErrorsAsPlainLines) {
  temp_dir dir;
  std::vector<std::string> args;
  for (unsigned i = 0; i < 30; ++i) {
    // Appended, not added up: GCC 12 warns (-Wrestrict) of the sum of a literal and a number.
    std::string name = "p";
    name.append(std::to_string(100 + i)).append(".exe");
    args.push_back(dir.write(name, small_program(i)));
  }
  const std::string missing = dir.path() + "/" + hostile_name;
  args.insert(args.begin() + 10, missing);
  const std::string error_line =
      "vaskol-batch: " + dir.path() + "/" + hostile_printed + ": open: No such file or directory";
  for (const terminal_case& row : terminal_cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv{row.format, "-j2"};
    if (row.option != nullptr) argv.push_back(row.option);
    argv.insert(argv.end(), args.begin(), args.end());
    run_options options;
    options.terminal = row.terminal;
    options.stdout_path = dir.path() + "/records";
    const run_result run = run_batch(argv, options);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    // A terminal ends its lines with "\r\n".
    std::string err;
    const std::string& shown = row.terminal ? run.terminal : run.err;
    for (std::size_t at = 0; at < shown.size(); ++at) {
      if (!(row.terminal && shown[at] == '\r' && at + 1 < shown.size() && shown[at + 1] == '\n')) {
        err += shown[at];
      }
    }
    if (!row.shows_progress) {
      EXPECT_EQ(err, error_line + "\n");
    } else {
      EXPECT_NE(err.find("\rvaskol-batch: "), std::string::npos) << err;
      const std::vector<std::string> shown = lines_of(screen_after(err));
      ASSERT_EQ(shown.size(), 2u) << err;
      EXPECT_EQ(shown[0], error_line);
      EXPECT_TRUE(matches(shown[1],
                          "vaskol-batch: 31 inputs in # s: 30 files (# MiB), 1 error, 0 links, "
                          "0 special"))
          << shown[1];
      EXPECT_TRUE(err.ends_with("special\n"));
    }
    const std::string records = text_of(dir.path() + "/records");
    if (std::string(row.format) == "--format=text") {
      EXPECT_NE(records.find("==> " + dir.path() + "/" + hostile_printed +
                             " <==\nvaskol-batch: open: No such file or directory\n"),
                std::string::npos)
          << records;
    } else {
      EXPECT_NE(records.find("\"error\":\"open\",\"message\":\"No such file or directory\""),
                std::string::npos)
          << records;
    }
  }
}

// Once every input is known, the line tells the time left; until then, the count known is
// marked as growing.
TEST(BatchTerminal, TheLineTellsTheTimeLeftOnceTheWalkIsDone) {
  temp_dir dir;
  const std::string folder = dir.path() + "/large";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (int i = 0; i < 8; ++i) {
    write_sparse_file(folder + "/" + std::to_string(i), std::uint64_t{256} << 20,
                      {{0, small_program(1)}});
  }
  run_options options;
  options.stdout_path = dir.path() + "/records";
  const auto began = std::chrono::steady_clock::now();
  const run_result run = run_batch({"-j1", "--progress", folder}, options);
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - began)
                           .count();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // At most four drawings a second, the first at once, and the final count.
  std::size_t drawings = 0;
  for (std::size_t at = run.err.find("\rvaskol-batch: "); at != std::string::npos;
       at = run.err.find("\rvaskol-batch: ", at + 1)) {
    ++drawings;
  }
  EXPECT_GE(drawings, 2u) << run.err;
  EXPECT_LE(drawings, static_cast<std::size_t>(took_ms / 250 + 2)) << run.err;
  EXPECT_NE(run.err.find("\rvaskol-batch: 0/"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("/8 inputs, "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" left"), std::string::npos) << run.err;
}

// Runs vaskol-batch in a process group of its own, as a shell's job, with standard error in
// `err`: the test sends its signals as a terminal's Ctrl-C does, to the whole group.
pid_t start_batch(const std::vector<std::string>& args, const std::string& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int to = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(to, STDERR_FILENO);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(VASKOL_BATCH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

// Whether a child of `broker` holds `path` open: a worker that reads it.
bool worker_holds(pid_t broker, const std::string& path) {
  std::ifstream children("/proc/" + std::to_string(broker) + "/task/" + std::to_string(broker) +
                         "/children");
  pid_t child;
  while (children >> child) {
    std::error_code error;
    for (const auto& slot :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
      if (std::filesystem::read_symlink(slot.path(), error) == path) return true;
    }
  }
  return false;
}

// The records of an output, its begin record and summary left out, and the summary without the
// fields that differ between a run and its completion.
struct output_parts {
  std::vector<std::string> records;
  std::string summary;
};

output_parts parts_of(const std::string& text) {
  output_parts parts;
  parts.records = lines_of(text);
  if (!parts.records.empty() && parts.records.front().starts_with("{\"type\":\"begin\",")) {
    parts.records.erase(parts.records.begin());
  }
  if (parts.records.empty()) return parts;
  std::string summary = parts.records.back();
  parts.records.pop_back();
  const std::size_t resumed = summary.find(",\"resumed\":");
  const std::size_t shard = summary.find(",\"shard\":");
  const std::size_t elapsed = summary.find(",\"elapsed_ms\":");
  if (resumed != std::string::npos && shard != std::string::npos && elapsed != std::string::npos) {
    summary = summary.substr(0, resumed) + summary.substr(shard, elapsed - shard);
  }
  parts.summary = summary;
  return parts;
}

struct stop_case {
  const char* name;
  int signal_number;
  int count;      // signals sent, a tenth of a second apart
  bool to_group;  // to the process group, as a terminal's Ctrl-C; else to the program alone
};

const stop_case stop_cases[] = {
    // Files running finish within the grace, those after them get no record.
    {"SIGTERM to the program", SIGTERM, 1, false},
    {"Ctrl-C to the group", SIGINT, 1, true},
    // The second ends the run at once, its file still on a whole line.
    {"Ctrl-C twice", SIGINT, 2, true},
};

// A stop leaves every record whole and a summary that says it was interrupted, ends by its
// signal, and names the command that completes the run; that command, run as it is printed,
// completes the output to exactly the records of a run that was never stopped.
TEST(BatchTerminal, AStopLeavesWholeRecordsAndTheCommandThatCompletesThem) {
  temp_dir top;
  // A folder name that only $'...' quoting gives back.
  const std::string folder = top.path() + "/" + hostile_name;
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::vector<std::string> inputs;
  for (unsigned i = 0; i < 20; ++i) {
    const std::string path = folder + "/small-" + std::to_string(100 + i);
    put_file(path, small_program(i));
    inputs.push_back(path);
  }
  // Large files one at a time, each taking a good part of the grace, so that some are left.
  for (unsigned i = 0; i < 10; ++i) {
    const std::string path = folder + "/large-" + std::to_string(i);
    write_sparse_file(path, std::uint64_t{256} << 20, {{0, small_program(i)}});
    inputs.push_back(path);
  }
  for (unsigned i = 20; i < 30; ++i) {
    const std::string path = folder + "/small-" + std::to_string(100 + i);
    put_file(path, small_program(i));
    inputs.push_back(path);
  }
  std::vector<std::string> args{"-j1", "--max-in-flight=300M"};
  args.insert(args.end(), inputs.begin(), inputs.end());

  const std::string clean_path = top.path() + "/clean";
  std::vector<std::string> clean_args = args;
  clean_args.push_back("--output=" + clean_path);
  ASSERT_EQ(run_batch(clean_args).exit_code, 0);
  const output_parts clean = parts_of(text_of(clean_path));
  ASSERT_EQ(clean.records.size(), inputs.size());

  for (const stop_case& row : stop_cases) {
    SCOPED_TRACE(row.name);
    const std::string output = top.path() + "/stopped";
    const std::string err = top.path() + "/err";
    std::vector<std::string> stopped_args = args;
    stopped_args.insert(stopped_args.begin() + 1, "--output");
    stopped_args.insert(stopped_args.begin() + 2, output);
    const pid_t pid = start_batch(stopped_args, err);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!worker_holds(pid, inputs[20]) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < row.count; ++i) {
      if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (row.to_group) {
        killpg(pid, row.signal_number);
      } else {
        kill(pid, row.signal_number);
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), row.signal_number);

    const std::string text = text_of(output);
    ASSERT_TRUE(text.ends_with("\n"));
    const output_parts stopped = parts_of(text);
    EXPECT_TRUE(stopped.summary.starts_with("{\"type\":\"summary\",")) << stopped.summary;
    EXPECT_NE(stopped.summary.find(",\"interrupted\":true"), std::string::npos);
    // Whole records, each the clean run's, in its order, and some left for the completion.
    ASSERT_GE(stopped.records.size(), 20u);
    ASSERT_LT(stopped.records.size(), inputs.size());
    for (std::size_t i = 0; i < stopped.records.size(); ++i) {
      EXPECT_EQ(stopped.records[i], clean.records[i]) << i;
    }

    const std::vector<std::string> said = lines_of(text_of(err));
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[0], "vaskol-batch: stopped: " + std::to_string(stopped.records.size()) +
                           " inputs done (" + std::to_string(stopped.records.size()) +
                           " of this run); the summary says \"interrupted\": true");
    const std::string lead = "vaskol-batch: to complete it: ";
    ASSERT_TRUE(said[1].starts_with(lead)) << said[1];
    const std::string command = said[1].substr(lead.size());
    EXPECT_EQ(command.find('\x1b'), std::string::npos) << command;
    const int completed = std::system(("bash -c " + shell_quote(command)).c_str());
    ASSERT_TRUE(WIFEXITED(completed) && WEXITSTATUS(completed) == 0) << command;
    const output_parts whole = parts_of(text_of(output));
    EXPECT_EQ(whole.records, clean.records);
    EXPECT_EQ(whole.summary, clean.summary);
  }
}

// Every name and argument that reaches standard error is escaped: an error's path, libbfd's
// lines in the text form, and the usage messages that echo an argument.
TEST(BatchTerminal, NamesAndArgumentsReachStandardErrorEscaped) {
  temp_dir dir;
  struct usage_case {
    std::vector<std::string> args;
    std::string message;
  };
  const usage_case cases[] = {
      {{"--bogus" + hostile_name}, "vaskol-batch: unknown option --bogus" + hostile_printed},
      {{"--jobs=" + hostile_name, "x"},
       "vaskol-batch: option --jobs takes a number of workers from 1 to 4096, not '" +
           hostile_printed + "'"},
      {{"--files-from=" + dir.path() + "/" + hostile_name},
       "vaskol-batch: " + dir.path() + "/" + hostile_printed + ": No such file or directory"},
  };
  for (const usage_case& c : cases) {
    SCOPED_TRACE(c.message);
    const run_result run = run_batch(c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, c.message + "\nTry 'vaskol-batch --help' for more.\n");
  }

  // libbfd writes the file's name as it is, in vaskol and in the text form's lines alike.
  const std::string object = dir.path() + "/" + hostile_name;
  put_file(object, hostile::comdat_name_in_string_table_size());
  const std::string warning = "BFD: " + dir.path() + "/" + hostile_printed +
                              ": warning: COMDAT symbol '' does not match section name '.text'\n";
  EXPECT_EQ(run_vaskol({object}).err, warning);
  const run_result text = run_batch({"--format=text", object});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.err, warning);
  EXPECT_TRUE(text.out.starts_with("==> " + dir.path() + "/" + hostile_printed + " <==\n"))
      << text.out;
}

}  // namespace
