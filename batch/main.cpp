// SPDX-License-Identifier: GPL-3.0-or-later
// vaskol-batch: the report of vaskol on many files in one run, as JSON Lines (or as vaskol's
// text), made by sandboxed workers that a broker hands the files to.
#include <bfd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/broker.h"
#include "batch/json_records.h"
#include "batch/options.h"
#include "batch/resume.h"
#include "batch/worker.h"
#include "identify/identifiers.h"
#include "platform/threads.h"
#include "report/printable.h"
#include "report/progress.h"
#include "report/report.h"

namespace {

// The exit statuses; a run that a signal stopped ends by that signal.
enum batch_status : int {
  batch_ok = 0,            // every input got a full record
  batch_errors = 1,        // some got an error record
  batch_usage = 2,         // the command line is wrong
  batch_write_failed = 3,  // the output could not be written
  batch_cannot_run = 4,    // no sandbox where one was required, or no workers
};

void print_usage(std::FILE* out) {
  std::fputs("vaskol-batch " VASKOL_VERSION
             " - the reports of vaskol on many files, as JSON Lines\n"
             "Usage: vaskol-batch [OPTION]... [PATH]...\n"
             "Reports on every file named, and on every file below each directory named, in byte\n"
             "order of names, one record a line, in input order, and a summary last.\n",
             out);
  std::fputs(batch_option_help, out);
  std::fputs(
      "      --output=FILE     write the records to FILE, not to standard output\n"
      "      --format=text     print vaskol's report of each file, after ==> PATH <==\n"
      "      --sha256          add SHA-256 beside every MD5\n"
      "      --identifiers=LIST  add identifiers: imphash, rich, authentihash, entropy,\n"
      "                        ssdeep and tlsh, comma-separated, or all\n"
      "      --shard=I/N       only the names whose hash is I modulo N (I from 0)\n"
      "      --resume=FILE     complete FILE, an earlier output of this command cut anywhere\n"
      "      --retry-errors    with --resume, make again its timeout, memory and crashed errors\n"
      "      --progress, --no-progress  draw a progress line and a final count on standard\n"
      "                        error, or not (default: when it is a terminal)\n"
      "  -h, --help\n"
      "  -V, --version\n"
      "Ctrl-C or SIGTERM stops the run with every finished record written and a summary that\n"
      "says so; --resume completes it. A second one stops it at once.\n"
      "Exit status: 0 every input got a full record, 1 some got an error record, 2 usage,\n"
      "3 the output could not be written, 4 no sandbox (VASKOL_SANDBOX=require) or no workers,\n"
      "128+N stopped by signal N.\n"
      "Documentation: the vaskol-batch(1) manual page.\n",
      out);
}

// The problem is written escaped: it may echo any argument or name.
int usage_error(const std::string& problem) {
  const std::string printed = printable_name(problem);
  std::fprintf(stderr, "vaskol-batch: %s\nTry 'vaskol-batch --help' for more.\n", printed.c_str());
  return batch_usage;
}

// ---- A stop asked by SIGINT or SIGTERM.

// 1 at the first signal (hand out no more files, let those running finish), 2 from the second
// on (end at once); the broker reads it.
volatile std::sig_atomic_t stop_asked = 0;
volatile std::sig_atomic_t stop_signal = 0;  // the first such signal, which ends the program

extern "C" void on_stop_signal(int signal_number) {
  if (stop_signal == 0) stop_signal = signal_number;
  if (stop_asked < 2) stop_asked = stop_asked + 1;
}

// The workers are forked from this process and keep the handler, so that a terminal's Ctrl-C,
// which reaches the whole process group, stops the run rather than the files being read. A
// signal ignored when the program began (a background job's SIGINT) stays ignored.
void catch_stop_signals() {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
  }
}

// Ends the program as the signal that stopped it would have, so that a shell sees 128+N: the
// signal's own action restored and the signal raised again.
int end_by_signal(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  return 128 + signal_number;  // the signal could not be raised again
}

