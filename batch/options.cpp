// SPDX-License-Identifier: GPL-3.0-or-later
// Parsing the batch programs' options.
#include "batch/options.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "identify/identifiers.h"
#include "platform/platform.h"
#include "platform/threads.h"

namespace {

// An unsigned number, the whole text.
bool parse_number(std::string_view text, std::uint64_t* value) {
  // std::from_chars takes no leading space, no plus sign and, for an unsigned type, no minus sign.
  // It stops at the first character that is no digit, so "12x" converts to 12 but leaves stop
  // short of end and is refused. A number too large for 64 bits comes back as an error.
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && stop == end && !text.empty();
}

// A size: bytes, or with K, M, G or T for binary multiples (1K = 1024).
bool parse_size(std::string_view text, std::uint64_t* value) {
  // A lower-case "k" is no suffix here: it stays in the text and parse_number refuses it.
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      case 'T':
        shift = 40;
        break;
      default:
        break;
    }
  }
  // A lone "K" leaves an empty text, which parse_number refuses, so a suffix needs digits before
  // it.
  if (shift != 0) text.remove_suffix(1);
  if (!parse_number(text, value)) return false;
  // Tests before shifting, since bits shifted out would be lost silently. For T the limit is 2^24
  // - 1, so 16777215T passes and 16777216T is refused. By now *value already holds the unshifted
  // number, so a caller must not use it after false.
  if (*value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return false;
  *value <<= shift;
  return true;
}

// Seconds, whole or with a fraction to the millisecond ("0.5").
bool parse_seconds(std::string_view text, std::uint64_t* ms) {
  // Without a point, find gives npos and substr(0, npos) is the whole text.
  const std::size_t point = text.find('.');
  std::uint64_t whole = 0;
  // The whole part is required, so ".5" is refused. The cap of 1000000000 keeps the multiplication
  // by 1000 below far from overflowing.
  if (!parse_number(text.substr(0, point), &whole) || whole > 1000000000) return false;
  std::uint64_t fraction = 0;
  if (point != std::string_view::npos) {
    std::string_view digits = text.substr(point + 1);
    // "5." and "0.1234" are both refused: a point needs one to three digits after it.
    if (digits.empty() || digits.size() > 3 || !parse_number(digits, &fraction)) return false;
    // Scales the digits to thousandths by how many were written, leading zeros included: "5"
    // becomes 500, while "05" becomes 50.
    for (std::size_t i = digits.size(); i < 3; ++i) fraction *= 10;
  }
  *ms = whole * 1000 + fraction;
  return true;
}

}  // namespace

// Lists just the options open to every program. Those marked output_only in long_options are
// absent here, and the defaults named must agree with the ones parse_batch_options sets.
const char* const batch_option_help =
    "  -j, --jobs=N          run N workers (default: the processors this process may use)\n"
    "      --timeout=SECONDS a worker may take this long on one file (default 60; 0: no limit)\n"
    "      --max-memory=SIZE the memory a worker may take for one file beyond the file itself\n"
    "                        (default 1G; K, M, G, T are binary multiples; 0: no limit)\n"
    "      --max-in-flight=SIZE  the most bytes of files the workers hold at once\n"
    "                        (default half of the machine's memory)\n"
    "      --reuse-workers   let a worker serve file after file: faster, for files you\n"
    "                        trust (by default each file has a worker process of its own)\n"
    "      --files-from=F    read the names from F, one a line (- for standard input)\n"
    "      --files0-from=F   read the names from F, each ended by a NUL byte\n"
    "  -L, --follow          follow the symbolic links found in directories\n"
    "      --one-file-system  enter no directory on another file system than the one named\n"
    "      --exclude=GLOB    leave out what a walk finds whose base name GLOB matches\n";

// The 64-bit FNV-1a hash: each byte is mixed in by exclusive or, then multiplied, wrapping modulo
// 2^64. The cast to unsigned char matters: where char is signed, bytes above 0x7f would be
// sign-extended and the same name would hash differently from one platform to another.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash;
}

// The shard depends on nothing but the name's bytes and the count, so separate runs agree on it
// without talking to each other. The count must not be 0; the --shard option refuses that. Any
// change to the hash moves names to other shards.
unsigned shard_of(std::string_view name, unsigned count) {
  return static_cast<unsigned>(name_hash(name) % count);
}

