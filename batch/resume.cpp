// SPDX-License-Identifier: GPL-3.0-or-later
// Reading an earlier output: each record's type and path, from the fields that every record
// begins with in the order the writer gives them.
#include "batch/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "batch/options.h"

namespace {

// Takes `literal` from the front of `*text`.
bool take(std::string_view* text, std::string_view literal) {
  if (!text->starts_with(literal)) return false;
  text->remove_prefix(literal.size());
  return true;
}

// -1 marks a character that is no hexadecimal digit, since 0 is a digit's own value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly four digits and moves `*text` past them only when all four are good; on failure
// `*value` may hold a part of the number. "00e9" gives 0xe9.
bool take_hex4(std::string_view* text, unsigned* value) {
  if (text->size() < 4) return false;
  *value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value((*text)[i]);
    if (digit < 0) return false;
    *value = *value * 16 + static_cast<unsigned>(digit);
  }
  text->remove_prefix(4);
  return true;
}

// Writes one code point in one to four bytes, the lead byte telling how many. U+20AC takes the
// three-byte branch: 0xe0 | 2, 0x80 | 0x02 and 0x80 | 0x2c give e2 82 ac. Surrogates are not
// checked here: take_string has already joined or refused them.
void append_utf8(std::string* out, unsigned code) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xc0 | code >> 6);
    *out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xe0 | code >> 12);
    *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
    *out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | code >> 18);
    *out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
    *out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
    *out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// A JSON string, from its opening quote, into its UTF-8 bytes.
bool take_string(std::string_view* text, std::string* value) {
  if (!take(text, "\"")) return false;
  // Cleared first, so that a caller may use one string for several calls, as take_json_value does
  // for an object's keys.
  value->clear();
  while (!text->empty()) {
    const char c = text->front();
    text->remove_prefix(1);
    if (c == '"') return true;
    if (c != '\\') {
      *value += c;
      continue;
    }
    // A backslash as the last byte escapes nothing: the string was cut.
    if (text->empty()) return false;
    const char escaped = text->front();
    text->remove_prefix(1);
    switch (escaped) {
      case '"':
        *value += '"';
        break;
      case '\\':
        *value += '\\';
        break;
      case '/':
        *value += '/';
        break;
      case 'b':
        *value += '\b';
        break;
      case 'f':
        *value += '\f';
        break;
      case 'n':
        *value += '\n';
        break;
      case 'r':
        *value += '\r';
        break;
      case 't':
        *value += '\t';
        break;
      case 'u': {
        unsigned code;
        if (!take_hex4(text, &code)) return false;
        if (code >= 0xd800 && code < 0xdc00) {
          unsigned low;
          if (!take(text, "\\u") || !take_hex4(text, &low) || low < 0xdc00 || low >= 0xe000) {
            return false;
          }
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        } else if (code >= 0xdc00 && code < 0xe000) {
          // A low half with no high half before it stands for no character.
          return false;
        }
        append_utf8(value, code);
        break;
      }
      default:
        return false;
    }
  }
  // The text ended before the closing quote.
  return false;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// RFC 4648's base64, with its padding.
bool decode_base64(std::string_view text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' may stand only in the last two places of the last group. Its value counts as 0 bits,
      // and `padding` tells below how many bytes to leave out.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        values[j] = 0;
        ++padding;
        continue;
      }
      // Once a '=' was seen only another may follow, so "AB=C" is refused.
      if (padding != 0 || (values[j] = base64_value(c)) < 0) return false;
    }
    // Four 6-bit values make 24 bits, or three bytes. "TWE=" has the values 19, 22, 4 and a
    // padding 0: the group is 0x4d6100, and with one '=' only its first two bytes, "Ma", are
    // written.
    const unsigned group =
        static_cast<unsigned>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    *bytes += static_cast<char>(group >> 16);
    if (padding < 2) *bytes += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) *bytes += static_cast<char>(group & 0xff);
  }
  return true;
}

// Skips a run of digits without working out its value, so a number of any length passes; false if
// there is none.
bool take_digits(std::string_view* text) {
  std::size_t digits = 0;
  while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') ++digits;
  text->remove_prefix(digits);
  return digits != 0;
}

// An unsigned 64-bit number in decimal.
bool take_number(std::string_view* text, std::uint64_t* value) {
  // from_chars takes no sign or leading space for an unsigned type, and reports a number over 64
  // bits as an error, so neither gets through as a wrapped value. `*text` moves only on success.
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), *value);
  if (error != std::errc() || end == text->data()) return false;
  text->remove_prefix(static_cast<std::size_t>(end - text->data()));
  return true;
}

