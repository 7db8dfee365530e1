// SPDX-License-Identifier: GPL-3.0-or-later
// vaskol-index: the section digests of many files in an SQLite database, filled by the batch
// program's broker and sandboxed workers, and the queries that pivot on them.
#include <bfd.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "identify/identifiers.h"
#include "index/database.h"
#include "index/export.h"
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
      "Usage: vaskol-index DB add [--prune] [--sha256] [--identifiers[=LIST]] [OPTION]... PATH...\n"
      "       vaskol-index DB match [--json] [--limit=N] [--min-bytes=N] [--common=K]\n"
      "                             [--section=NAME] [--sha256] [OPTION]... FILE\n"
      "       vaskol-index DB unique [--json] [OPTION]... FILE\n"
      "       vaskol-index DB similar [--json] [--max-distance=N] [--min-score=N] [--limit=N]\n"
      "                               [--common=K] [OPTION]... FILE\n"
      "       vaskol-index DB find [--json] [--imphash|--rich|--authentihash] DIGEST\n"
      "       vaskol-index DB stats|export [--json]\n"
      "       vaskol-index DB list [--json] [PREFIX]\n"
      "       vaskol-index DB remove [--json] PATH...\n"
      "       vaskol-index DB serve [--port=N] [--address=127.0.0.1]\n"
      "add reports on every file named, and every file below each directory named, as\n"
      "vaskol-batch does, and keeps the values in DB, which it makes when missing; a file whose\n"
      "device, inode, size and times match its row is not read again.\n"
      "match lists the files in DB that share section digests with FILE, each with its members\n"
      "beneath it, rarest bytes first; unique, the sections of FILE that no other file in DB\n"
      "has; similar, the files and PE members nearest FILE by TLSH distance and ssdeep score,\n"
      "whole and section by section;\n"
      "find, every file, member and section whose MD5 or SHA-256 is DIGEST. FILE is read\n"
      "as add reads a file. stats counts what DB holds; list names its paths (those beginning\n"
      "with PREFIX); export writes its records as vaskol-batch does; remove drops the rows of\n"
      "each PATH and of everything below it. serve serves a read-only page over DB, and its\n"
      "JSON, on 127.0.0.1 (the URL on standard error).\n"
      "      --prune           remove the rows of files gone from the paths given\n"
      "      --sha256          add: keep SHA-256 beside every MD5; match: match by SHA-256\n"
      "      --identifiers[=LIST]  add: keep identifiers of files and PE members: imphash,\n"
      "                        rich, authentihash, entropy, ssdeep, tlsh, or all (the default)\n"
      "      --imphash, --rich, --authentihash  find: DIGEST is that identifier\n"
      "      --max-distance=N  similar: TLSH distances up to N count (default 100)\n"
      "      --min-score=N     similar: ssdeep scores from N count, 1 to 100 (default 1)\n"
      "      --rows-per-commit=N  commit a batch after N rows (default 100000)\n"
      "      --limit=N         match, similar: the first N (default 20 for text, all for\n"
      "                        JSON; 0 for all)\n"
      "      --min-bytes=N     match: only files that share N bytes or more\n"
      "      --common=K        match: digests held by more than K files (default 100) are\n"
      "                        named once as common and left out of the ranking; similar:\n"
      "                        section buckets shared by more than K sections are not followed\n"
      "      --section=NAME    match: only FILE's sections named NAME\n"
      "      --json            JSON Lines, not text\n",
      out);
  std::fputs(batch_option_help, out);
  std::fputs(
      "      --help, --version\n"
      "Exit status: 0 done (a query: found), 1 some inputs got an error (a query: nothing\n"
      "found; remove: a PATH was not in DB), 2 usage, 3 the database cannot be used (not an\n"
      "index, a schema this program did not make, damaged) or written, 4 no sandbox\n"
      "(VASKOL_SANDBOX=require) or no workers, 5 FILE could not be read.\n"
      "Documentation: the vaskol-index(1) manual page.\n",
      out);
}

