// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the batch program's records: each one appended to the caller's string, field by field,
// with nothing allocated but the string's own growth, since a run writes one for every file.
#include "batch/json_records.h"

#include <charconv>
#include <cstddef>
#include <cstdio>

#include "batch/options.h"
#include "batch/utf8.h"
#include "identify/identifiers.h"

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Makes room for `count` more characters at the end of `out` and returns where they go.
char* grow(std::string* out, std::size_t count) {
  const std::size_t at = out->size();
  out->resize(at + count);
  return out->data() + at;
}

void append_number(std::string* out, std::uint64_t value) {
  char digits[20];  // 2^64 - 1 has 20
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, end.ptr);
}

// Appends `count` bytes as a JSON string of lowercase hexadecimal digits, first byte first.
void append_hex(std::string* out, const unsigned char* bytes, std::size_t count) {
  char* next = grow(out, 2 * count + 2);
  *next++ = '"';
  for (std::size_t i = 0; i < count; ++i) {
    *next++ = hex_digits[bytes[i] >> 4];
    *next++ = hex_digits[bytes[i] & 0xf];
  }
  *next = '"';
}

// Appends \u00XX for a code point below U+0100.
void append_unicode_escape(std::string* out, unsigned char code_point) {
  char* next = grow(out, 6);
  next[0] = '\\';
  next[1] = 'u';
  next[2] = '0';
  next[3] = '0';
  next[4] = hex_digits[code_point >> 4];
  next[5] = hex_digits[code_point & 0xf];
}

// Appends the escape of an ASCII byte that JSON forbids in a string (a control byte, the quote,
// the backslash), or that a terminal would act on (DEL): the short form where JSON has one.
void append_ascii_escape(std::string* out, unsigned char byte) {
  char short_form = 0;
  switch (byte) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\r':
      short_form = 'r';
      break;
    case '\t':
      short_form = 't';
      break;
    default:
      append_unicode_escape(out, byte);
      return;
  }
  char* next = grow(out, 2);
  next[0] = '\\';
  next[1] = short_form;
}

// Appends `bytes` escaped as the inside of a JSON string: the quote, the backslash and the
// control characters (C0, DEL and C1, so that no escape sequence reaches a terminal that shows
// the line) escaped, everything else as it is. Each byte that is not part of a valid UTF-8
// sequence becomes U+FFFD when `replace`; else the call returns false at the first, having
// appended part of the text.
bool append_escaped(std::string* out, std::string_view bytes, bool replace) {
  const auto* next = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = next + bytes.size();
  const auto* copied_from = next;  // the start of the bytes still to copy as they are
  const auto copy_run = [&] {
    out->append(reinterpret_cast<const char*>(copied_from),
                static_cast<std::size_t>(next - copied_from));
  };
  while (next != end) {
    const unsigned char byte = *next;
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      ++next;
      continue;
    }
    if (byte < 0x80) {
      copy_run();
      append_ascii_escape(out, byte);
      copied_from = ++next;
      continue;
    }
    const std::size_t length = utf8_sequence_length(next, end);
    const bool c1_control = byte == 0xc2 && length == 2 && next[1] < 0xa0;  // U+0080 to U+009F
    if (length != 0 && !c1_control) {
      next += length;
      continue;
    }
    copy_run();
    if (c1_control) {
      append_unicode_escape(out, next[1]);
      next += 2;
    } else if (replace) {
      out->append("\xef\xbf\xbd");  // U+FFFD, for this byte alone
      ++next;
    } else {
      return false;
    }
    copied_from = next;
  }
  copy_run();
  return true;
}

}  // namespace

void append_null_or_text(std::string* out, std::string_view text) {
  if (text.empty()) {
    out->append("null");
    return;
  }
  append_text(out, text);
}

namespace {

// Appends `{"type":"TYPE","schema":N,"seq":N,"path":NAME`, the four fields that open every
// record but the summary.
void append_record_start(std::string* out, std::string_view type, std::uint64_t seq,
                         std::string_view path) {
  out->append("{\"type\":\"");
  out->append(type);
  out->append("\",\"schema\":");
  append_number(out, record_schema_version);
  out->append(",\"seq\":");
  append_number(out, seq);
  out->append(",\"path\":");
  append_name(out, path);
}

void append_names(std::string* out, const std::vector<std::string>& names) {
  out->push_back('[');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out->push_back(',');
    append_name(out, names[i]);
  }
  out->push_back(']');
}