// ---- The progress line and the final count, on a terminal.

// How long the number of inputs known must stay still, while files finish, before the walk
// counts as done: the broker reads more names as soon as a file finishes and frees its place.
constexpr std::uint64_t walk_settled_ms = 500;

struct batch_progress {
  bool shown = false;               // drawn at all: standard error is a terminal, or --progress
  bool output_on_terminal = false;  // the records go to standard output, itself a terminal
  std::uint64_t started_ms = 0;
  std::uint64_t known = 0;   // inputs this run records that the walk has given so far
  std::uint64_t done = 0;    // of them, those whose record is written
  std::uint64_t bytes = 0;   // the sizes of the files reported
  std::uint64_t errors = 0;  // error records written
  // Whether every input is known: `known` has not moved for walk_settled_ms while files
  // finished.
  bool walk_done = false;
  std::uint64_t settled_known = 0;
  std::uint64_t settled_done = 0;
  std::uint64_t settled_since_ms = 0;
  std::uint64_t drawn_ms = 0;
  bool drawn_once = false;
  std::size_t shown_length = 0;
};

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

// "1:02" or "1:02:03".
std::string duration_text(std::uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", seconds / 3600,
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
  return text;
}

// Takes the walk for done once `known` has stayed still for walk_settled_ms while files
// finished, and for going on again when it moves.
void note_walk(batch_progress* progress, std::uint64_t now) {
  if (progress->known != progress->settled_known) {
    progress->settled_known = progress->known;
    progress->settled_done = progress->done;
    progress->settled_since_ms = now;
    progress->walk_done = false;
  } else if (progress->done > progress->settled_done &&
             now - progress->settled_since_ms >= walk_settled_ms) {
    progress->walk_done = true;
  }
}

// The line: inputs done of those known ("+" while the walk goes on), the bytes of the files
// reported and their rate, the errors, and once the walk is done the time left at the rate of
// inputs so far. Short, so that a run of thousands of files fits a terminal of 80 columns,
// where a carriage return brings the cursor back to its start: "vaskol-batch: 1234/15886
// inputs, 345 MiB at 56 MiB/s, 0 errors, 0:42 left".
std::string progress_text(const batch_progress& progress, std::uint64_t now) {
  const std::uint64_t elapsed_ms = now - progress.started_ms;
  const std::uint64_t rate = elapsed_ms == 0 ? 0 : progress.bytes * 1000 / elapsed_ms / mebibyte;
  char line[160];
  std::snprintf(line, sizeof line,
                "vaskol-batch: %" PRIu64 "/%" PRIu64 "%s inputs, %" PRIu64 " MiB at %" PRIu64
                " MiB/s, %" PRIu64 " error%s",
                progress.done, progress.known, progress.walk_done ? "" : "+",
                progress.bytes / mebibyte, rate, progress.errors, progress.errors == 1 ? "" : "s");
  std::string text = line;
  if (progress.walk_done && progress.done != 0 && progress.known >= progress.done) {
    const std::uint64_t left_ms =
        elapsed_ms / progress.done * (progress.known - progress.done) +
        elapsed_ms % progress.done * (progress.known - progress.done) / progress.done;
    text += ", " + duration_text((left_ms + 999) / 1000) + " left";
  }
  return text;
}

// Draws the line when it is due: the first at once, then at most four a second.
void redraw(batch_progress* progress) {
  if (!progress->shown) return;
  const std::uint64_t now = clock_milliseconds();
  note_walk(progress, now);
  if (progress->drawn_once && now - progress->drawn_ms < heartbeat_ms) return;
  progress->drawn_once = true;
  progress->drawn_ms = now;
  draw_progress_line(progress_text(*progress, now), &progress->shown_length);
}

// Erases the line, if it is shown, before other text reaches standard error.
void erase(batch_progress* progress) { erase_progress_line(&progress->shown_length); }

// ---- Where the records go, and what has gone there.