// The commands, as a usage error names them.
constexpr const char* command_names =
    "add, match, unique, similar, find, stats, list, export, remove or serve";

// The most holders that match's text gives unless --limit says otherwise.
constexpr std::uint64_t default_text_limit = 20;

int usage_error(const std::string& problem) {
  std::fprintf(stderr, "vaskol-index: %s\nTry 'vaskol-index --help' for more.\n", problem.c_str());
  return index_usage;
}

int database_error(const std::string& problem) {
  std::fprintf(stderr, "vaskol-index: %s\n", problem.c_str());
  return index_database;
}

enum class command { add, match, unique, find, similar };

// The options of this program's own, which the batch programs' parser does not know.
struct own_options {
  bool prune = false;
  bool sha256 = false;
  bool json = false;
  batch_limits limits;
  match_settings match;
  similar_settings similar;
  bool limit_given = false;
  unsigned identifiers = 0;          // add: the identifier kinds to keep
  const char* identifier = nullptr;  // find: the identifiers' column DIGEST is looked up in
};

// The value of option `name` ("--limit") in argv[*i] ("--limit=N") or the next argument
// ("--limit N"), into `*value`; false, with `*problem`, when there is none.
bool option_value(int argc, char** argv, int* i, std::string_view name, std::string_view* value,
                  std::string* problem) {
  const std::string_view argument = argv[*i];
  if (argument.size() > name.size() && argument[name.size()] == '=') {
    *value = argument.substr(name.size() + 1);
    return true;
  }
  if (argument.size() == name.size() && *i + 1 < argc) {
    *value = argv[++*i];
    return true;
  }
  *problem = "option " + std::string(name) + " needs a value";
  return false;
}

// Whether `argument` is option `name`, alone or with "=VALUE".
bool is_option(std::string_view argument, std::string_view name) {
  return argument.starts_with(name) &&
         (argument.size() == name.size() || argument[name.size()] == '=');
}