// The digests of the report's ranges, taken in their order as the fields are written.
struct range_digests {
  const file_report& report;
  std::size_t next = 0;
};

// Appends `,"md5":HEX` (and `,"sha256":HEX` where the report has them) for the next range, or
// null in their place when `in_file` is false: the range of a section made in memory is empty
// and its digest means nothing. A report short of digests gets null too, which the schema
// refuses for the fields that must have them, so such a mistake shows instead of reading past
// the end.
void append_range_digests(std::string* out, range_digests* digests, bool in_file) {
  const file_report& report = digests->report;
  const std::size_t index = digests->next++;
  out->append(",\"md5\":");
  if (in_file && index < report.range_md5.size()) {
    append_hex(out, report.range_md5[index].bytes, sizeof report.range_md5[index].bytes);
  } else {
    out->append("null");
  }
  if (!report.has_sha256) return;
  out->append(",\"sha256\":");
  if (in_file && index < report.range_sha256.size()) {
    append_hex(out, report.range_sha256[index].bytes, sizeof report.range_sha256[index].bytes);
  } else {
    out->append("null");
  }
}

void append_sections(std::string* out, const std::vector<section_entry>& sections,
                     range_digests* digests) {
  out->push_back('[');
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const section_entry& section = sections[i];
    out->append(i == 0 ? "{\"index\":" : ",{\"index\":");
    append_number(out, section.index);
    out->append(",\"name\":");
    append_name(out, section.name);
    out->append(",\"start\":");
    if (section.in_file) {
      append_number(out, section.start);
    } else {
      out->append("null");
    }
    out->append(",\"length\":");
    append_number(out, section.length);
    append_range_digests(out, digests, section.in_file);
    out->push_back('}');
  }
  out->push_back(']');
}

// Appends a file's or a member's `,"identifiers":{...}` (below).
void append_identifiers(std::string* out, const file_identifiers& ids);

// Appends the archive's object: its members first, each with its own range's digest, which
// come after the top-level sections' in the report; then their sections, whose digests come
// after every member's, member by member.
void append_archive(std::string* out, const archive_listing& listing, range_digests* digests) {
  out->append("{\"kind\":");
  append_text(out, listing.kind);
  out->append(",\"members_at_top\":");
  append_number(out, listing.top_level_members);
  out->append(",\"members\":[");
  range_digests section_digests{digests->report, digests->next + listing.members.size()};
  // The members that are PE images have identifiers, in the members' order.
  const std::vector<member_identifiers>* identified =
      digests->report.identifiers ? &digests->report.identifiers->members : nullptr;
  std::size_t next_identified = 0;
  for (std::size_t i = 0; i < listing.members.size(); ++i) {
    const member_entry& member = listing.members[i];
    out->append(i == 0 ? "{\"path\":" : ",{\"path\":");
    append_text(out, member.path);
    out->append(",\"start\":");
    append_number(out, member.start);
    out->append(",\"length\":");
    append_number(out, member.length);
    append_range_digests(out, digests, true);
    out->append(",\"kind\":\"");
    out->append(member_kind_name(member.kind));
    out->append("\",\"target\":");
    append_null_or_text(out, member.target);
    out->append(",\"arch\":");
    append_null_or_text(out, member.architecture);
    out->append(",\"name\":");
    append_name(out, member.name);
    out->append(",\"sections\":");
    append_sections(out, member.sections, &section_digests);
    if (identified != nullptr && next_identified < identified->size() &&
        (*identified)[next_identified].member == i) {
      append_identifiers(out, (*identified)[next_identified++].identifiers);
    }
    out->push_back('}');
  }
  out->append("],\"walk_stopped\":");
  append_null_or_text(out, listing.stop);
  out->push_back('}');
  digests->next = section_digests.next;
}