struct record_output {
  std::FILE* out = nullptr;
  // --output's or --resume's file, when it is a regular one: it is cut to `keep` bytes (0, or
  // the earlier output's whole records) when the first record comes, not before, so that a run
  // that fails before it has anything to write leaves the file as it was.
  int descriptor = -1;
  bool cut_pending = false;
  off_t keep = 0;
  // The begin record, written after the cut, where the output has none yet.
  std::string begin_pending;
  output_format format = output_format::json;
  run_counts counts;
  run_counts earlier;  // the earlier output's, with --resume: the final count is of this run's
  batch_progress progress;
  std::string line;  // the record being written
  bool first = true;
  int error = 0;  // the errno of a failed write
};

// Cuts the output's file before the run's first write to it: false, with the errno, when it
// cannot.
bool begin_writing(record_output& output) {
  if (output.cut_pending) {
    output.cut_pending = false;
    if (ftruncate(output.descriptor, output.keep) != 0) {
      output.error = errno;
      return false;
    }
  }
  if (output.begin_pending.empty()) return true;
  const std::string begin = std::exchange(output.begin_pending, {});
  if (std::fwrite(begin.data(), 1, begin.size(), output.out) == begin.size()) return true;
  output.error = errno;
  return false;
}

// Writes `text` to the output: false, with the errno, when it cannot.
bool written(record_output& output, const std::string& text) {
  if (!begin_writing(output)) return false;
  if (std::fwrite(text.data(), 1, text.size(), output.out) == text.size()) return true;
  output.error = errno;
  return false;
}

// The plain line that an input's error has on standard error, as md5sum writes one.
void say_error(record_output& output, const batch_outcome& outcome) {
  erase(&output.progress);
  const std::string path = printable_name(outcome.entry->path);
  const std::string message = printable_name(outcome.message);
  std::fprintf(stderr, "vaskol-batch: %s: %s: %s\n", path.c_str(), error_kind_name(outcome.error),
               message.c_str());
}

// The text form: vaskol's report after a line naming the file, as head(1) writes them.
bool write_text(record_output& output, const batch_outcome& outcome) {
  const input_entry& entry = *outcome.entry;
  if (!begin_writing(output)) return false;
  // What goes to standard error: libbfd's lines, its reason for a file it could not open (which
  // print_report writes there) and an error's line.
  if (outcome.report == nullptr || !outcome.report->opened || !outcome.diagnostics->empty()) {
    erase(&output.progress);
  }
  if (!output.first) std::fputc('\n', output.out);
  output.first = false;
  const std::string path = printable_name(entry.path);
  std::fprintf(output.out, "==> %s <==\n", path.c_str());
  if (outcome.report != nullptr) {
    print_report(entry.path.c_str(), *outcome.report, output.out);
    for (const std::string& line : *outcome.diagnostics) {
      std::fprintf(stderr, "%s\n", printable_name(line).c_str());
    }
  } else if (entry.kind == input_kind::link) {
    std::fprintf(output.out, "symbolic link to '%s', which is not followed\n",
                 printable_name(entry.link_target).c_str());
  } else if (entry.kind == input_kind::special) {
    std::fprintf(output.out, "%s, which is not read\n", entry.special_kind);
  } else {
    const std::string message = printable_name(outcome.message);
    std::fprintf(output.out, "vaskol-batch: %s: %s\n", error_kind_name(outcome.error),
                 message.c_str());
    say_error(output, outcome);
  }
  if (std::ferror(output.out) == 0) return true;
  output.error = errno;
  return false;
}

