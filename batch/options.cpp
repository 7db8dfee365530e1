// SPDX-License-Identifier: GPL-3.0-or-later
// Parsing the batch programs' options.
#include "batch/options.h"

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
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && stop == end && !text.empty();
}

// A size: bytes, or with K, M, G or T for binary multiples (1K = 1024).
bool parse_size(std::string_view text, std::uint64_t* value) {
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
  if (shift != 0) text.remove_suffix(1);
  if (!parse_number(text, value)) return false;
  if (*value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return false;
  *value <<= shift;
  return true;
}

// Seconds, whole or with a fraction to the millisecond ("0.5").
bool parse_seconds(std::string_view text, std::uint64_t* ms) {
  const std::size_t point = text.find('.');
  std::uint64_t whole = 0;
  if (!parse_number(text.substr(0, point), &whole) || whole > 1000000000) return false;
  std::uint64_t fraction = 0;
  if (point != std::string_view::npos) {
    std::string_view digits = text.substr(point + 1);
    if (digits.empty() || digits.size() > 3 || !parse_number(digits, &fraction)) return false;
    for (std::size_t i = digits.size(); i < 3; ++i) fraction *= 10;
  }
  *ms = whole * 1000 + fraction;
  return true;
}

}  // namespace

const char* const batch_option_help =
    "  -j, --jobs=N          run N workers (default: the processors this process may use)\n"
    "      --timeout=SECONDS a worker may take this long on one file (default 60; 0: no limit)\n"
    "      --max-memory=SIZE the memory a worker may take for one file beyond the file itself\n"
    "                        (default 1G; K, M, G, T are binary multiples; 0: no limit)\n"
    "      --max-in-flight=SIZE  the most bytes of files the workers hold at once\n"
    "                        (default half of the machine's memory)\n"
    "      --files-from=F    read the names from F, one a line (- for standard input)\n"
    "      --files0-from=F   read the names from F, each ended by a NUL byte\n";

std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash;
}

unsigned shard_of(std::string_view name, unsigned count) {
  return static_cast<unsigned>(name_hash(name) % count);
}

bool parse_batch_options(int argc, char** argv, int first, const option_set& set,
                         batch_options* options, std::string* problem) {
  options->broker.jobs = usable_processors();
  options->broker.timeout_ms = 60000;
  options->broker.max_memory = std::uint64_t{1} << 30;
  options->broker.most_in_flight = physical_memory() / 2;
  if (options->broker.most_in_flight == 0) options->broker.most_in_flight = std::uint64_t{4} << 30;
  bool lists = false;
  bool only_paths = false;
  for (int i = first; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (only_paths || argument.empty() || argument[0] != '-' || argument == "-") {
      options->inputs.paths.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      only_paths = true;
      continue;
    }
    // --name=value, --name value, -j N and -jN.
    std::string_view name = argument;
    std::string_view value;
    bool has_value = false;
    if (argument.starts_with("--")) {
      const std::size_t equals = argument.find('=');
      if (equals != std::string_view::npos) {
        name = argument.substr(0, equals);
        value = argument.substr(equals + 1);
        has_value = true;
      }
    } else if (argument.starts_with("-j") && argument.size() > 2) {
      name = "-j";
      value = argument.substr(2);
      has_value = true;
    }
    const auto take_value = [&]() {
      if (has_value) return true;
      if (i + 1 >= argc) {
        *problem = "option " + std::string(name) + " needs a value";
        return false;
      }
      value = argv[++i];
      has_value = true;
      return true;
    };
    const auto bad_value = [&](const char* what) {
      *problem =
          "option " + std::string(name) + " takes " + what + ", not '" + std::string(value) + "'";
      return false;
    };
    std::uint64_t number = 0;
    if (name == "--help" && !has_value) {
      options->help = true;
    } else if (name == "--version" && !has_value) {
      options->version = true;
    } else if (name == "-j" || name == "--jobs") {
      if (!take_value()) return false;
      if (!parse_number(value, &number) || number == 0 || number > 4096) {
        return bad_value("a number of workers from 1 to 4096");
      }
      options->broker.jobs = static_cast<unsigned>(number);
    } else if (name == "--timeout") {
      if (!take_value()) return false;
      if (!parse_seconds(value, &options->broker.timeout_ms)) return bad_value("seconds");
    } else if (name == "--max-memory") {
      if (!take_value()) return false;
      if (!parse_size(value, &options->broker.max_memory)) return bad_value("a size");
    } else if (name == "--max-in-flight") {
      if (!take_value()) return false;
      if (!parse_size(value, &options->broker.most_in_flight) ||
          options->broker.most_in_flight == 0) {
        return bad_value("a size");
      }
    } else if (name == "--files-from" || name == "--files0-from") {
      if (!take_value()) return false;
      if (lists) {
        *problem = "only one of --files-from and --files0-from may be given, once";
        return false;
      }
      lists = true;
      options->inputs.list = std::string(value);
      options->inputs.list_separated_by_nul = name == "--files0-from";
    } else if (set.output && name == "--output") {
      if (!take_value()) return false;
      options->output = std::string(value);
    } else if (set.output && name == "--format") {
      if (!take_value()) return false;
      if (value == "json") {
        options->format = output_format::json;
      } else if (value == "text") {
        options->format = output_format::text;
      } else {
        return bad_value("json or text");
      }
    } else if (set.output && name == "--sha256" && !has_value) {
      options->sha256 = true;
    } else if (set.output && name == "--identifiers") {
      if (!take_value()) return false;
      if (!parse_identifier_kinds(value, &options->broker.worker.identifiers)) {
        return bad_value("a list of imphash, rich, authentihash, entropy, ssdeep and tlsh, or all");
      }
    } else if (set.output && name == "--shard") {
      if (!take_value()) return false;
      const std::size_t slash = value.find('/');
      std::uint64_t index = 0;
      std::uint64_t count = 0;
      if (slash == std::string_view::npos || !parse_number(value.substr(0, slash), &index) ||
          !parse_number(value.substr(slash + 1), &count) || count == 0 || count > 1000000 ||
          index >= count) {
        return bad_value("I/N, with I from 0 to N - 1");
      }
      options->shard_index = static_cast<unsigned>(index);
      options->shard_count = static_cast<unsigned>(count);
    } else if (set.output && name == "--resume") {
      if (!take_value()) return false;
      options->resume = std::string(value);
    } else {
      *problem = "unknown option " + std::string(argument);
      return false;
    }
  }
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
  if (options->inputs.paths.empty() && !lists && !options->help && !options->version) {
    *problem = "no input: give files or directories, or --files-from or --files0-from";
    return false;
  }
  return true;
}