namespace {

// What an option means, apart from how it is spelled: the long and the short table both lead to
// these, and apply_option has a case for each.
enum class option_id {
  help,
  version,
  jobs,
  timeout,
  max_memory,
  max_in_flight,
  reuse_workers,
  files_from,
  files0_from,
  follow,
  one_file_system,
  exclude,
  output,
  format,
  sha256,
  shard,
  resume,
  retry_errors,
  progress,
  no_progress,
  identifiers,
};

struct long_option {
  std::string_view name;  // without its "--"
  option_id id;
  // Decides both errors of parse_batch_options: a missing value where this is true, and an "="
  // where it is false.
  bool takes_value;
  bool output_only;  // only where option_set::output
};

// In the order the candidates of an ambiguous abbreviation are named.
constexpr long_option long_options[] = {
    {"help", option_id::help, false, false},
    {"version", option_id::version, false, false},
    {"jobs", option_id::jobs, true, false},
    {"timeout", option_id::timeout, true, false},
    {"max-memory", option_id::max_memory, true, false},
    {"max-in-flight", option_id::max_in_flight, true, false},
    {"reuse-workers", option_id::reuse_workers, false, false},
    {"files-from", option_id::files_from, true, false},
    {"files0-from", option_id::files0_from, true, false},
    {"follow", option_id::follow, false, false},
    {"one-file-system", option_id::one_file_system, false, false},
    {"exclude", option_id::exclude, true, false},
    {"output", option_id::output, true, true},
    {"format", option_id::format, true, true},
    {"sha256", option_id::sha256, false, true},
    {"identifiers", option_id::identifiers, true, true},
    {"shard", option_id::shard, true, true},
    {"resume", option_id::resume, true, true},
    {"retry-errors", option_id::retry_errors, false, true},
    {"progress", option_id::progress, false, true},
    {"no-progress", option_id::no_progress, false, true},
};

// Has no output_only mark, so a letter listed here is accepted whatever option_set says.
struct short_option {
  char letter;
  option_id id;
  bool takes_value;
};

constexpr short_option short_options[] = {
    {'h', option_id::help, false},
    {'V', option_id::version, false},
    {'j', option_id::jobs, true},
    {'L', option_id::follow, false},
};

// The long option that `name` (without "--") spells in full, or else the one option it is the
// start of: null, with `*problem`, for none or for several.
const long_option* find_long_option(std::string_view name, const option_set& set,
                                    std::string* problem) {
  // Collects each option that begins with the name. A full match returns from the loop at once, so
  // an option whose name also starts a longer one would not become ambiguous.
  std::vector<const long_option*> candidates;
  for (const long_option& option : long_options) {
    // Skipped options do not count as candidates either: "--fo" means --follow where set.output is
    // false, but is ambiguous with --format where it is true.
    if (option.output_only && !set.output) continue;
    if (option.name == name) return &option;
    if (option.name.starts_with(name)) candidates.push_back(&option);
  }
  // An empty name, as from "--=x", is the start of every option. It is kept out of both branches,
  // so it is reported as unknown instead of ambiguous with the whole table.
  if (candidates.size() == 1 && !name.empty()) return candidates[0];
  if (candidates.size() > 1 && !name.empty()) {
    *problem = "option --" + std::string(name) + " is ambiguous: it may be";
    // Joins the names as a sentence: with set.output, "--re" gives " --reuse-workers, --resume or
    // --retry-errors".
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      *problem += (i == 0 ? " --" : i + 1 == candidates.size() ? " or --" : ", --");
      *problem += candidates[i]->name;
    }
    return nullptr;
  }
  *problem = "unknown option --" + std::string(name);
  return nullptr;
}