// The broker's sink: counts the outcome, writes its record and its line on standard error if it
// is an error, and redraws the progress line when it is due.
bool write_outcome(void* context, const batch_outcome& outcome) {
  auto& output = *static_cast<record_output*>(context);
  const input_entry& entry = *outcome.entry;
  ++output.counts.records;
  const bool failed = outcome.report == nullptr &&
                      (entry.kind == input_kind::file || entry.kind == input_kind::error);
  if (outcome.report != nullptr) ++output.counts.files;
  if (failed) ++output.counts.errors;
  if (entry.kind == input_kind::link) ++output.counts.links;
  if (entry.kind == input_kind::special) ++output.counts.special;
  ++output.progress.done;
  if (outcome.report != nullptr) output.progress.bytes += outcome.report->size;
  if (failed) ++output.progress.errors;
  if (output.progress.output_on_terminal) erase(&output.progress);

  bool ok = true;
  if (output.format == output_format::text) {
    ok = write_text(output, outcome);
  } else {
    output.line.clear();
    if (outcome.report != nullptr) {
      append_file_record(&output.line, entry.seq, entry.path, *outcome.report,
                         *outcome.diagnostics);
    } else if (entry.kind == input_kind::link) {
      append_link_record(&output.line, entry.seq, entry.path, entry.link_target);
    } else if (entry.kind == input_kind::special) {
      append_special_record(&output.line, entry.seq, entry.path, entry.special_kind);
    } else {
      append_error_record(&output.line, entry.seq, entry.path, outcome.error, outcome.message,
                          *outcome.diagnostics);
      say_error(output, outcome);
    }
    ok = written(output, output.line);
  }
  // The records on a terminal of their own are seen as they come.
  if (output.progress.output_on_terminal) std::fflush(output.out);
  redraw(&output.progress);
  return ok;
}

// The broker's heartbeat: the line is redrawn while no record comes.
void on_heartbeat(void* context) { redraw(&static_cast<record_output*>(context)->progress); }

// Where `path` is: its real path, or when it does not exist, its folder's real path and its last
// name.
std::string resolved_path(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr); real != nullptr) {
    std::string resolved = real;
    std::free(real);
    return resolved;
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved = real;
  std::free(real);
  return resolved + "/" + name;
}

// Whether `output` and `input` are one file: by device and inode when both exist, else by where
// they would be.
bool same_file(const std::string& output, const std::string& input) {
  struct stat output_status {};
  struct stat input_status {};
  if (stat(output.c_str(), &output_status) == 0 && stat(input.c_str(), &input_status) == 0) {
    return output_status.st_dev == input_status.st_dev &&
           output_status.st_ino == input_status.st_ino;
  }
  return resolved_path(output) == resolved_path(input);
}

// A usage problem when the output (--output's or --resume's file) is one of the inputs named or
// the list of names: the run would write over what it reads. "" when it is none. A file below a
// directory named is not looked for.
std::string output_overlap(const batch_options& options) {
  const std::string& output = !options.resume.empty() ? options.resume : options.output;
  if (output.empty()) return "";
  if (!options.inputs.list.empty() && options.inputs.list != "-" &&
      same_file(output, options.inputs.list)) {
    return "the output " + output + " is the list of names " + options.inputs.list;
  }
  for (const std::string& path : options.inputs.paths) {
    if (path != "-" && same_file(output, path)) {
      return "the output " + output + " is the input " + path;
    }
  }
  return "";
}