// Compares seq alone. The sort in read_earlier_output and the search in has_record must share this
// order, or the search would miss records.
bool seq_before(const recorded_input& a, const recorded_input& b) { return a.seq < b.seq; }

void skip_space(std::string_view* text) {
  while (!text->empty() && (text->front() == ' ' || text->front() == '\t' ||
                            text->front() == '\n' || text->front() == '\r')) {
    text->remove_prefix(1);
  }
}

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool take_json_number(std::string_view* text) {
  // The sign is optional, so the result does not matter.
  take(text, "-");
  // A leading 0 is the whole integer part. Of "012" this leaves "12", which the caller then
  // refuses, as it is neither a separator nor the end.
  if (take(text, "0")) {
  } else if (text->empty() || text->front() < '1' || text->front() > '9' || !take_digits(text)) {
    return false;
  }
  if (take(text, ".") && !take_digits(text)) return false;
  if (take(text, "e") || take(text, "E")) {
    if (!take(text, "+")) take(text, "-");
    if (!take_digits(text)) return false;
  }
  return true;
}

// Checks the form of one value and moves past it, keeping nothing of it. Arrays and objects call
// this again for what they hold, one level deeper.
bool take_json_value(std::string_view* text, int depth) {
  // Bounds the recursion, and so the stack, whatever the line holds: the outermost value is at
  // depth 0, and one at depth 65 is refused.
  if (depth > 64) return false;
  skip_space(text);
  if (text->empty()) return false;
  std::string ignored;
  switch (text->front()) {
    case '"':
      return take_string(text, &ignored);
    case '{':
    case '[': {
      const bool object = text->front() == '{';
      const char close = object ? '}' : ']';
      text->remove_prefix(1);
      skip_space(text);
      // The empty array or object is settled before the loop, so that inside it a value must
      // follow each comma: "[1,]" fails at its bracket.
      if (take(text, std::string_view(&close, 1))) return true;
      for (;;) {
        if (object) {
          skip_space(text);
          if (!take_string(text, &ignored)) return false;
          skip_space(text);
          if (!take(text, ":")) return false;
        }
        if (!take_json_value(text, depth + 1)) return false;
        skip_space(text);
        if (take(text, ",")) continue;
        return take(text, std::string_view(&close, 1));
      }
    }
    default:
      return take(text, "true") || take(text, "false") || take(text, "null") ||
             take_json_number(text);
  }
}

// Counts a record of `type` in `counts`.
bool count_record(const std::string& type, run_counts* counts) {
  if (type == "file") {
    ++counts->files;
  } else if (type == "error") {
    ++counts->errors;
  } else if (type == "link") {
    ++counts->links;
  } else if (type == "special") {
    ++counts->special;
  } else {
    // A begin or summary record counts as no input's record either: the reader handles those two
    // before it gets here.
    return false;
  }
  ++counts->records;
  return true;
}

}  // namespace

// Finds the first record of `seq` by binary search, then tries each one with that seq, as several
// may share it. `recorded` must be sorted by seq, as read_earlier_output leaves it. Paths are
// compared by their 64-bit hashes, the only form in which they are kept.
bool has_record(const earlier_output& earlier, std::uint64_t seq, std::string_view path) {
  // The hash of 0 plays no part in the search, which looks at seq alone.
  const recorded_input wanted{seq, 0};
  auto at = std::lower_bound(earlier.recorded.begin(), earlier.recorded.end(), wanted, seq_before);
  const std::uint64_t hash = name_hash(path);
  for (; at != earlier.recorded.end() && at->seq == seq; ++at) {
    if (at->path_hash == hash) return true;
  }
  return false;
}

// `text` is a copy of the caller's view, so consuming it here changes nothing outside. Space
// around the value is allowed, a second value is not.
bool is_json_value(std::string_view text) {
  if (!take_json_value(&text, 0)) return false;
  skip_space(&text);
  return text.empty();
}

// Compares the kinds' names as they stand in the records, so a change to one of these names must
// be made here too.
bool may_pass(std::string_view error_kind_name) {
  return error_kind_name == "timeout" || error_kind_name == "memory" ||
         error_kind_name == "crashed";
}