// Sets what option `id` says, with its value where it takes one; false, with `*problem`, for a
// value it does not take. `shown` is the option as the user wrote it.
bool apply_option(option_id id, std::string_view shown, std::string_view value,
                  batch_options* options, bool* lists, std::string* problem) {
  // Returns false in every case, so that a case can set the message and fail in one statement.
  const auto bad_value = [&](const char* what) {
    *problem =
        "option " + std::string(shown) + " takes " + what + ", not '" + std::string(value) + "'";
    return false;
  };
  std::uint64_t number = 0;
  switch (id) {
    case option_id::help:
      options->help = true;
      return true;
    case option_id::version:
      options->version = true;
      return true;
    case option_id::jobs:
      if (!parse_number(value, &number) || number == 0 || number > 4096) {
        return bad_value("a number of workers from 1 to 4096");
      }
      options->broker.jobs = static_cast<unsigned>(number);
      return true;
    case option_id::timeout:
      // Parsed straight into the options, as the sizes below are. A refused value may leave the
      // field changed, which is why parsing ends at the first false. Zero is accepted here and for
      // --max-memory, where it means no limit.
      if (!parse_seconds(value, &options->broker.timeout_ms)) return bad_value("seconds");
      return true;
    case option_id::max_memory:
      if (!parse_size(value, &options->broker.max_memory)) return bad_value("a size");
      return true;
    case option_id::max_in_flight:
      // Unlike --max-memory, this refuses 0.
      if (!parse_size(value, &options->broker.most_in_flight) ||
          options->broker.most_in_flight == 0) {
        return bad_value("a size");
      }
      return true;
    case option_id::reuse_workers:
      options->broker.reuse_workers = true;
      return true;
    case option_id::files_from:
    case option_id::files0_from:
      // The flag belongs to parse_batch_options and is shared by both options, so a second list is
      // refused whichever of the two it comes from.
      if (*lists) {
        *problem = "only one of --files-from and --files0-from may be given, once";
        return false;
      }
      *lists = true;
      options->inputs.list = std::string(value);
      options->inputs.list_separated_by_nul = id == option_id::files0_from;
      return true;
    case option_id::follow:
      options->inputs.follow_links = true;
      return true;
    case option_id::one_file_system:
      options->inputs.one_file_system = true;
      return true;
    case option_id::exclude:
      // A walk matches base names, which never hold a "/": such a glob would leave out nothing.
      if (value.empty() || value.find('/') != std::string_view::npos) {
        return bad_value("a glob of base names, without a /");
      }
      // Globs add up over repeated options, where a repeated --output or --jobs replaces the
      // earlier value.
      options->inputs.excludes.emplace_back(value);
      return true;
    case option_id::output:
      options->output = std::string(value);
      return true;
    case option_id::format:
      if (value == "json") {
        options->format = output_format::json;
      } else if (value == "text") {
        options->format = output_format::text;
      } else {
        return bad_value("json or text");
      }
      return true;
    case option_id::sha256:
      options->sha256 = true;
      return true;
    case option_id::identifiers:
      if (!parse_identifier_kinds(value, &options->broker.worker.identifiers)) {
        return bad_value("a list of imphash, rich, authentihash, entropy, ssdeep and tlsh, or all");
      }
      return true;
    case option_id::shard: {
      const std::size_t slash = value.find('/');
      std::uint64_t index = 0;
      std::uint64_t count = 0;
      // The index counts from 0: "3/4" is the last of four shards and "4/4" is refused. Everything
      // after the first slash must be one number, so "1/2/3" fails too. The upper bound on the
      // count makes the casts below lossless.
      if (slash == std::string_view::npos || !parse_number(value.substr(0, slash), &index) ||
          !parse_number(value.substr(slash + 1), &count) || count == 0 || count > 1000000 ||
          index >= count) {
        return bad_value("I/N, with I from 0 to N - 1");
      }
      options->shard_index = static_cast<unsigned>(index);
      options->shard_count = static_cast<unsigned>(count);
      return true;
    }
    case option_id::resume:
      options->resume = std::string(value);
      return true;
    case option_id::retry_errors:
      options->retry_errors = true;
      return true;
    case option_id::progress:
      options->progress = 1;
      return true;
    case option_id::no_progress:
      options->progress = 0;
      return true;
  }
  // Each id has returned above; this serves the compiler, for which an enum may hold other values.
  return true;
}

}  // namespace