// Opens --output's file for writing, without cutting it (write_outcome cuts it when the first
// record comes), or takes standard output. False, with `*problem` (not escaped), when it cannot.
bool open_output(const batch_options& options, record_output* output, std::string* problem) {
  if (options.output.empty()) {
    output->out = stdout;
    return true;
  }
  const int descriptor = open(options.output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct stat status {};
  if (descriptor < 0 || fstat(descriptor, &status) != 0) {
    *problem = "cannot write " + options.output + ": " + std::strerror(errno);
    if (descriptor >= 0) close(descriptor);
    return false;
  }
  output->out = fdopen(descriptor, "w");
  if (output->out == nullptr) {
    *problem = "cannot write " + options.output + ": " + std::strerror(errno);
    close(descriptor);
    return false;
  }
  output->descriptor = descriptor;
  output->cut_pending = S_ISREG(status.st_mode);
  output->keep = 0;
  return true;
}

// Opens --resume's file and reads its whole records into `*earlier`; the run appends after
// them, and cuts what follows them (a cut line, the summary) when its first record comes.
// The status to end with when it cannot (0 when it can), with `*problem` (not escaped).
int open_resumed(const batch_options& options, const std::string& begin, earlier_output* earlier,
                 record_output* output, std::string* problem) {
  const int descriptor = open(options.resume.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    *problem = "cannot open " + options.resume + ": " + std::strerror(error);
    return error == ENOENT ? batch_usage : batch_write_failed;
  }
  std::string why;
  if (!read_earlier_output(descriptor, {begin, options.retry_errors}, earlier, &why)) {
    *problem = options.resume + ": " + why;
    close(descriptor);
    return batch_usage;
  }
  // With --retry-errors the records made again leave holes: the file is written anew beside
  // the old one, here, while the program may still rename (its sandbox later forbids it).
  if (!earlier->dropped.empty()) {
    output->out = continue_earlier_output(options.resume, descriptor, *earlier, problem);
    return output->out == nullptr ? batch_write_failed : batch_ok;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || lseek(descriptor, 0, SEEK_END) < 0) {
    *problem = "cannot write " + options.resume + ": " + std::strerror(errno);
    close(descriptor);
    return batch_write_failed;
  }
  output->out = fdopen(descriptor, "a");
  if (output->out == nullptr) {
    *problem = "cannot write " + options.resume + ": " + std::strerror(errno);
    close(descriptor);
    return batch_write_failed;
  }
  output->descriptor = descriptor;
  output->cut_pending = S_ISREG(status.st_mode);
  output->keep = static_cast<off_t>(earlier->whole);
  return batch_ok;
}

// One argument as a shell reads it back: as it is when it is plain, in single quotes when it
// holds what a shell would take, and in $'...' with printable_name's escapes (which that
// quoting reads back to the same bytes) when it holds what a terminal should not be sent.
std::string shell_word(std::string_view word) {
  const std::string printed = printable_name(word);
  if (printed != word) {
    std::string quoted = "$'";
    for (const char c : printed) {
      if (c == '\'') quoted += '\\';
      quoted += c;
    }
    return quoted + "'";
  }
  bool plain = !word.empty();
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(std::isalnum(byte) || std::strchr("_./=:,+@%-", c) != nullptr) || byte >= 0x80) {
      plain = false;
    }
  }
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Whether `argument` is --output, or a prefix of it that names no other option, with its value
// after '=' or in the next argument.
bool is_output_option(std::string_view argument, bool* value_follows) {
  const std::size_t equals = argument.find('=');
  const std::string_view name = argument.substr(0, equals);
  *value_follows = equals == std::string_view::npos;
  return name.size() >= 4 && std::string_view("--output").starts_with(name);
}

// The options that take a value in the next argument when it has no '=': that argument is no
// option of its own.
bool takes_next_value(std::string_view argument) {
  if (argument.find('=') != std::string_view::npos) return false;
  if (argument == "-j") return true;
  for (const char* name : {"--jobs", "--timeout", "--max-memory", "--max-in-flight", "--files-from",
                           "--files0-from", "--format", "--shard", "--resume", "--exclude"}) {
    if (argument.size() >= 4 && std::string_view(name).starts_with(argument)) return true;
  }
  return false;
}

// The command that completes an interrupted run: this one, with --resume=FILE where it had
// --output=FILE (a run that resumed already is given again as it was).
std::string resume_command(int argc, char** argv, const std::string& file, bool resumed) {
  std::string command = shell_word(argv[0]);
  const auto add = [&command](std::string_view word) {
    command.push_back(' ');
    command.append(shell_word(word));
  };
  if (!resumed) add("--resume=" + file);
  bool only_paths = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    bool value_follows = false;
    if (!only_paths && argument == "--") {
      only_paths = true;
    } else if (!only_paths && !resumed && is_output_option(argument, &value_follows)) {
      if (value_follows) ++i;
      continue;
    } else if (!only_paths && takes_next_value(argument) && i + 1 < argc) {
      add(argument);
      ++i;
    }
    add(argv[i]);
  }
  return command;
}