// A count given to option `name`: decimal digits alone, at least `least`.
bool parse_count(std::string_view name, std::string_view value, std::uint64_t least,
                 std::uint64_t* count, std::string* problem) {
  const std::string digits(value);
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(digits.c_str(), &end, 10);
  if (digits.empty() || digits[0] < '0' || digits[0] > '9' || *end != '\0' || errno != 0 ||
      parsed < least) {
    *problem = "option " + std::string(name) + " takes a number" +
               (least > 0 ? " from " + std::to_string(least) : std::string()) + ", not '" +
               printable_name(digits) + "'";
    return false;
  }
  *count = parsed;
  return true;
}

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
    std::string_view value;
    if (argument == "--json") {
      own->json = true;
    } else if (what == command::add && argument == "--prune") {
      own->prune = true;
    } else if (what == command::match && argument == "--sha256") {
      own->match.sha256 = true;
    } else if (what == command::match && is_option(argument, "--limit")) {
      if (!option_value(argc, argv, &i, "--limit", &value, problem) ||
          !parse_count("--limit", value, 0, &own->match.limit, problem)) {
        return false;
      }
      own->limit_given = true;
    } else if (what == command::similar && is_option(argument, "--limit")) {
      if (!option_value(argc, argv, &i, "--limit", &value, problem) ||
          !parse_count("--limit", value, 0, &own->similar.limit, problem)) {
        return false;
      }
      own->limit_given = true;
    } else if (what == command::similar && is_option(argument, "--min-score")) {
      std::uint64_t score = 0;
      if (!option_value(argc, argv, &i, "--min-score", &value, problem) ||
          !parse_count("--min-score", value, 1, &score, problem)) {
        return false;
      }
      if (score > 100) {
        *problem = "option --min-score takes a score from 1 to 100";
        return false;
      }
      own->similar.min_score = static_cast<int>(score);
    } else if (what == command::similar && is_option(argument, "--max-distance")) {
      std::uint64_t distance = 0;
      if (!option_value(argc, argv, &i, "--max-distance", &value, problem) ||
          !parse_count("--max-distance", value, 0, &distance, problem)) {
        return false;
      }
      own->similar.max_distance = static_cast<int>(std::min<std::uint64_t>(distance, 100000));
    } else if (what == command::match && is_option(argument, "--min-bytes")) {
      if (!option_value(argc, argv, &i, "--min-bytes", &value, problem) ||
          !parse_count("--min-bytes", value, 0, &own->match.min_bytes, problem)) {
        return false;
      }
    } else if ((what == command::match || what == command::similar) &&
               is_option(argument, "--common")) {
      if (!option_value(argc, argv, &i, "--common", &value, problem) ||
          !parse_count("--common", value, 1,
                       what == command::match ? &own->match.common : &own->similar.common,
                       problem)) {
        return false;
      }
    } else if (what == command::match && is_option(argument, "--section")) {
      if (!option_value(argc, argv, &i, "--section", &value, problem)) return false;
      own->match.one_section = true;
      own->match.section_name.assign(value);
    } else if (what == command::add && argument == "--sha256") {
      own->sha256 = true;
    } else if (what == command::add && is_option(argument, "--identifiers")) {
      // Alone it means every kind; its value is never the next argument, which is a path.
      const std::string_view list = argument.size() > std::strlen("--identifiers")
                                        ? argument.substr(std::strlen("--identifiers="))
                                        : std::string_view("all");
      if (!parse_identifier_kinds(list, &own->identifiers)) {
        *problem =
            "option --identifiers takes a list of imphash, rich, authentihash, entropy, "
            "ssdeep and tlsh, or all, not '" +
            printable_name(list) + "'";
        return false;
      }
    } else if (what == command::find &&
               (argument == "--imphash" || argument == "--rich" || argument == "--authentihash")) {
      if (own->identifier != nullptr) {
        *problem = "find takes one of --imphash, --rich and --authentihash";
        return false;
      }
      own->identifier = argument == "--imphash" ? "imphash"
                        : argument == "--rich"  ? "rich"
                                                : "authentihash";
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
  unsigned identifiers = 0;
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
  if (!(known.identity == identity_of(status)) || (run.sha256 && !known.has_sha256) ||
      (run.identifiers & ~known.identifiers) != 0) {
    return true;
  }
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

// The largest the -wal is left after a checkpoint, and at the last close, when SQLite keeps it.
constexpr const char* wal_size_limit = "PRAGMA journal_size_limit = 67108864";  // 64 MiB

// Readies the database's files for a broker that may write them alone, by a rule on each file:
// SQLite keeps its -wal and -shm at its last close (where it would remove them, and make them
// again at the next open), the -wal emptied; and each of the three exists before the broker is
// confined. A -wal or -shm that SQLite has not made yet is made here as SQLite makes one: with
// the database's mode and, run as root, its owner. Gives their names, as SQLite names them, to
// `files`; false, with `*problem`, when one cannot be made or is no regular file. `reading`: for a
// query, which makes nothing and may write the -shm alone, where it exists and may be written.
bool keep_database_files(sqlite3* db, const std::string& db_path, std::vector<std::string>* files,
                         std::string* problem, bool reading = false) {
  int persist = 1;
  char* failure = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist) != SQLITE_OK ||
      sqlite3_exec(db, wal_size_limit, nullptr, nullptr, &failure) != SQLITE_OK) {
    *problem = "cannot keep the -wal of " + printable_name(db_path) + ": " +
               (failure != nullptr ? failure : sqlite3_errmsg(db));
    sqlite3_free(failure);
    return false;
  }
  // The database as SQLite names it, a symbolic link followed: its -wal and -shm are beside
  // that file, not beside the link.
  const char* named = sqlite3_db_filename(db, "main");
  const std::string database_path = named != nullptr && named[0] != '\0' ? named : db_path;
  struct stat database;
  if (stat(database_path.c_str(), &database) != 0) {
    *problem = "cannot read " + printable_name(database_path) + ": " + std::strerror(errno);
    return false;
  }
  files->clear();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = database_path + suffix;
    // A query makes nothing and writes only the -shm, whose locks every reader of a database in
    // WAL mode takes: it opened the index read-only (immutable where its folder may not be
    // written), and its first read made the -shm where it could.
    if (reading) {
      if (std::string_view(suffix) != "-shm") continue;
      struct stat status;
      if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
          access(path.c_str(), W_OK) == 0) {
        files->push_back(path);
      }
      continue;
    }
    const int made = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          database.st_mode & 0777);
    if (made >= 0) {
      const bool owned = fchmod(made, database.st_mode & 0777) == 0 &&
                         (geteuid() != 0 || fchown(made, database.st_uid, database.st_gid) == 0);
      const int error = errno;
      close(made);
      if (!owned) {
        *problem = "cannot make " + printable_name(path) + ": " + std::strerror(error);
        return false;
      }
    }
    if (made < 0 && errno != EEXIST) {
      *problem = "cannot make " + printable_name(path) + ": " + std::strerror(errno);
      return false;
    }
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      *problem = printable_name(path) + " is not a regular file, which the index's own must be";
      return false;
    }
    files->push_back(path);
  }
  return true;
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
    case broker_result::interrupted:  // nothing here asks the broker to stop
      break;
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
  run.identifiers = own.identifiers;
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
    // A file that vanished is pruned only below a directory named: a list of files alone (as
    // find -type f gives) no longer names it, so nothing of it can be pruned, which is said.
    const bool directory_named = std::any_of(names.begin(), names.end(), [](const std::string& n) {
      struct stat status;
      return stat(n.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    });
    if (!directory_named) {
      std::fputs(
          "vaskol-index: --prune removes the rows of what is gone below the directories "
          "named, and the list names none: nothing can be pruned (name the directories "
          "instead)\n",
          stderr);
    }
    options.inputs.paths = std::move(names);
    options.inputs.list.clear();
  }
  if (!keep_database_files(db.get(), db_path, &options.broker.writable_files, &problem)) {
    return database_error(problem);
  }
  run.own_files = database_files(options.broker.writable_files[0]);  // as SQLite names it
  if (own.sha256 && !ready_sha256()) {
    std::fputs("vaskol-index: OpenSSL has no SHA-256\n", stderr);
    return index_cannot_run;
  }
  if (own.identifiers != 0 && !prepare_identifiers()) {
    std::fputs("vaskol-index: OpenSSL has no SHA-256 for --identifiers\n", stderr);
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
  options.broker.worker.identifiers = own.identifiers;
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

// Whether every file of the index has its SHA-256s; false with `*problem` empty when one has
// none, with it saying why when SQLite fails.
bool all_have_sha256(sqlite3* db, std::string* problem) {
  std::uint64_t missing = 0;
  if (!files_without_sha256(db, &missing, problem)) return false;
  problem->clear();
  return missing == 0;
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
    return usage_error(std::string(what == command::match     ? "match"
                                   : what == command::similar ? "similar"
                                                              : "unique") +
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
  // similar compares the file's own fuzzy digests, which its worker computes.
  if (what == command::similar) options.broker.worker.identifiers = identify_ssdeep | identify_tlsh;
  if (own.match.sha256) {
    if (!ready_sha256()) {
      std::fputs("vaskol-index: OpenSSL has no SHA-256\n", stderr);
      return index_cannot_run;
    }
    options.broker.worker.sha256 = true;
  }
  // A reader of a database in WAL mode writes its -shm file, and nothing else.
  if (!keep_database_files(db.get(), db_path, &options.broker.writable_files, &problem, true)) {
    return database_error(problem);
  }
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
    // The text is read by a person: the first holders, unless more are asked for.
    if (!own.limit_given && !own.json) own.match.limit = default_text_limit;
    if (own.match.sha256 && !taken.asked.has_sha256) {
      std::fputs("vaskol-index: the file got no SHA-256s\n", stderr);
      return index_unreadable;
    }
    if (own.match.sha256 && !all_have_sha256(db.get(), &problem)) {
      return database_error(problem.empty()
                                ? printable_name(db_path) +
                                      " holds files added without --sha256: "
                                      "add --sha256 reads them again"
                                : "cannot read " + printable_name(db_path) + ": " + problem);
    }
    match_answer answer;
    if (!match_file(db.get(), taken.asked, own.match, &answer, &problem)) {
      return database_error("cannot read " + printable_name(db_path) + ": " + problem);
    }
    print_matches(taken.asked, answer, own.match, own.json, stdout);
    found = answer.holders.size();
  } else if (what == command::similar) {
    if (!own.limit_given && !own.json) own.similar.limit = default_text_limit;
    std::vector<similar_holder> holders;
    similar_counts candidates;
    if (!similar_units(db.get(), taken.asked, own.similar, &holders, &candidates, &problem)) {
      return database_error("cannot read " + printable_name(db_path) + ": " + problem);
    }
    print_similar(taken.asked, holders, candidates, own.json, stdout);
    found = holders.size();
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

// find --imphash, --rich or --authentihash: the files and members whose identifier is `hex`.
int run_find_identifier(const std::string& db_path, const own_options& own, std::string_view hex) {
  const std::size_t digits = std::string_view(own.identifier) == "authentihash" ? 64 : 32;
  std::string digest;
  if (hex.size() != digits || !parse_digest(hex, &digest)) {
    return usage_error("'" + printable_name(hex) + "' is no " + own.identifier + ": give " +
                       std::to_string(digits) + " hexadecimal digits");
  }
  std::string problem;
  sqlite_handle db = open_index(db_path, index_access::read, &problem);
  if (!db) return database_error(problem);
  std::vector<digest_holder> holders;
  if (!find_identifier(db.get(), own.identifier, hex_of(digest), &holders, &problem)) {
    return database_error("cannot read " + printable_name(db_path) + ": " + problem);
  }
  print_identifier_holders(own.identifier, hex_of(digest), holders, own.json, stdout);
  if (std::fflush(stdout) != 0) return index_database;
  return holders.empty() ? index_errors : index_ok;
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
  if (own.identifier != nullptr) return run_find_identifier(db_path, own, options.inputs.paths[0]);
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

// The command line of a command that reads no file (stats, list, export, remove): --json, and
// names after it (or after "--"). False, with `*problem`, for an option it does not take.
bool parse_plain(int argc, char** argv, int first, bool* json, bool* help,
                 std::vector<std::string>* names, std::string* problem) {
  bool only_names = false;
  for (int i = first; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!only_names && argument == "--") {
      only_names = true;
    } else if (!only_names && argument == "--json") {
      *json = true;
    } else if (!only_names && argument == "--help") {
      *help = true;
    } else if (!only_names && argument.starts_with("-") && argument.size() > 1) {
      *problem = "unknown option '" + printable_name(argument) + "'";
      return false;
    } else {
      names->emplace_back(argument);
    }
  }
  return true;
}

// The most common digests that stats names.
constexpr std::size_t stats_common_digests = 10;

int run_plain(const std::string& db_path, std::string_view name, int argc, char** argv, int first) {
  bool json = false;
  bool help = false;
  std::vector<std::string> names;
  std::string problem;
  if (!parse_plain(argc, argv, first, &json, &help, &names, &problem)) {
    return usage_error(problem);
  }
  if (help) {
    print_usage(stdout);
    return index_ok;
  }
  const bool removing = name == "remove";
  if (removing && names.empty()) return usage_error("remove takes one PATH or more");
  if (name == "list" && names.size() > 1) return usage_error("list takes one PREFIX at most");
  if ((name == "stats" || name == "export") && !names.empty()) {
    return usage_error(std::string(name) + " takes no PATH");
  }
  sqlite_handle db =
      open_index(db_path, removing ? index_access::write : index_access::read, &problem);
  if (!db) return database_error(problem);
  const std::string unreadable = "cannot read " + printable_name(db_path) + ": ";
  if (name == "stats") {
    index_stats stats;
    if (!index_statistics(db.get(), stats_common_digests, &stats, &problem)) {
      return database_error(unreadable + problem);
    }
    print_stats(stats, json, stdout);
    return std::fflush(stdout) != 0 ? index_database : index_ok;
  }
  if (name == "list") {
    std::vector<listed_path> paths;
    if (!list_paths(db.get(), names.empty() ? "" : names[0], &paths, &problem)) {
      return database_error(unreadable + problem);
    }
    print_paths(paths, json, stdout);
    if (std::fflush(stdout) != 0) return index_database;
    return paths.empty() ? index_errors : index_ok;
  }
  if (name == "export") {
    export_counts counts;
    bool written = true;
    const auto write = [&written](std::string_view line) {
      written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
      return written;
    };
    if (!export_records(db.get(), write, &counts, &problem)) {
      return database_error(unreadable + problem);
    }
    if (!written || std::fflush(stdout) != 0) return index_database;
    return counts.files + counts.errors + counts.links + counts.special == 0 ? index_errors
                                                                             : index_ok;
  }
  // remove: each path named, and every path below it, from every table.
  known_paths known;
  index_writer writer;
  if (!load_known_paths(db.get(), &known, &problem)) return database_error(unreadable + problem);
  if (!ready_writer(db.get(), batch_limits{}, &writer)) {
    return database_error("cannot write " + printable_name(db_path) + ": " + writer.problem);
  }
  std::vector<std::string> missing;
  std::uint64_t removed = 0;
  for (const std::string& root : names) {
    bool any = false;
    for (auto& [path, entry] : known) {
      if (entry.seen || !lies_under(path, root)) continue;
      entry.seen = true;
      any = true;
      path_rows rows;
      rows.kind = row_kind::removed;
      rows.path = path;
      if (!write_path_rows(&writer, rows)) {
        return database_error("could not write the index: " + writer.problem);
      }
      ++removed;
    }
    if (!any) missing.push_back(root);
  }
  if (!commit_batch(&writer)) return database_error("could not write the index: " + writer.problem);
  for (const std::string& path : missing) {
    std::fprintf(stderr, "vaskol-index: %s: not in the index\n", printable_name(path).c_str());
  }
  print_removed(removed, missing, json, stdout);
  if (std::fflush(stdout) != 0) return index_database;
  return missing.empty() ? index_ok : index_errors;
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
  if (argc < 3) return usage_error(std::string("give a database and a command: ") + command_names);
  const std::string db_path = argv[1];
  const std::string_view name = argv[2];
  if (db_path.empty()) return usage_error("the database's path is empty");
  if (name == "add") return run_add(db_path, argc, argv, 3);
  if (name == "match") return run_file_query(db_path, command::match, argc, argv, 3);
  if (name == "unique") return run_file_query(db_path, command::unique, argc, argv, 3);
  if (name == "similar") return run_file_query(db_path, command::similar, argc, argv, 3);
  if (name == "find") return run_find(db_path, argc, argv, 3);
  if (name == "stats" || name == "list" || name == "export" || name == "remove") {
    return run_plain(db_path, name, argc, argv, 3);
  }
  if (name == "serve") return run_serve(db_path, argc, argv, 3);
  return usage_error("unknown command '" + printable_name(name) + "': " + command_names);
}