bool parse_batch_options(int argc, char** argv, int first, const option_set& set,
                         batch_options* options, std::string* problem) {
  // Defaults go in before the loop so that any option given overrides them.
  options->broker.jobs = usable_processors();
  options->broker.timeout_ms = 60000;
  options->broker.max_memory = std::uint64_t{1} << 30;
  options->broker.most_in_flight = physical_memory() / 2;
  // Where half the memory comes out as 0, 4 GiB is used, so the limit is never left at the 0 that
  // --max-in-flight itself refuses.
  if (options->broker.most_in_flight == 0) options->broker.most_in_flight = std::uint64_t{4} << 30;
  options->inputs.named_streams = set.output;
  bool lists = false;
  bool only_paths = false;
  for (int i = first; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // A lone "-" and an empty argument are paths, not options. The size is tested before the first
    // character is read.
    if (only_paths || argument.size() < 2 || argument[0] != '-') {
      options->inputs.paths.emplace_back(argument);
      continue;
    }
    // Just the first "--" is dropped: after it even another "--" is a path.
    if (argument == "--") {
      only_paths = true;
      continue;
    }
    // The value of an option that takes one: after its "=" or its letter, else the next
    // argument.
    const auto take_value = [&](std::string_view shown, std::string_view* value) {
      if (i + 1 >= argc) {
        *problem = "option " + std::string(shown) + " needs a value";
        return false;
      }
      *value = argv[++i];
      return true;
    };
    if (argument.starts_with("--")) {
      std::string_view name = argument.substr(2);
      std::string_view value;
      // Splits at the first "=", so the value may hold more of them: "--exclude=a=b" gives the
      // glob "a=b".
      const std::size_t equals = name.find('=');
      const bool has_value = equals != std::string_view::npos;
      if (has_value) {
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
      const long_option* option = find_long_option(name, set, problem);
      if (option == nullptr) return false;
      // Messages name the option in full even when it was abbreviated: "--time=x" is reported as
      // --timeout.
      const std::string shown = "--" + std::string(option->name);
      if (!option->takes_value && has_value) {
        *problem = "option " + shown + " takes no value";
        return false;
      }
      // Asks has_value and not whether the value is empty: "--output=" gives an empty value and
      // leaves the next argument alone.
      if (option->takes_value && !has_value && !take_value(shown, &value)) return false;
      if (!apply_option(option->id, shown, value, options, &lists, problem)) return false;
      continue;
    }
    // Short options, bundled or not: -L -j4 -Lj 4.
    for (std::size_t at = 1; at < argument.size(); ++at) {
      const char letter = argument[at];
      const short_option* option = nullptr;
      for (const short_option& known : short_options) {
        if (known.letter == letter) option = &known;
      }
      if (option == nullptr) {
        *problem = "unknown option -" + std::string(argument.substr(at, 1));
        return false;
      }
      const std::string shown = std::string("-") + letter;
      std::string_view value;
      if (option->takes_value) {
        // The rest of the argument is the value as it stands, so "-j4" gives "4", while "-j=4"
        // gives "=4", which is refused as a number.
        if (at + 1 < argument.size()) {
          value = argument.substr(at + 1);
        } else if (!take_value(shown, &value)) {
          return false;
        }
        // Ends the loop over letters, since what followed this one was its value and not more
        // options.
        at = argument.size();
      }
      if (!apply_option(option->id, shown, value, options, &lists, problem)) return false;
    }
  }
  // The checks between options wait until all arguments are read, so the order in which they were
  // given does not matter.
  if (!options->resume.empty() && !options->output.empty()) {
    *problem = "--resume writes to the output it completes: give no --output with it";
    return false;
  }
  if (options->broker.worker.identifiers != 0 && options->format != output_format::json) {
    *problem = "--identifiers adds to the JSON records: the text format is vaskol's report";
    return false;
  }
  if (!options->resume.empty() && options->format != output_format::json) {
    *problem = "--resume completes JSON Lines only";
    return false;
  }
  if (options->retry_errors && options->resume.empty()) {
    *problem = "--retry-errors retries the errors of the output that --resume completes";
    return false;
  }
  // The list and the inputs would both read the one standard input. This is checked just where
  // named_streams is set, which follows set.output.
  if (options->inputs.list == "-" && options->inputs.named_streams &&
      std::find(options->inputs.paths.begin(), options->inputs.paths.end(), "-") !=
          options->inputs.paths.end()) {
    *problem = "standard input cannot be both the list of names and an input";
    return false;
  }
  // Asking for help or the version needs no input, though the checks above still apply to the rest
  // of the command line.
  if (options->inputs.paths.empty() && !lists && !options->help && !options->version) {
    *problem = "no input: give files or directories, or --files-from or --files0-from";
    return false;
  }
  return true;
}

std::vector<fingerprint_field> fingerprint_fields(const batch_options& options,
                                                  std::string_view version) {
  // Worker count, bytes in flight, worker reuse, output, resume, retrying and progress are left
  // out, so runs that differ in these alone get equal fields. An option added to the program needs
  // a decision on which side it belongs.
  std::vector<fingerprint_field> fields;
  const auto add = [&fields](std::string name, std::string value) {
    fields.push_back({std::move(name), std::move(value)});
  };
  add("version", std::string(version));
  const input_options& inputs = options.inputs;
  // Records the list's name, not the names read from it.
  if (!inputs.list.empty()) {
    add(inputs.list_separated_by_nul ? "files0-from" : "files-from", inputs.list);
  }
  // One field for each path, in the order given, so the same paths in another order give another
  // fingerprint.
  for (const std::string& path : inputs.paths) add("path", path);
  add("follow", inputs.follow_links ? "yes" : "no");
  add("one-file-system", inputs.one_file_system ? "yes" : "no");
  for (const std::string& glob : inputs.excludes) add("exclude", glob);
  add("format", options.format == output_format::json ? "json" : "text");
  add("sha256", options.sha256 ? "yes" : "no");
  add("identifiers", std::to_string(options.broker.worker.identifiers));
  add("shard", std::to_string(options.shard_index) + "/" + std::to_string(options.shard_count));
  // Limits are recorded as parsed, not as typed: --timeout=1 and --timeout=1.0 both give 1000, and
  // --max-memory=1G equals 1024M.
  add("timeout-ms", std::to_string(options.broker.timeout_ms));
  add("max-memory", std::to_string(options.broker.max_memory));
  return fields;
}
