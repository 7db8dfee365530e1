// SPDX-License-Identifier: GPL-3.0-or-later
// vaskol-batch: the report of vaskol on many files in one run, as JSON Lines (or as vaskol's
// text), made by sandboxed workers that a broker hands the files to.
#include <bfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "batch/broker.h"
#include "batch/json_records.h"
#include "batch/options.h"
#include "batch/resume.h"
#include "batch/worker.h"
#include "identify/identifiers.h"
#include "platform/threads.h"
#include "report/printable.h"
#include "report/report.h"

namespace {

// The exit statuses.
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
      "      --resume=FILE     complete FILE, an earlier output cut anywhere\n"
      "      --help, --version\n"
      "Exit status: 0 every input got a full record, 1 some got an error record, 2 usage,\n"
      "3 the output could not be written, 4 no sandbox (VASKOL_SANDBOX=require) or no workers.\n"
      "Documentation: the vaskol-batch(1) manual page.\n",
      out);
}

// Where the records go, and what has gone there.
struct record_output {
  std::FILE* out = nullptr;
  output_format format = output_format::json;
  run_counts counts;
  std::string line;  // the record being written
  bool first = true;
  int error = 0;  // the errno of a failed write
};

bool written(record_output& output, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), output.out) == text.size()) return true;
  output.error = errno;
  return false;
}

// The text form: vaskol's report after a line naming the file, as head(1) writes them.
bool write_text(record_output& output, const batch_outcome& outcome) {
  const input_entry& entry = *outcome.entry;
  if (!output.first) std::fputc('\n', output.out);
  output.first = false;
  const std::string path = printable_name(entry.path);
  std::fprintf(output.out, "==> %s <==\n", path.c_str());
  if (outcome.report != nullptr) {
    print_report(entry.path.c_str(), *outcome.report, output.out);
    for (const std::string& line : *outcome.diagnostics) std::fprintf(stderr, "%s\n", line.c_str());
  } else if (entry.kind == input_kind::link) {
    std::fprintf(output.out, "symbolic link to '%s', which is not followed\n",
                 printable_name(entry.link_target).c_str());
  } else if (entry.kind == input_kind::special) {
    std::fprintf(output.out, "%s, which is not read\n", entry.special_kind);
  } else {
    const std::string message = printable_name(outcome.message);
    std::fprintf(output.out, "vaskol-batch: %s: %s\n", error_kind_name(outcome.error),
                 message.c_str());
    std::fprintf(stderr, "vaskol-batch: %s: %s: %s\n", path.c_str(), error_kind_name(outcome.error),
                 message.c_str());
  }
  if (std::ferror(output.out) == 0) return true;
  output.error = errno;
  return false;
}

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
  if (output.format == output_format::text) return write_text(output, outcome);

  output.line.clear();
  if (outcome.report != nullptr) {
    append_file_record(&output.line, entry.seq, entry.path, *outcome.report, *outcome.diagnostics);
  } else if (entry.kind == input_kind::link) {
    append_link_record(&output.line, entry.seq, entry.path, entry.link_target);
  } else if (entry.kind == input_kind::special) {
    append_special_record(&output.line, entry.seq, entry.path, entry.special_kind);
  } else {
    append_error_record(&output.line, entry.seq, entry.path, outcome.error, outcome.message,
                        *outcome.diagnostics);
    // The same line on standard error, for whoever watches the run.
    std::fwrite(output.line.data(), 1, output.line.size(), stderr);
  }
  return written(output, output.line);
}

int usage_error(const std::string& problem) {
  std::fprintf(stderr, "vaskol-batch: %s\nTry 'vaskol-batch --help' for more.\n", problem.c_str());
  return batch_usage;
}

// Opens where the records go: standard output, --output's file, or --resume's, whose whole
// records are read and kept, and after which the run appends. Null, with `*problem`, when it
// cannot.
std::FILE* open_output(const batch_options& options, earlier_output* earlier,
                       std::string* problem) {
  if (!options.resume.empty()) {
    const int descriptor = open(options.resume.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
      *problem = "cannot open " + printable_name(options.resume) + ": " + std::strerror(errno);
      return nullptr;
    }
    std::string why;
    if (!read_earlier_output(descriptor, earlier, &why)) {
      *problem = printable_name(options.resume) + ": " + why;
      close(descriptor);
      return nullptr;
    }
    // A cut last line, or the summary of a whole one, goes: the run writes its own.
    if (ftruncate(descriptor, static_cast<off_t>(earlier->whole)) != 0 ||
        lseek(descriptor, 0, SEEK_END) < 0) {
      *problem = "cannot cut " + printable_name(options.resume) + ": " + std::strerror(errno);
      close(descriptor);
      return nullptr;
    }
    return fdopen(descriptor, "a");
  }
  if (options.output.empty()) return stdout;
  std::FILE* out = std::fopen(options.output.c_str(), "w");
  if (out == nullptr) {
    *problem = "cannot write " + printable_name(options.output) + ": " + std::strerror(errno);
  }
  return out;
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
  // A GNUTARGET that names no target would fail every file alike: it is the command's fault.
  bfd_init();
  if (bfd_find_target(nullptr, nullptr) == nullptr) {
    const char* named = std::getenv("GNUTARGET");
    return usage_error("GNUTARGET names no target that libbfd has: '" +
                       printable_name(named != nullptr ? named : "") + "'");
  }
  const std::uint64_t started_ms = clock_milliseconds();
  earlier_output earlier;
  record_output output;
  output.out = open_output(options, &earlier, &problem);
  output.format = options.format;
  output.counts = earlier.counts;
  if (output.out == nullptr) return usage_error(problem);
  output.counts.shard_index = options.shard_index;
  output.counts.shard_count = options.shard_count;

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
  input_filters filters;
  // The walk asks keep_name once for every input, in order of seq, so the count of its calls is
  // the input's seq: a name given twice is two inputs, each resumed on its own.
  filters.keep_name = [&options, &earlier, seq = std::uint64_t{0}](std::string_view path) mutable {
    const std::uint64_t input = seq++;
    if (options.shard_count != 0 && shard_of(path, options.shard_count) != options.shard_index) {
      return false;
    }
    return earlier.recorded.empty() || !has_record(earlier, input, path);
  };
  const input_source_handle inputs = open_input_source(options.inputs, filters, &problem);
  if (!inputs) return usage_error(problem);

  const broker_result result =
      run_broker(inputs.get(), options.broker, write_outcome, &output, &problem);
  switch (result) {
    case broker_result::done:
      break;
    case broker_result::sink_failed:
      std::fprintf(stderr, "vaskol-batch: could not write the records: %s\n",
                   std::strerror(output.error));
      return batch_write_failed;
    case broker_result::no_sandbox:
    case broker_result::no_workers:
      std::fprintf(stderr, "vaskol-batch: %s\n", problem.c_str());
      return batch_cannot_run;
  }
  if (options.format == output_format::json) {
    output.line.clear();
    append_summary_record(&output.line, output.counts, clock_milliseconds() - started_ms);
    written(output, output.line);
  }
  if (std::fflush(output.out) != 0 || std::ferror(output.out) != 0 ||
      (output.out != stdout && std::fclose(output.out) != 0)) {
    std::fprintf(stderr, "vaskol-batch: could not write the records: %s\n", std::strerror(errno));
    return batch_write_failed;
  }
  return output.counts.errors == 0 ? batch_ok : batch_errors;
}