// Matches the fields literally, in the order type, schema, seq, path and without spaces, so a
// change in how the writer begins its records must be followed here. On false the outputs may be
// partly filled.
bool record_path(std::string_view line, std::string* type, std::uint64_t* seq, std::string* path,
                 std::string_view* rest) {
  if (!take(&line, "{\"type\":") || !take_string(&line, type) || !take(&line, ",\"schema\":") ||
      !take_digits(&line) || !take(&line, ",\"seq\":") || !take_number(&line, seq) ||
      !take(&line, ",\"path\":{")) {
    return false;
  }
  std::string value;
  // The path is either "text", a JSON string, or "bytes", in base64. The key found decides: a bad
  // "text" is not tried as "bytes".
  const bool taken = take(&line, "\"text\":")
                         ? take_string(&line, path) && take(&line, "}")
                         : take(&line, "\"bytes\":") && take_string(&line, &value) &&
                               take(&line, "}") && decode_base64(value, path);
  // What follows the path's closing brace, for an error record its `,"error":` field, which
  // read_earlier_output goes on to read.
  if (taken && rest != nullptr) *rest = line;
  return taken;
}

// Loads the whole output, checks its begin record, then goes through it line by line. Counts and
// lists are added to and not reset, so `*earlier` must come in fresh; on false it may be partly
// filled.
bool read_earlier_output(int descriptor, const resume_check& check, earlier_output* earlier,
                         std::string* problem) {
  std::string contents;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *problem = std::string("cannot read it: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  // The begin record: the same command's, byte for byte, or the start of it (the run was cut
  // before it wrote it whole), or nothing at all.
  const std::size_t first_end = contents.find('\n');
  // An empty file passes here as well, being the start of any text. `has_begin` is not set on this
  // path, which sets it apart from an output whose begin record is whole.
  if (first_end == std::string::npos && std::string_view(check.begin).starts_with(contents)) {
    earlier->counts.resumed = 0;
    return true;
  }
  const std::string_view first(contents.data(), std::min(first_end, contents.size()));
  if (!first.starts_with("{\"type\":\"begin\",") || first_end == std::string::npos) {
    *problem =
        "it is no output that --resume can complete: its first line is no begin record "
        "(an earlier version's output has none)";
    return false;
  }
  // The begin record must match to its end: the added 1 is the newline, which `check.begin`
  // therefore includes.
  if (first_end + 1 != check.begin.size() || !contents.starts_with(check.begin)) {
    // Picks a string field out of the first line for the message alone, its escapes left as they
    // are; "?" if the field is not there.
    const auto field = [first](std::string_view name) {
      std::string key = "\"";
      key.append(name).append("\":\"");
      const std::size_t at = first.find(key);
      if (at == std::string_view::npos) return std::string("?");
      const std::size_t from = at + key.size();
      return std::string(first.substr(from, first.find('"', from) - from));
    };
    *problem =
        "it was made by another command, with other inputs or options or by another "
        "version (vaskol-batch " +
        field("version") + ", fingerprint " + field("fingerprint") +
        "), which --resume cannot complete: run that command again";
    return false;
  }
  earlier->has_begin = true;
  std::size_t start = first_end + 1;
  // `whole` is the offset just past the last line to keep. It moves on only after an accepted
  // record, so a cut line or a summary stays beyond it.
  earlier->whole = start;
  std::uint64_t line_number = 1;
  bool summary = false;
  for (;;) {
    const std::size_t end = contents.find('\n', start);
    // Tested before the search's result is used, so that even an unfinished line after the summary
    // is refused.
    if (summary && start < contents.size()) {
      *problem = "line " + std::to_string(line_number + 1) +
                 " follows the summary, which only the last line is";
      return false;
    }
    if (end == std::string::npos) break;  // a last line cut short, or nothing more
    ++line_number;
    const std::string_view line(contents.data() + start, end - start);
    std::string type;
    std::uint64_t seq = 0;
    std::string path;
    std::string_view rest;
    if (line.starts_with("{\"type\":\"summary\",") && is_json_value(line)) {
      summary = true;  // the end of a whole output, which the run writes again
      // Only `start` moves on: `whole` stays before the summary, which is thus cut off later.
      start = end + 1;
      continue;
    }
    // record_path reads only a record's beginning, so is_json_value checks the line to its end.
    // count_record comes last, to count only lines that passed both.
    if (!record_path(line, &type, &seq, &path, &rest) || !is_json_value(line) ||
        !count_record(type, &earlier->counts)) {
      *problem = "line " + std::to_string(line_number) + " is no record of vaskol-batch";
      return false;
    }
    std::string kind;
    if (check.retry_errors && type == "error" && take(&rest, ",\"error\":") &&
        take_string(&rest, &kind) && may_pass(kind)) {
      // Takes back what count_record has just added, so that the counts cover the kept records
      // alone.
      --earlier->counts.errors;
      --earlier->counts.records;
      // The range takes in the newline. Ranges are added in file order and never overlap, which
      // rewrite_without relies on. The record stays out of `recorded`, so has_record does not find
      // it there.
      earlier->dropped.emplace_back(start, end + 1);
    } else {
      earlier->recorded.push_back({seq, name_hash(path)});
    }
    start = end + 1;
    earlier->whole = start;
  }
  // A run writes its records in order of seq, and a resumed one after the earlier records, so
  // this is sorted but where an output was completed out of order.
  if (!std::is_sorted(earlier->recorded.begin(), earlier->recorded.end(), seq_before)) {
    // Stable, so that records of the same seq stay in the order of the file.
    std::stable_sort(earlier->recorded.begin(), earlier->recorded.end(), seq_before);
  }
  earlier->counts.resumed = earlier->counts.records;
  return true;
}

namespace {

// Copies `length` bytes from `from` at `offset` to the end of `to`.
bool copy_range(int from, std::uint64_t offset, std::uint64_t length, int to) {
  char buffer[1 << 16];
  while (length > 0) {
    // pread takes its own offset, so the descriptor's position neither matters nor moves.
    const ssize_t got = pread(from, buffer, std::min<std::uint64_t>(length, sizeof buffer),
                              static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the file shrank since it was read
      return false;
    }
    // write may take fewer bytes than it was given, so the rest is offered again until the block
    // is out.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return true;
}

// The file's kept lines, in a new file beside it renamed over it: the new file's descriptor,
// or -1 with errno, when the old file is as it was.
int rewrite_without(const std::string& path, int descriptor, const earlier_output& earlier) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return -1;
  // Beside the old file, and so on the same file system, which rename needs in order to replace it
  // in one step.
  std::string temporary = path + ".retry-XXXXXX";
  const int rewritten = mkostemp(temporary.data(), O_CLOEXEC);
  if (rewritten < 0) return -1;
  std::uint64_t from = 0;
  // mkostemp makes the file for its owner alone, so the old file's permissions are carried over.
  bool copied = fchmod(rewritten, status.st_mode & 07777) == 0;
  // Copies the gaps between the dropped ranges. With ranges 20-40 and 60-70 and `whole` 100, the
  // loop copies 0-20 and 40-60, and the copy after it 70-100.
  for (const auto& [start, end] : earlier.dropped) {
    copied = copied && copy_range(descriptor, from, start - from, rewritten);
    from = end;
  }
  // The rename comes last and only if every copy succeeded; until then the old file keeps its name
  // and contents.
  copied = copied && copy_range(descriptor, from, earlier.whole - from, rewritten) &&
           rename(temporary.c_str(), path.c_str()) == 0;
  if (!copied) {
    // unlink and close may change errno, which the caller reports.
    const int error = errno;
    unlink(temporary.c_str());
    close(rewritten);
    errno = error;
    return -1;
  }
  return rewritten;
}

}  // namespace

// Takes over `descriptor`: it is closed on failure or when a new file replaces it, and otherwise
// belongs to the stream returned. `earlier` must describe this same file unchanged, since its
// offsets decide what is cut or copied.
std::FILE* continue_earlier_output(const std::string& path, int descriptor,
                                   const earlier_output& earlier, std::string* problem) {
  if (!earlier.dropped.empty()) {
    const int rewritten = rewrite_without(path, descriptor, earlier);
    // Kept before close, which may overwrite it.
    const int error = errno;
    close(descriptor);
    if (rewritten < 0) {
      *problem = "cannot rewrite " + path + ": " + std::strerror(error);
      return nullptr;
    }
    // The new file ends at the last kept line and its position is there already, so it needs no
    // cutting or seeking.
    descriptor = rewritten;
  } else if (ftruncate(descriptor, static_cast<off_t>(earlier.whole)) != 0 ||
             lseek(descriptor, 0, SEEK_END) < 0) {
    // A cut last line, or the summary of a whole output, goes: the run writes its own.
    *problem = "cannot cut " + path + ": " + std::strerror(errno);
    close(descriptor);
    return nullptr;
  }
  // From here the stream owns the descriptor and fclose closes it; only if fdopen fails must it be
  // closed by hand.
  std::FILE* out = fdopen(descriptor, "a");
  if (out == nullptr) {
    *problem = "cannot write " + path + ": " + std::strerror(errno);
    close(descriptor);
  }
  return out;
}