// After a stop: how far the run came, and how to complete it.
void say_stopped(const record_output& output, const batch_options& options, int argc, char** argv) {
  std::fprintf(stderr,
               "vaskol-batch: stopped: %" PRIu64 " inputs done (%" PRIu64
               " of this run); the summary says \"interrupted\": true\n",
               output.counts.records, output.counts.records - output.counts.resumed);
  const std::string& file = !options.resume.empty() ? options.resume : options.output;
  if (options.format != output_format::json) {
    std::fputs("vaskol-batch: --resume completes JSON Lines only: run again to complete it\n",
               stderr);
  } else if (file.empty()) {
    std::fputs(
        "vaskol-batch: the records went to standard output: give --output=FILE to a run so "
        "that --resume=FILE can complete it\n",
        stderr);
  } else {
    std::fprintf(stderr, "vaskol-batch: to complete it: %s\n",
                 resume_command(argc, argv, file, !options.resume.empty()).c_str());
  }
}

// "1 file", "2 files".
std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The final count on a terminal: this run's records.
void say_count(const record_output& output, std::uint64_t elapsed_ms) {
  const run_counts& counts = output.counts;
  const run_counts& earlier = output.earlier;
  std::string text =
      "vaskol-batch: " + counted(counts.records - earlier.records, "input", "inputs") + " in " +
      std::to_string(elapsed_ms / 1000) + "." + std::to_string(elapsed_ms % 1000 / 100) +
      " s: " + counted(counts.files - earlier.files, "file", "files") + " (" +
      std::to_string(output.progress.bytes / mebibyte) + " MiB), " +
      counted(counts.errors - earlier.errors, "error", "errors") + ", " +
      counted(counts.links - earlier.links, "link", "links") + ", " +
      std::to_string(counts.special - earlier.special) + " special";
  if (counts.resumed != 0) text += ", after " + std::to_string(counts.resumed) + " resumed";
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  batch_options options;
  std::string problem;
  if (!parse_batch_options(argc, argv, 1, {}, &options, &problem)) return usage_error(problem);
  if (options.help) {
    print_usage(stdout);
    return batch_ok;
  }
  if (options.version) {
    std::puts("vaskol-batch " VASKOL_VERSION);
    return batch_ok;
  }
  // Every check comes before the output is opened, and none of them touches it.
  // A GNUTARGET that names no target would fail every file alike: it is the command's fault.
  bfd_init();
  if (bfd_find_target(nullptr, nullptr) == nullptr) {
    const char* named = std::getenv("GNUTARGET");
    return usage_error(std::string("GNUTARGET names no target that libbfd has: '") +
                       (named != nullptr ? named : "") + "'");
  }
  if (const std::string overlap = output_overlap(options); !overlap.empty()) {
    return usage_error(overlap);
  }
  options.broker.worker.rule =
      options.format == output_format::json ? long_sections::digested : long_sections::as_empty;
  options.broker.worker.sha256 = options.sha256;
  if (options.sha256 && !ready_sha256()) {
    std::fputs("vaskol-batch: OpenSSL has no SHA-256\n", stderr);
    return batch_cannot_run;
  }
  if (options.broker.worker.identifiers != 0 && !prepare_identifiers()) {
    std::fputs("vaskol-batch: OpenSSL has no SHA-256 for --identifiers\n", stderr);
    return batch_cannot_run;
  }
  const std::uint64_t started_ms = clock_milliseconds();
  // What decides the records, which the begin record and the summary carry for --resume.
  const std::string fingerprint = fingerprint_of(fingerprint_fields(options, VASKOL_VERSION));
  std::string begin;
  append_begin_record(&begin, VASKOL_VERSION, fingerprint);
  earlier_output earlier;
  record_output output;
  output.format = options.format;
  if (!options.resume.empty()) {
    if (const int status = open_resumed(options, begin, &earlier, &output, &problem);
        status != 0) {
      if (status == batch_usage) return usage_error(problem);
      std::fprintf(stderr, "vaskol-batch: %s\n", printable_name(problem).c_str());
      return status;
    }
  }
  output.counts = earlier.counts;
  output.earlier = earlier.counts;
  output.counts.shard_index = options.shard_index;
  output.counts.shard_count = options.shard_count;
  if (options.format == output_format::json) {
    output.counts.fingerprint = fingerprint;
    if (!earlier.has_begin) output.begin_pending = begin;
  }

  input_filters filters;
  // The walk asks keep_name (or keep_shared) once for every input, in order of seq, so the
  // count of their calls is the input's seq: a name given twice is two inputs, each resumed on
  // its own. Each input kept is one more that the progress line knows of.
  std::uint64_t next_seq = 0;
  filters.keep_name = [&options, &earlier, &next_seq,
                       &known = output.progress.known](std::string_view path) {
    const std::uint64_t input = next_seq++;
    if (options.shard_count != 0 && shard_of(path, options.shard_count) != options.shard_index) {
      return false;
    }
    const bool kept = earlier.recorded.empty() || !has_record(earlier, input, path);
    if (kept) ++known;
    return kept;
  };
  // The run's own errors (a list that cannot be read) are every shard's.
  filters.keep_shared = [&earlier, &next_seq, &known = output.progress.known](std::string_view path) {
    const std::uint64_t input = next_seq++;
    const bool kept = earlier.recorded.empty() || !has_record(earlier, input, path);
    if (kept) ++known;
    return kept;
  };
  const input_source_handle inputs = open_input_source(options.inputs, filters, &problem);
  if (!inputs) return usage_error(problem);
  if (options.resume.empty() && !open_output(options, &output, &problem)) {
    std::fprintf(stderr, "vaskol-batch: %s\n", printable_name(problem).c_str());
    return batch_write_failed;
  }

  // Asked before the broker's sandbox, which asks the terminal nothing.
  output.progress.shown =
      options.progress == 1 || (options.progress == -1 && standard_error_is_terminal());
  output.progress.output_on_terminal =
      output.progress.shown && output.out == stdout && isatty(STDOUT_FILENO) == 1;
  output.progress.started_ms = started_ms;
  options.broker.heartbeat = output.progress.shown ? on_heartbeat : nullptr;
  options.broker.stop = &stop_asked;
  catch_stop_signals();

  const broker_result result =
      run_broker(inputs.get(), options.broker, write_outcome, &output, &problem);
  erase(&output.progress);
  switch (result) {
    case broker_result::done:
      break;
    case broker_result::interrupted:
      output.counts.interrupted = true;
      break;
    case broker_result::sink_failed:
      std::fprintf(stderr, "vaskol-batch: could not write the records: %s\n",
                   std::strerror(output.error));
      return batch_write_failed;
    case broker_result::no_sandbox:
    case broker_result::no_workers:
      std::fprintf(stderr, "vaskol-batch: %s\n", printable_name(problem).c_str());
      return batch_cannot_run;
  }
  const std::uint64_t elapsed_ms = clock_milliseconds() - started_ms;
  if (options.format == output_format::json) {
    output.line.clear();
    append_summary_record(&output.line, output.counts, elapsed_ms);
    written(output, output.line);
  } else {
    begin_writing(output);  // a run with no input still leaves its output empty
  }
  if (output.error != 0 || std::fflush(output.out) != 0 || std::ferror(output.out) != 0 ||
      (output.out != stdout && std::fclose(output.out) != 0)) {
    std::fprintf(stderr, "vaskol-batch: could not write the records: %s\n",
                 std::strerror(output.error != 0 ? output.error : errno));
    return batch_write_failed;
  }
  if (result == broker_result::interrupted) {
    say_stopped(output, options, argc, argv);
    return end_by_signal(stop_signal != 0 ? stop_signal : SIGINT);
  }
  if (output.progress.shown) say_count(output, elapsed_ms);
  return output.counts.errors == 0 ? batch_ok : batch_errors;
}
