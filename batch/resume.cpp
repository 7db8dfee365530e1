// SPDX-License-Identifier: GPL-3.0-or-later
// Reading an earlier output: each record's type and path, from the fields that every record
// begins with in the order the writer gives them.
#include "batch/resume.h"

#include "batch/options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

// Takes `literal` from the front of `*text`.
bool take(std::string_view* text, std::string_view literal) {
  // A mismatch leaves the text as it was, so a caller can try another literal at the same place,
  // as record_path does with "text" and "bytes".
  if (!text->starts_with(literal)) return false;
  text->remove_prefix(literal.size());
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits are consumed only once all four have proved valid. "00e9" gives 14 * 16 + 9 = 233.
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

// Picks the shortest form for the code point: 0xe9 becomes the bytes c3 a9. It checks no range
// itself; take_string has already ruled out lone surrogates, and a pair cannot exceed 0x10ffff.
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
  value->clear();
  while (!text->empty()) {
    const char c = text->front();
    text->remove_prefix(1);
    if (c == '"') return true;
    // Multi-byte UTF-8 passes through a byte at a time, since none of its bytes can equal a quote
    // or a backslash.
    if (c != '\\') {
      *value += c;
      continue;
    }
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
        // A code point above 0xffff is escaped as a high and a low surrogate, so a high one must
        // be followed directly by a low one. For d83d de00: 0x10000 + (0x3d << 10) + 0x200 =
        // 0x1f600.
        if (code >= 0xd800 && code < 0xdc00) {
          unsigned low;
          if (!take(text, "\\u") || !take_hex4(text, &low) || low < 0xdc00 || low >= 0xe000) {
            return false;
          }
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        } else if (code >= 0xdc00 && code < 0xe000) {
          return false;
        }
        append_utf8(value, code);
        break;
      }
      default:
        return false;
    }
  }
  // The text ran out before a closing quote.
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
      // Padding counts only as the third or fourth character of the last group. Anywhere else '='
      // falls through to base64_value, which gives -1 for it.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        values[j] = 0;
        ++padding;
        continue;
      }
      // Once padding has begun, only more padding may follow, so a group such as "ab=c" is
      // refused.
      if (padding != 0 || (values[j] = base64_value(c)) < 0) return false;
    }
    // Four 6-bit values make 24 bits, of which each '=' drops one byte. "TWE=" has the values 19,
    // 22, 4 and 0 and gives the two bytes "Ma".
    const unsigned group =
        static_cast<unsigned>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    *bytes += static_cast<char>(group >> 16);
    if (padding < 2) *bytes += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) *bytes += static_cast<char>(group & 0xff);
  }
  return true;
}

// Skips a number whose value is not needed, of any length, but requires at least one digit.
bool take_digits(std::string_view* text) {
  std::size_t digits = 0;
  while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') ++digits;
  text->remove_prefix(digits);
  return digits != 0;
}

// An unsigned 64-bit number in decimal.
bool take_number(std::string_view* text, std::uint64_t* value) {
  // For an unsigned type from_chars takes no sign and no leading space, and it reports a number
  // beyond 64 bits as an error, so 18446744073709551616 is refused rather than wrapped.
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), *value);
  if (error != std::errc() || end == text->data()) return false;
  text->remove_prefix(static_cast<std::size_t>(end - text->data()));
  return true;
}

// Ignores the path hash, so that a search by seq lands on the first of several entries sharing it.
bool seq_before(const recorded_input& a, const recorded_input& b) { return a.seq < b.seq; }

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
    // An unknown type changes no count, and read_earlier_output then refuses the line.
    return false;
  }
  ++counts->records;
  return true;
}

}  // namespace

bool has_record(const earlier_output& earlier, std::uint64_t seq, std::string_view path) {
  // The 0 only fills the hash's place; seq_before does not look at it.
  const recorded_input wanted{seq, 0};
  auto at = std::lower_bound(earlier.recorded.begin(), earlier.recorded.end(), wanted, seq_before);
  const std::uint64_t hash = name_hash(path);
  // Different entries may carry the same seq, so each of them is compared before the answer is no.
  for (; at != earlier.recorded.end() && at->seq == seq; ++at) {
    if (at->path_hash == hash) return true;
  }
  return false;
}

// Matches the keys in a fixed order and without spaces, and stops after the path object: the rest
// of the line is not examined.
bool record_path(std::string_view line, std::string* type, std::uint64_t* seq, std::string* path) {
  if (!take(&line, "{\"type\":") || !take_string(&line, type) || !take(&line, ",\"schema\":") ||
      !take_digits(&line) || !take(&line, ",\"seq\":") || !take_number(&line, seq) ||
      !take(&line, ",\"path\":{")) {
    return false;
  }
  std::string value;
  // A path is held either as a JSON string under "text" or as base64 under "bytes". Both end up as
  // raw bytes, so they hash alike.
  if (take(&line, "\"text\":")) return take_string(&line, path) && take(&line, "}");
  return take(&line, "\"bytes\":") && take_string(&line, &value) && take(&line, "}") &&
         decode_base64(value, path);
}

bool read_earlier_output(int descriptor, earlier_output* earlier, std::string* problem) {
  std::string contents;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    // A signal interrupted the read before it got anything, so it is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *problem = std::string("cannot read it: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  std::size_t start = 0;
  std::uint64_t line_number = 0;
  for (;;) {
    const std::size_t end = contents.find('\n', start);
    if (end == std::string::npos) break;  // a last line cut short, or nothing more
    ++line_number;
    const std::string_view line(contents.data() + start, end - start);
    std::string type;
    std::uint64_t seq = 0;
    std::string path;
    // Tested before the record check, which would refuse a summary. As `whole` has not moved past
    // this line, the summary is not part of what is kept.
    if (line.starts_with("{\"type\":\"summary\"")) break;  // the end of a whole output
    if (!record_path(line, &type, &seq, &path) || !count_record(type, &earlier->counts)) {
      *problem = "line " + std::to_string(line_number) + " is no record of vaskol-batch";
      return false;
    }
    earlier->recorded.push_back({seq, name_hash(path)});
    start = end + 1;
    // Moves only after a line has been accepted. Two records of 100 bytes each, line ends
    // included, and a cut tail of 30 bytes leave it at 200.
    earlier->whole = start;
  }
  // A run writes its records in order of seq, and a resumed one after the earlier records, so
  // this is sorted but where an output was completed out of order.
  if (!std::is_sorted(earlier->recorded.begin(), earlier->recorded.end(), seq_before)) {
    std::stable_sort(earlier->recorded.begin(), earlier->recorded.end(), seq_before);
  }
  earlier->counts.resumed = earlier->counts.records;
  return true;
}