// What libbfd recognised the file as, for "format": null when nothing.
const char* format_name(const section_table& table) {
  if (table.recognised) return table.core ? "\"core\"" : "\"object\"";
  switch (table.archive.found) {
    case archive_listing::state::walked:
      return "\"archive\"";
    case archive_listing::state::thin:
      return "\"thin archive\"";
    case archive_listing::state::none:
      break;
  }
  return "null";
}

// Appends a number of bits a byte as a JSON string of the shortest decimal that reads back as
// the same double, in the form Python's repr writes it ("6.086881338308523", "0.0", "1e-05"), so
// that it compares as text with pefile's. A string: every number in a record is an integer.
void append_entropy(std::string* out, double entropy) {
  char text[40];
  const auto written =
      std::to_chars(text, text + sizeof text, entropy, std::chars_format::scientific);
  const std::string_view shortest(text, static_cast<std::size_t>(written.ptr - text));
  const std::size_t e = shortest.find('e');
  std::string digits(shortest.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // "6.0868" -> "60868"
  int exponent = 0;
  std::from_chars(shortest.data() + e + 1, shortest.data() + shortest.size(), exponent);
  std::string number;
  if (exponent >= -4 && exponent < 16) {
    const auto point = static_cast<std::size_t>(exponent + 1);  // digits before the point
    if (exponent < 0) {
      number.append("0.");
      number.append(static_cast<std::size_t>(-exponent - 1), '0');
      number.append(digits);
    } else if (point >= digits.size()) {
      number.append(digits);
      number.append(point - digits.size(), '0');
      number.append(".0");
    } else {
      number.append(digits, 0, point);
      number.push_back('.');
      number.append(digits, point, std::string::npos);
    }
  } else {
    number.push_back(digits[0]);
    if (digits.size() > 1) {
      number.push_back('.');
      number.append(digits, 1, std::string::npos);
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    number.append(tail);
  }
  out->push_back('"');
  out->append(number);
  out->push_back('"');
}

// Appends `,"identifiers":{...}`: whether the file is a PE image, then a field for each kind
// asked for, null where the file has none of it.
void append_identifiers(std::string* out, const file_identifiers& ids) {
  const unsigned kinds = ids.computed;
  out->append(",\"identifiers\":{\"pe\":");
  out->append(ids.pe ? "true" : "false");
  if (kinds & identify_imphash) {
    out->append(",\"imphash\":");
    append_null_or_text(out, ids.has_imphash ? ids.imphash : "");
  }
  if (kinds & identify_rich) {
    out->append(",\"rich\":");
    if (!ids.rich.present) {
      out->append("null");
    } else {
      out->append("{\"hash\":");
      append_text(out, ids.rich.hash);
      out->append(",\"checksum\":");
      append_number(out, ids.rich.stored_checksum);
      out->append(",\"checksum_valid\":");
      out->append(ids.rich.checksum_matches ? "true" : "false");
      out->append(",\"entries\":[");
      for (std::size_t i = 0; i < ids.rich.entries.size(); ++i) {
        const rich_entry& entry = ids.rich.entries[i];
        out->append(i == 0 ? "{\"product\":" : ",{\"product\":");
        append_number(out, entry.product);
        out->append(",\"build\":");
        append_number(out, entry.build);
        out->append(",\"count\":");
        append_number(out, entry.count);
        out->push_back('}');
      }
      out->append("]}");
    }
  }
  if (kinds & identify_authentihash) {
    out->append(",\"authentihash\":");
    if (!ids.has_authenticode) {
      out->append("null");
    } else {
      const authenticode& code = ids.authenticode_digest;
      out->append("{\"sha256\":");
      append_text(out, code.sha256);
      out->append(",\"signature\":\"");
      out->append(signature_state_name(code.signature));
      out->append("\",\"stored_algorithm\":");
      append_null_or_text(out, code.stored_algorithm);
      out->append(",\"stored_digest\":");
      append_null_or_text(out, code.stored_digest);
      out->push_back('}');
    }
  }
  if (kinds & identify_entropy) {
    out->append(",\"entropy\":");
    append_entropy(out, ids.entropy);
  }
  if (kinds & identify_ssdeep) {
    out->append(",\"ssdeep\":");
    append_null_or_text(out, ids.ssdeep);
  }
  if (kinds & identify_tlsh) {
    out->append(",\"tlsh\":");
    append_null_or_text(out, ids.tlsh);
  }
  if (kinds & (identify_entropy | identify_ssdeep | identify_tlsh)) {
    out->append(",\"sections\":[");
    for (std::size_t i = 0; i < ids.sections.size(); ++i) {
      const section_identifiers& section = ids.sections[i];
      out->append(i == 0 ? "{\"name\":" : ",{\"name\":");
      append_name(out, section.name);
      out->append(",\"offset\":");
      append_number(out, section.offset);
      out->append(",\"length\":");
      append_number(out, section.length);
      if (kinds & identify_entropy) {
        out->append(",\"entropy\":");
        append_entropy(out, section.entropy);
      }
      if (kinds & identify_ssdeep) {
        out->append(",\"ssdeep\":");
        append_null_or_text(out, section.ssdeep);
      }
      if (kinds & identify_tlsh) {
        out->append(",\"tlsh\":");
        append_null_or_text(out, section.tlsh);
      }
      out->push_back('}');
    }
    out->push_back(']');
  }
  out->push_back('}');
}

}  // namespace

const char* error_kind_name(error_kind kind) {
  switch (kind) {
    case error_kind::open:
      return "open";
    case error_kind::read:
      return "read";
    case error_kind::walk:
      return "walk";
    case error_kind::name:
      return "name";
    case error_kind::crashed:
      return "crashed";
    case error_kind::timeout:
      return "timeout";
    case error_kind::memory:
      return "memory";
    case error_kind::libbfd:
      return "libbfd";
    case error_kind::worker:
      return "worker";
    case error_kind::protocol:
      return "protocol";
    case error_kind::resources:
      return "resources";
  }
  return "worker";  // for a value outside the enumeration, which nothing makes
}

void append_base64(std::string* out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  char* next = grow(out, (bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < whole; i += 3) {
    const unsigned group = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
    *next++ = base64_digits[group >> 18];
    *next++ = base64_digits[group >> 12 & 0x3f];
    *next++ = base64_digits[group >> 6 & 0x3f];
    *next++ = base64_digits[group & 0x3f];
  }
  const std::size_t left = bytes.size() - whole;
  if (left == 0) return;
  const unsigned group = unsigned{in[whole]} << 16 | (left == 2 ? unsigned{in[whole + 1]} << 8 : 0);
  *next++ = base64_digits[group >> 18];
  *next++ = base64_digits[group >> 12 & 0x3f];
  *next++ = left == 2 ? base64_digits[group >> 6 & 0x3f] : '=';
  *next = '=';
}

void append_name(std::string* out, std::string_view bytes) {
  const std::size_t at = out->size();
  out->append("{\"text\":\"");
  if (append_escaped(out, bytes, false)) {
    out->append("\"}");
    return;
  }
  // Names that are not UTF-8 are rare: the text written so far is dropped, not kept apart.
  out->resize(at);
  out->append("{\"bytes\":\"");
  append_base64(out, bytes);
  out->append("\"}");
}

void append_text(std::string* out, std::string_view text) {
  out->push_back('"');
  append_escaped(out, text, true);
  out->push_back('"');
}

void append_file_record(std::string* out, std::uint64_t seq, std::string_view path,
                        const file_report& report, const std::vector<std::string>& diagnostics) {
  const section_table& table = report.sections;
  append_record_start(out, "file", seq, path);
  out->append(",\"size\":");
  append_number(out, report.size);
  out->append(",\"md5\":");
  append_hex(out, report.md5.bytes, sizeof report.md5.bytes);
  if (report.has_sha256) {
    out->append(",\"sha256\":");
    append_hex(out, report.sha256.bytes, sizeof report.sha256.bytes);
  }
  out->append(",\"versions\":[");
  for (std::size_t i = 0; i < report.versions.size(); ++i) {
    const version_record& version = report.versions[i];
    out->append(i == 0 ? "{\"position\":" : ",{\"position\":");
    append_number(out, version.position);
    out->append(",\"major\":");
    append_number(out, version.major);
    out->append(",\"minor\":");
    append_number(out, version.minor);
    out->append(",\"build\":");
    append_number(out, version.build);
    out->append(",\"revision\":");
    append_number(out, version.revision);
    out->push_back('}');
  }
  out->append("],\"format\":");
  out->append(format_name(table));
  out->append(",\"target\":");
  append_null_or_text(out, table.target);
  out->append(",\"arch\":");
  append_null_or_text(out, table.architecture);
  out->append(",\"sections\":");
  range_digests digests{report};
  append_sections(out, table.sections, &digests);
  out->append(",\"listing_stopped\":");
  append_null_or_text(out, table.stop);
  out->append(",\"archive\":");
  if (table.archive.found == archive_listing::state::walked) {
    append_archive(out, table.archive, &digests);
  } else {
    out->append("null");
  }
  if (report.identifiers) append_identifiers(out, *report.identifiers);
  out->append(",\"diagnostics\":");
  append_names(out, diagnostics);
  out->append("}\n");
}

void append_error_record(std::string* out, std::uint64_t seq, std::string_view path,
                         error_kind error, std::string_view message,
                         const std::vector<std::string>& diagnostics) {
  append_record_start(out, "error", seq, path);
  out->append(",\"error\":\"");
  out->append(error_kind_name(error));
  out->append("\",\"message\":");
  append_text(out, message);
  out->append(",\"diagnostics\":");
  append_names(out, diagnostics);
  out->append("}\n");
}

void append_link_record(std::string* out, std::uint64_t seq, std::string_view path,
                        std::string_view target) {
  append_record_start(out, "link", seq, path);
  out->append(",\"target\":");
  append_name(out, target);
  out->append("}\n");
}

void append_special_record(std::string* out, std::uint64_t seq, std::string_view path,
                           std::string_view kind) {
  append_record_start(out, "special", seq, path);
  out->append(",\"kind\":");
  append_text(out, kind);
  out->append("}\n");
}

void append_summary_record(std::string* out, const run_counts& counts, std::uint64_t elapsed_ms) {
  out->append("{\"type\":\"summary\",\"schema\":");
  append_number(out, record_schema_version);
  out->append(",\"records\":");
  append_number(out, counts.records);
  out->append(",\"files\":");
  append_number(out, counts.files);
  out->append(",\"errors\":");
  append_number(out, counts.errors);
  out->append(",\"links\":");
  append_number(out, counts.links);
  out->append(",\"special\":");
  append_number(out, counts.special);
  out->append(",\"resumed\":");
  append_number(out, counts.resumed);
  out->append(",\"shard\":");
  if (counts.shard_count == 0) {
    out->append("null");
  } else {
    out->append("{\"index\":");
    append_number(out, counts.shard_index);
    out->append(",\"count\":");
    append_number(out, counts.shard_count);
    out->push_back('}');
  }
  out->append(counts.interrupted ? ",\"interrupted\":true" : ",\"interrupted\":false");
  out->append(",\"elapsed_ms\":");
  append_number(out, elapsed_ms);
  if (!counts.fingerprint.empty()) {
    out->append(",\"fingerprint\":");
    append_text(out, counts.fingerprint);
  }
  out->append("}\n");
}

std::string fingerprint_of(const std::vector<fingerprint_field>& fields) {
  std::string bytes;
  for (const fingerprint_field& field : fields) {
    for (const std::string* part : {&field.name, &field.value}) {
      bytes += std::to_string(part->size());
      bytes += ':';
      bytes += *part;
    }
  }
  static constexpr char hex_digits[] = "0123456789abcdef";
  const std::uint64_t hash = name_hash(bytes);
  std::string text(16, '0');
  for (int i = 0; i < 16; ++i) text[15 - i] = hex_digits[(hash >> (4 * i)) & 15];
  return text;
}

void append_begin_record(std::string* out, std::string_view version, std::string_view fingerprint) {
  out->append("{\"type\":\"begin\",\"schema\":");
  append_number(out, record_schema_version);
  out->append(",\"program\":\"vaskol-batch\",\"version\":");
  append_text(out, version);
  out->append(",\"fingerprint\":");
  append_text(out, fingerprint);
  out->append("}\n");
}
