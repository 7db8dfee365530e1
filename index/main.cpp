// SPDX-License-Identifier: GPL-3.0-or-later
// vaskol-index: the section digests of many files in an SQLite database, filled by the batch
// program's broker and sandboxed workers, and the queries that pivot on them.
#include <bfd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "batch/broker.h"
#include "batch/options.h"
#include "batch/worker.h"
#include "index/database.h"
#include "index/output.h"
#include "index/queries.h"
#include "index/serve.h"
#include "index/writer_thread.h"
#include "platform/threads.h"
#include "report/printable.h"

namespace {

enum index_status : int {
  index_ok = 0,          // add: every input was read, or is unchanged, without error; a query
                         // found something
  index_errors = 1,      // add: some inputs got an error row; a query found nothing
  index_usage = 2,       // the command line is wrong
  index_database = 3,    // the database cannot be used (no SQLite, another program's, a newer
                         // schema, read-only) or a write to it failed
  index_cannot_run = 4,  // no sandbox where one was required, or no workers
  index_unreadable = 5,  // match, unique: the file could not be read
};

void print_usage(std::FILE* out) {
  std::fputs(
      "vaskol-index " VASKOL_VERSION
      " - the section digests of many files in an SQLite index\n"
      "Usage: vaskol-index DB add [--prune] [--sha256] [OPTION]... PATH...\n"
      "       vaskol-index DB match [--json] [OPTION]... FILE\n"
      "       vaskol-index DB unique [--json] [OPTION]... FILE\n"
      "       vaskol-index DB find [--json] DIGEST\n"
      "       vaskol-index DB serve [--port=N] [--address=127.0.0.1]\n"
      "add reports on every file named, and every file below each directory named, as\n"
      "vaskol-batch does, and keeps the values in DB, which it makes when missing; a file whose\n"
      "device, inode, size and times match its row is not read again.\n"
      "match lists the files and members in DB that share section digests with FILE, most bytes\n"
      "first; unique, the sections of FILE that no other file in DB has; find, every file, member\n"
      "and section whose MD5 or SHA-256 is DIGEST. FILE is read as add reads a file.\n"
      "serve serves a read-only page over DB, and its JSON, on 127.0.0.1 (the URL on stderr).\n"
      "      --prune           remove the rows of files gone from the paths given\n"
      "      --sha256          keep SHA-256 beside every MD5\n"
      "      --rows-per-commit=N  commit a batch after N rows (default 100000)\n"
      "      --json            JSON Lines, not text\n",
      out);
  std::fputs(batch_option_help, out);
  std::fputs(
      "      --help, --version\n"
      "Exit status: 0 done (a query: found), 1 some inputs got an error (a query: nothing\n"
      "found), 2 usage, 3 the database cannot be used or written, 4 no sandbox\n"
      "(VASKOL_SANDBOX=require) or no workers, 5 FILE could not be read.\n"
      "Documentation: the vaskol-index(1) manual page.\n",
      out);
}

int usage_error(const std::string& problem) {
  std::fprintf(stderr, "vaskol-index: %s\nTry 'vaskol-index --help' for more.\n", problem.c_str());
  return index_usage;
}

int database_error(const std::string& problem) {
  std::fprintf(stderr, "vaskol-index: %s\n", problem.c_str());
  return index_database;
}

enum class command { add, match, unique, find };

// The options of this program's own, which the batch programs' parser does not know.
struct own_options {
  bool prune = false;
  bool sha256 = false;
  bool json = false;
  batch_limits limits;
};

// Whether `name` is a batch option whose value may be the next argument.
bool takes_separate_value(std::string_view argument) {
  for (const char* name : {"-j", "--jobs", "--timeout", "--max-memory", "--max-in-flight",
                           "--files-from", "--files0-from"}) {
    if (argument == name) return true;
  }
  return false;
}

// Takes this program's own options out of argv[first...], and hands the rest to the batch
// programs' parser, with their defaults. False, with `*problem`, for a usage error.
bool parse_command(int argc, char** argv, int first, command what, own_options* own,
                   batch_options* options, std::string* problem) {
  std::vector<char*> rest{argv[0]};
  bool only_paths = false;
  for (int i = first; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (only_paths || argument == "--" || !argument.starts_with("-")) {
      only_paths = only_paths || argument == "--";
      rest.push_back(argv[i]);
      continue;
    }
    if (takes_separate_value(argument) && i + 1 < argc) {
      rest.push_back(argv[i]);
      rest.push_back(argv[++i]);
      continue;
    }
    if (argument == "--json") {
      own->json = true;
    } else if (what == command::add && argument == "--prune") {
      own->prune = true;
    } else if (what == command::add && argument == "--sha256") {
      own->sha256 = true;
    } else if (what == command::add && argument.starts_with("--rows-per-commit")) {
      std::string_view value;
      if (argument.starts_with("--rows-per-commit=")) {
        value = argument.substr(std::strlen("--rows-per-commit="));
      } else if (argument == "--rows-per-commit" && i + 1 < argc) {
        value = argv[++i];
      } else {
        *problem = "option --rows-per-commit needs a value";
        return false;
      }
      char* end = nullptr;
      const std::string digits(value);
      const unsigned long long rows = std::strtoull(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0' || rows == 0 || digits[0] == '-') {
        *problem = "option --rows-per-commit takes a number of rows, not '" + digits + "'";
        return false;
      }
      own->limits.rows = rows;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (what == command::find) {
    // find reads no file: it takes the digest and --json alone.
    if (rest.size() == 2 && std::string_view(rest[1]) == "--help") {
      options->help = true;
      return true;
    }
    if (rest.size() != 2 || std::string_view(rest[1]).starts_with("-")) {
      *problem = "find takes one DIGEST, 32 or 64 hexadecimal digits";
      return false;
    }
    options->inputs.paths = {rest[1]};
    return true;
  }
  return parse_batch_options(static_cast<int>(rest.size()), rest.data(), 1, option_set{false},
                             options, problem);
}

// A GNUTARGET that names no target would fail every file alike: it is the command's fault.
bool check_target(std::string* problem) {
  bfd_init();
  if (bfd_find_target(nullptr, nullptr) != nullptr) return true;
  const char* named = std::getenv("GNUTARGET");
  *problem = "GNUTARGET names no target that libbfd has: '" +
             printable_name(named != nullptr ? named : "") + "'";
  return false;
}

// The directory that holds `path`, where SQLite keeps the database's -wal and -shm files.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether `path` lies in the tree of `root`, as the walk names what it finds there: the root
// itself, or the root, "/" (unless it ends with one) and more.
bool lies_under(std::string_view path, std::string_view root) {
  if (root.empty() || !path.starts_with(root)) return false;
  if (path.size() == root.size() || root.back() == '/') return true;
  return path[root.size()] == '/';
}

bool lies_under_any(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (lies_under(path, root)) return true;
  }
  return false;
}

// Reads a list of names whole (--prune needs every name the run is given), into `*names`, after
// which the command line's follow. Empty names are left out. False, with `*problem`, when the
// list cannot be read.
bool read_list(const input_options& inputs, std::vector<std::string>* names, std::string* problem) {
  const bool standard_input = inputs.list == "-";
  const int descriptor =
      standard_input ? STDIN_FILENO : open(inputs.list.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    *problem = printable_name(inputs.list) + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[65536];
  ssize_t got;
  while ((got = read(descriptor, buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *problem = printable_name(inputs.list) + ": " + std::strerror(errno);
      if (!standard_input) close(descriptor);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!standard_input) close(descriptor);
  const char separator = inputs.list_separated_by_nul ? '\0' : '\n';
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) names->push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// An add run, as its sink and filters see it.
struct add_run {
  index_writer writer;
  writer_thread writing;
  known_paths known;
  bool sha256 = false;
  bool json = false;
  add_counts counts;
  std::vector<std::string> walk_failures;  // directories that could not be walked this time
  std::vector<file_identity> own_files;    // the database's files, never indexed
};

bool is_own_file(const add_run& run, const struct stat& status) {
  for (const file_identity& own : run.own_files) {
    if (own.device == static_cast<std::uint64_t>(status.st_dev) &&
        own.inode == static_cast<std::uint64_t>(status.st_ino)) {
      return true;
    }
  }
  return false;
}

// The walk's question before it opens a file: false for a file whose row matches its status
// (and has SHA-256s where the run takes them), which is then not read again, and for the
// database's own files.
bool keep_changed_file(add_run& run, std::string_view path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return true;
  if (is_own_file(run, status)) return false;
  const auto found = run.known.find(path);
  if (found == run.known.end() || !found->second.file) return true;
  known_path& known = found->second;
  if (!(known.identity == identity_of(status)) || (run.sha256 && !known.has_sha256)) return true;
  known.seen = true;
  ++run.counts.unchanged;
  return false;
}

bool index_outcome(void* context, const batch_outcome& outcome) {
  add_run& run = *static_cast<add_run*>(context);
  const input_entry& entry = *outcome.entry;
  // A path met for the first time is noted, so that a second meeting in the same run (a file
  // named twice) replaces the rows of the first.
  const auto [found, added] = run.known.try_emplace(entry.path);
  found->second.seen = true;
  path_rows rows = take_spare_rows(&run.writing);
  rows.replaces = !added;
  if (outcome.report != nullptr) {
    ++run.counts.read;
    take_file_rows(entry.path, identity_of(entry.status), *outcome.report, *outcome.diagnostics,
                   &rows);
    return queue_rows(&run.writing, std::move(rows));
  }
  rows.path = entry.path;
  rows.diagnostics.clear();
  switch (entry.kind) {
    case input_kind::link:
      ++run.counts.links;
      rows.kind = row_kind::link;
      rows.text = entry.link_target;
      return queue_rows(&run.writing, std::move(rows));
    case input_kind::special:
      ++run.counts.special;
      rows.kind = row_kind::special;
      rows.text = entry.special_kind;
      return queue_rows(&run.writing, std::move(rows));
    case input_kind::file:
      ++run.counts.read;
      break;
    case input_kind::error:
      if (outcome.error == error_kind::walk) run.walk_failures.push_back(entry.path);
      break;
  }
  ++run.counts.errors;
  std::fprintf(stderr, "vaskol-index: %s: %s: %s\n", printable_name(entry.path).c_str(),
               error_kind_name(outcome.error), printable_name(outcome.message).c_str());
  rows.kind = row_kind::error;
  rows.error = outcome.error;
  rows.text = outcome.message;
  rows.diagnostics = joined_lines(*outcome.diagnostics);
  return queue_rows(&run.writing, std::move(rows));
}

// --prune: every path of the index below the run's paths that the walk met nowhere, but below a
// directory that could not be walked this time, whose files may still be there.
bool prune_vanished(add_run& run, const std::vector<std::string>& roots) {
  for (const auto& [path, known] : run.known) {
    if (known.seen || !lies_under_any(path, roots) || lies_under_any(path, run.walk_failures)) {
      continue;
    }
    path_rows removed;
    removed.kind = row_kind::removed;
    removed.path = path;
    if (!write_path_rows(&run.writer, removed)) return false;
    ++run.counts.pruned;
  }
  return commit_batch(&run.writer);
}

// The identities of the database's files that exist now, which the walk skips.
std::vector<file_identity> database_files(const std::string& db_path) {
  std::vector<file_identity> files;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat status;
    if (stat((db_path + suffix).c_str(), &status) == 0) files.push_back(identity_of(status));
  }
  return files;
}

int finish_broker(broker_result result, const std::string& problem, const index_writer& writer) {
  switch (result) {
    case broker_result::done:
      return index_ok;
    case broker_result::sink_failed:
      return database_error("could not write the index: " + writer.problem);
    case broker_result::no_sandbox:
    case broker_result::no_workers:
      std::fprintf(stderr, "vaskol-index: %s\n", problem.c_str());
      return index_cannot_run;
  }
  return index_cannot_run;
}

int run_add(const std::string& db_path, int argc, char** argv, int first) {
  own_options own;
  batch_options options;
  std::string problem;
  if (!parse_command(argc, argv, first, command::add, &own, &options, &problem)) {
    return usage_error(problem);
  }
  if (options.help) {
    print_usage(stdout);
    return index_ok;
  }
  if (!check_target(&problem)) return usage_error(problem);
  const std::uint64_t started_ms = clock_milliseconds();
  sqlite_handle db = open_index(db_path, index_access::write, &problem);
  if (!db) return database_error(problem);
  add_run run;
  run.sha256 = own.sha256;
  run.json = own.json;
  if (!load_known_paths(db.get(), &run.known, &problem)) {
    return database_error("cannot read " + printable_name(db_path) + ": " + problem);
  }
  if (!ready_writer(db.get(), own.limits, &run.writer)) {
    return database_error("cannot write " + printable_name(db_path) + ": " + run.writer.problem);
  }
  // --prune prunes below every path given; those of a list are read first.
  if (own.prune && !options.inputs.list.empty()) {
    std::vector<std::string> names;
    if (!read_list(options.inputs, &names, &problem)) return usage_error(problem);
    names.insert(names.end(), options.inputs.paths.begin(), options.inputs.paths.end());
    options.inputs.paths = std::move(names);
    options.inputs.list.clear();
  }
  run.own_files = database_files(db_path);
  if (own.sha256 && !ready_sha256()) {
    std::fputs("vaskol-index: OpenSSL has no SHA-256\n", stderr);
    return index_cannot_run;
  }
  input_filters filters;
  filters.keep_file = [&run](std::string_view path, const struct stat& status) {
    return keep_changed_file(run, path, status);
  };
  const input_source_handle inputs = open_input_source(options.inputs, filters, &problem);
  if (!inputs) return usage_error(problem);
  options.broker.worker.rule = long_sections::digested;
  options.broker.worker.sha256 = own.sha256;
  options.broker.writable_directory = directory_of(db_path);
  run.writing.writer = &run.writer;
  const broker_result result =
      run_broker(inputs.get(), options.broker, index_outcome, &run, &problem);
  const bool written = finish_writing(&run.writing);
  const int status = finish_broker(result, problem, run.writer);
  if (status != index_ok) return status;
  if (!written) return database_error("could not write the index: " + run.writer.problem);
  if (!commit_batch(&run.writer) || (own.prune && !prune_vanished(run, options.inputs.paths))) {
    return database_error("could not write the index: " + run.writer.problem);
  }
  print_add_summary(run.counts, clock_milliseconds() - started_ms, own.json, stdout);
  if (std::fflush(stdout) != 0) return index_database;
  return run.counts.errors == 0 ? index_ok : index_errors;
}

// What a query run's broker gave for its one file.
struct asked_outcome {
  bool reported = false;
  asked_file asked;
  std::string problem;  // when it got no report: what went wrong
};

bool take_asked_outcome(void* context, const batch_outcome& outcome) {
  asked_outcome& taken = *static_cast<asked_outcome*>(context);
  const input_entry& entry = *outcome.entry;
  if (taken.reported || !taken.problem.empty()) return true;  // only the first input is asked
  if (outcome.report != nullptr) {
    take_asked_file(entry.path, identity_of(entry.status), *outcome.report, &taken.asked);
    taken.reported = true;
    return true;
  }
  const std::string path = printable_name(entry.path);
  if (entry.kind == input_kind::special) {
    taken.problem = path + ": a " + entry.special_kind + ", which is not read";
  } else {
    taken.problem =
        path + ": " + error_kind_name(outcome.error) + ": " + printable_name(outcome.message);
  }
  return true;
}

int run_file_query(const std::string& db_path, command what, int argc, char** argv, int first) {
  own_options own;
  batch_options options;
  std::string problem;
  if (!parse_command(argc, argv, first, what, &own, &options, &problem)) {
    return usage_error(problem);
  }
  if (options.help) {
    print_usage(stdout);
    return index_ok;
  }
  if (options.inputs.paths.size() != 1 || !options.inputs.list.empty()) {
    return usage_error(std::string(what == command::match ? "match" : "unique") +
                       " takes one FILE");
  }
  const std::string& path = options.inputs.paths[0];
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return usage_error(printable_name(path) + " is a directory: give one file");
  }
  if (!check_target(&problem)) return usage_error(problem);
  sqlite_handle db = open_index(db_path, index_access::read, &problem);
  if (!db) return database_error(problem);

  options.broker.jobs = 1;
  options.broker.worker.rule = long_sections::digested;
  // A reader of a database in WAL mode writes its -shm file, beside the database.
  options.broker.writable_directory = directory_of(db_path);
  const input_source_handle inputs = open_input_source(options.inputs, {}, &problem);
  if (!inputs) return usage_error(problem);
  asked_outcome taken;
  const broker_result result =
      run_broker(inputs.get(), options.broker, take_asked_outcome, &taken, &problem);
  if (result == broker_result::no_sandbox || result == broker_result::no_workers) {
    std::fprintf(stderr, "vaskol-index: %s\n", problem.c_str());
    return index_cannot_run;
  }
  if (!taken.reported) {
    std::fprintf(stderr, "vaskol-index: %s\n",
                 taken.problem.empty() ? "the file got no report" : taken.problem.c_str());
    return index_unreadable;
  }
  std::size_t found = 0;
  if (what == command::match) {
    std::vector<file_match> matches;
    if (!match_file(db.get(), taken.asked, &matches, &problem)) {
      return database_error("cannot read " + printable_name(db_path) + ": " + problem);
    }
    print_matches(taken.asked, matches, own.json, stdout);
    found = matches.size();
  } else {
    std::vector<std::size_t> unique;
    if (!unique_sections(db.get(), taken.asked, &unique, &problem)) {
      return database_error("cannot read " + printable_name(db_path) + ": " + problem);
    }
    print_unique(taken.asked, unique, own.json, stdout);
    found = unique.size();
  }
  if (std::fflush(stdout) != 0) return index_database;
  return found != 0 ? index_ok : index_errors;
}

int run_find(const std::string& db_path, int argc, char** argv, int first) {
  own_options own;
  batch_options options;
  std::string problem;
  if (!parse_command(argc, argv, first, command::find, &own, &options, &problem)) {
    return usage_error(problem);
  }
  if (options.help) {
    print_usage(stdout);
    return index_ok;
  }
  std::string digest;
  if (!parse_digest(options.inputs.paths[0], &digest)) {
    return usage_error("'" + printable_name(options.inputs.paths[0]) +
                       "' is no digest: give 32 hexadecimal digits (MD5) or 64 (SHA-256)");
  }
  sqlite_handle db = open_index(db_path, index_access::read, &problem);
  if (!db) return database_error(problem);
  std::vector<digest_holder> holders;
  if (!find_digest(db.get(), digest, &holders, &problem)) {
    return database_error("cannot read " + printable_name(db_path) + ": " + problem);
  }
  print_holders(digest, holders, own.json, stdout);
  if (std::fflush(stdout) != 0) return index_database;
  return holders.empty() ? index_errors : index_ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_usage(stdout);
    return index_ok;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("vaskol-index " VASKOL_VERSION);
    return index_ok;
  }
  if (argc < 3) return usage_error("give a database and a command: add, match, unique or find");
  const std::string db_path = argv[1];
  const std::string_view name = argv[2];
  if (db_path.empty()) return usage_error("the database's path is empty");
  if (name == "add") return run_add(db_path, argc, argv, 3);
  if (name == "match") return run_file_query(db_path, command::match, argc, argv, 3);
  if (name == "unique") return run_file_query(db_path, command::unique, argc, argv, 3);
  if (name == "find") return run_find(db_path, argc, argv, 3);
  if (name == "serve") return run_serve(db_path, argc, argv, 3);
  return usage_error("unknown command '" + printable_name(name) + "': add, match, unique or find");
}
