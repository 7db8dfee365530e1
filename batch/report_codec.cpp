// SPDX-License-Identifier: GPL-3.0-or-later
// Encoding a report for the hand-off from worker to broker, and decoding it with every bound
// checked. Both sides are the same program on the same machine: numbers go in its own byte order.
#include "batch/report_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "identify/identifiers.h"

namespace {

// Appends the value's bytes just as they lie in memory, with no tag or padding between fields, so
// the stream can only be read back by reader::get calls of the same widths in the same order.
// Callers spell the width out, as in put<std::uint64_t>, so that a size or a flag takes a fixed
// number of bytes whatever the type of its source.
template <typename T>
void put(std::string* out, T value) {
  // A type that owns storage would otherwise go out as its pointers, which mean nothing in another
  // process.
  static_assert(std::is_trivially_copyable_v<T>);
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// An 8-byte length and then the bytes, without a terminator, so embedded NULs survive: "ELF" takes
// 11 bytes and an empty text 8.
void put_text(std::string* out, std::string_view text) {
  put<std::uint64_t>(out, text.size());
  out->append(text);
}

void put_sections(std::string* out, const std::vector<section_entry>& sections) {
  put<std::uint64_t>(out, sections.size());
  for (const section_entry& section : sections) {
    put<std::uint32_t>(out, section.index);
    put_text(out, section.name);
    put<std::uint64_t>(out, section.start);
    put<std::uint64_t>(out, section.length);
    put<std::uint8_t>(out, section.in_file);
  }
}

// Reads what put wrote, never past the end: once a read fails, every later one fails too.
struct reader {
  // Borrowed from the caller's buffer, which must outlive the reader. It moves together with
  // `left`, so next + left stays at the buffer's end.
  const unsigned char* next;
  std::size_t left;
  // Sticky, which lets a decoder read a run of fields and test for failure once afterwards.
  bool failed = false;

  bool take(void* into, std::size_t length) {
    // Comparing with the bytes left, rather than forming next + length, keeps a huge length from
    // overflowing the pointer. On failure neither `into` nor the position changes.
    if (failed || length > left) {
      failed = true;
      return false;
    }
    std::memcpy(into, next, length);
    next += length;
    left -= length;
    return true;
  }

  template <typename T>
  T get() {
    // Starts at zero so that a failed read yields 0 and not an indeterminate value. Copying
    // through take also lets the number lie at an unaligned address.
    T value{};
    take(&value, sizeof value);
    return value;
  }

  // A count of things each of which takes at least `each` bytes: no more than the bytes left
  // could hold, so that a lie cannot make the broker allocate without bound.
  std::size_t count(std::size_t each) {
    const auto value = get<std::uint64_t>();
    // Dividing avoids the wrap-around that value * each could have. With 100 bytes left and 29 for
    // each thing, 100 / 29 is 3, so a count of 4 is refused.
    if (failed || value > left / each) {
      failed = true;
      return 0;
    }
    return static_cast<std::size_t>(value);
  }

  std::string text() {
    // Each character takes at least one byte, so count(1) bounds the length by what is left and
    // the copy below needs no check of its own.
    const std::size_t length = count(1);
    std::string value;
    if (!failed) {
      value.assign(reinterpret_cast<const char*>(next), length);
      next += length;
      left -= length;
    }
    return value;
  }

  // A flag, 0 or 1.
  bool flag() {
    const auto value = get<std::uint8_t>();
    // Any byte from 2 to 255 fails the whole report, so a flag has just one encoding for each of
    // its values.
    if (value > 1) failed = true;
    return value == 1;
  }
};

// The smallest encoding of a section: index, an empty name's length, start, length and flag.
constexpr std::size_t smallest_section = 4 + 8 + 8 + 8 + 1;

bool get_sections(reader& in, section_names* names, std::vector<section_entry>* sections) {
  const std::size_t count = in.count(smallest_section);
  // The count has already been held to left / 29, so the reservation stays in proportion to the
  // message received.
  sections->reserve(count);
  for (std::size_t i = 0; i < count && !in.failed; ++i) {
    section_entry section{};
    section.index = in.get<std::uint32_t>();
    // The text is stored in names->kept first, and the section's name is set from the stored
    // element rather than from the temporary that in.text() returns.
    section.name = names->kept.emplace_back(in.text());
    section.start = in.get<std::uint64_t>();
    section.length = in.get<std::uint64_t>();
    section.in_file = in.flag();
    sections->push_back(section);
  }
  return !in.failed;
}

// The digests follow their count without lengths of their own, since the Digest type fixes the
// width on both sides.
template <typename Digest>
void put_digests(std::string* out, const std::vector<Digest>& digests) {
  put<std::uint64_t>(out, digests.size());
  for (const Digest& digest : digests)
    out->append(reinterpret_cast<const char*>(digest.bytes), sizeof digest.bytes);
}

template <typename Digest>
bool get_digests(reader& in, std::vector<Digest>* digests) {
  const std::size_t count = in.count(sizeof(Digest::bytes));
  digests->resize(count);
  // The count was checked against the bytes left, so once it is accepted these reads cannot run
  // short.
  for (Digest& digest : *digests) in.take(digest.bytes, sizeof digest.bytes);
  return !in.failed;
}

// Text that the program makes of a fixed vocabulary and numbers (libbfd's target, machine and
// error names, a listing's reason to stop, an archive's kind), which the text form prints as it
// stands: printable ASCII alone, so that what a worker sends can never start a line or a
// terminal's escape of its own.
bool plain_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// A member's path in its archive: numbers joined by dots ("3", "2.1").
bool member_path(std::string_view path) {
  if (path.empty() || path.front() == '.' || path.back() == '.') return false;
  return std::all_of(path.begin(), path.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Where a version record's position lies in what the scan reads of it: its version fields, 12
// bytes past its signature, and the 4 after them, all in the file.
constexpr std::uint64_t version_before = 12;
constexpr std::uint64_t version_after = 4;

// Whether what a report says agrees with itself and with the file's size: version records and
// members inside the file and in order, and every text that is printed as it stands plain.
bool consistent(const file_report& report) {
  std::uint64_t after = 0;
  for (const version_record& record : report.versions) {
    if (record.position < after || record.position < version_before ||
        record.position > report.size || report.size - record.position < version_after) {
      return false;
    }
    after = record.position + 1;
  }
  const section_table& table = report.sections;
  const archive_listing& archive = table.archive;
  if (!plain_text(table.open_error) || !plain_text(table.target) ||
      !plain_text(table.architecture) || !plain_text(table.stop) || !plain_text(archive.kind) ||
      !plain_text(archive.stop) || archive.top_level_members > archive.members.size()) {
    return false;
  }
  return std::all_of(archive.members.begin(), archive.members.end(), [&](const member_entry& m) {
    return member_path(m.path) && plain_text(m.target) && plain_text(m.architecture) &&
           m.start <= report.size && m.length <= report.size - m.start;
  });
}

// Whether `text` is `length` lowercase hexadecimal digits (any even length up to `length` when
// `up_to`).
bool lowercase_hex(std::string_view text, std::size_t length, bool up_to = false) {
  if (up_to ? (text.size() > length || text.size() % 2 != 0) : text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An ssdeep digest's form: its block size's digits, ':', up to 64 characters of its base64
// alphabet, ':', up to 64 more.
bool ssdeep_form(std::string_view text) {
  const std::size_t first = text.find(':');
  if (first == 0 || first == std::string_view::npos || first > 10) return false;
  for (char c : text.substr(0, first))
    if (c < '0' || c > '9') return false;
  const std::string_view rest = text.substr(first + 1);
  const std::size_t second = rest.find(':');
  if (second == std::string_view::npos || second > 64 || rest.size() - second - 1 > 64) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (i == second) continue;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '+' || c == '/'))
      return false;
  }
  return true;
}

// A TLSH digest's form: empty, or "T1" and 70 uppercase hexadecimal digits.
bool tlsh_form(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() != 72 || text.substr(0, 2) != "T1") return false;
  for (char c : text.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool entropy_form(double entropy) { return entropy >= 0 && entropy <= 8.000001; }

void put_identifier_values(std::string* out, const file_identifiers& ids, std::uint64_t base) {
  put<std::uint32_t>(out, ids.computed);
  put<std::uint8_t>(out, ids.pe);
  put<std::uint8_t>(out, ids.has_imphash);
  put_text(out, ids.imphash);
  put<std::uint8_t>(out, ids.rich.present);
  put_text(out, ids.rich.hash);
  put<std::uint32_t>(out, ids.rich.stored_checksum);
  put<std::uint32_t>(out, ids.rich.computed_checksum);
  put<std::uint8_t>(out, ids.rich.checksum_matches);
  put<std::uint64_t>(out, ids.rich.entries.size());
  for (const rich_entry& entry : ids.rich.entries) {
    put<std::uint16_t>(out, entry.product);
    put<std::uint16_t>(out, entry.build);
    put<std::uint32_t>(out, entry.count);
  }
  const authenticode& code = ids.authenticode_digest;
  put<std::uint8_t>(out, ids.has_authenticode);
  put_text(out, code.sha256);
  put<std::uint8_t>(out, static_cast<std::uint8_t>(code.signature));
  put_text(out, code.stored_algorithm);
  put_text(out, code.stored_digest);
  put<double>(out, ids.entropy);
  put_text(out, ids.ssdeep);
  put_text(out, ids.tlsh);
  put<std::uint64_t>(out, ids.sections.size());
  for (const section_identifiers& section : ids.sections) {
    put_text(out, section.name);
    put<std::uint64_t>(out, section.offset - base);
    put<std::uint64_t>(out, section.length);
    put<double>(out, section.entropy);
    put_text(out, section.ssdeep);
    put_text(out, section.tlsh);
  }
}

// The file's identifiers, then its members', whose sections go as offsets in the member.
void put_identifiers(std::string* out, const std::optional<file_identifiers>& identifiers,
                     const archive_listing& archive) {
  put<std::uint8_t>(out, identifiers.has_value());
  if (!identifiers) return;
  put_identifier_values(out, *identifiers, 0);
  put<std::uint64_t>(out, identifiers->members.size());
  for (const member_identifiers& member : identifiers->members) {
    put<std::uint64_t>(out, member.member);
    const std::uint64_t start =
        member.member < archive.members.size() ? archive.members[member.member].start : 0;
    put_identifier_values(out, member.identifiers, start);
  }
}

// One file's or member's identifiers, each of its fixed form, each count within what the file
// could hold: false for anything else. A file that is no PE image has at most
// `other_sections` sections (libbfd's, which the report lists).
bool get_identifier_values(reader& in, std::uint64_t file_size, std::size_t other_sections,
                           file_identifiers* identifiers) {
  file_identifiers& ids = *identifiers;
  ids.computed = in.get<std::uint32_t>();
  ids.pe = in.flag();
  ids.has_imphash = in.flag();
  ids.imphash = in.text();
  ids.rich.present = in.flag();
  ids.rich.hash = in.text();
  ids.rich.stored_checksum = in.get<std::uint32_t>();
  ids.rich.computed_checksum = in.get<std::uint32_t>();
  ids.rich.checksum_matches = in.flag();
  const std::size_t entries = in.count(8);
  if (in.failed || entries > file_size / 8 || entries > rich_most_entries) return false;
  ids.rich.entries.resize(entries);
  for (rich_entry& entry : ids.rich.entries) {
    entry.product = in.get<std::uint16_t>();
    entry.build = in.get<std::uint16_t>();
    entry.count = in.get<std::uint32_t>();
  }
  authenticode& code = ids.authenticode_digest;
  ids.has_authenticode = in.flag();
  code.sha256 = in.text();
  const auto state = in.get<std::uint8_t>();
  if (state > static_cast<std::uint8_t>(signature_state::differs)) return false;
  code.signature = static_cast<signature_state>(state);
  code.stored_algorithm = in.text();
  code.stored_digest = in.text();
  ids.entropy = in.get<double>();
  ids.ssdeep = in.text();
  ids.tlsh = in.text();
  if (in.failed) return false;

  const unsigned kinds = ids.computed;
  if ((kinds & ~unsigned{identify_all}) != 0) return false;
  if (!ids.pe && (ids.has_imphash || ids.rich.present || ids.has_authenticode)) return false;
  if (ids.has_imphash ? !(kinds & identify_imphash) || !lowercase_hex(ids.imphash, 32)
                      : !ids.imphash.empty())
    return false;
  if (ids.rich.present ? !(kinds & identify_rich) || !lowercase_hex(ids.rich.hash, 32)
                       : !ids.rich.hash.empty() || entries != 0 || ids.rich.checksum_matches)
    return false;
  const bool known_algorithm = code.stored_algorithm.empty() || code.stored_algorithm == "md5" ||
                               code.stored_algorithm == "sha1" || code.stored_algorithm == "sha256" ||
                               code.stored_algorithm == "sha384" || code.stored_algorithm == "sha512";
  if (ids.has_authenticode ? !(kinds & identify_authentihash) || !lowercase_hex(code.sha256, 64) ||
                                 !known_algorithm || !lowercase_hex(code.stored_digest, 128, true)
                           : !code.sha256.empty() || code.signature != signature_state::absent ||
                                 !code.stored_algorithm.empty() || !code.stored_digest.empty())
    return false;
  if (!entropy_form(ids.entropy) || (!(kinds & identify_entropy) && ids.entropy != 0)) return false;
  // libfuzzy may fail (its allocation), which leaves the digest empty.
  if (!ids.ssdeep.empty() && (!(kinds & identify_ssdeep) || !ssdeep_form(ids.ssdeep))) return false;
  if (!tlsh_form(ids.tlsh) || (!(kinds & identify_tlsh) && !ids.tlsh.empty())) return false;

  // Sections: a PE image's section table holds at most 0x800 that count; any other file's are
  // libbfd's, which the report lists.
  constexpr std::size_t smallest = 8 + 8 + 8 + 8 + 8 + 8;
  const std::size_t sections = in.count(smallest);
  if (in.failed || sections > (ids.pe ? 0x800 : other_sections)) return false;
  if (sections != 0 && (kinds & (identify_entropy | identify_ssdeep | identify_tlsh)) == 0)
    return false;
  ids.sections.resize(sections);
  for (section_identifiers& section : ids.sections) {
    section.name = in.text();
    section.offset = static_cast<std::size_t>(in.get<std::uint64_t>());
    section.length = static_cast<std::size_t>(in.get<std::uint64_t>());
    section.entropy = in.get<double>();
    section.ssdeep = in.text();
    section.tlsh = in.text();
    if (in.failed || section.offset > file_size || section.length > file_size - section.offset ||
        !entropy_form(section.entropy) || (!(kinds & identify_entropy) && section.entropy != 0) ||
        !tlsh_form(section.tlsh) || (!(kinds & identify_tlsh) && !section.tlsh.empty()))
      return false;
    if (!section.ssdeep.empty() && (!(kinds & identify_ssdeep) || !ssdeep_form(section.ssdeep) ||
                                    section.length < ssdeep_least_section_bytes))
      return false;
  }
  return !in.failed;
}

// The file's identifiers, then its PE members' (each a member of kind object that the report's
// walk found, in order, with the same kinds, its sections inside it).
bool get_identifiers(reader& in, std::uint64_t file_size, const section_table& table,
                     std::optional<file_identifiers>* identifiers) {
  if (!in.flag()) return !in.failed;
  file_identifiers& ids = identifiers->emplace();
  if (!get_identifier_values(in, file_size, table.sections.size(), &ids)) return false;
  const std::vector<member_entry>& members = table.archive.members;
  const std::size_t count = in.count(8 + 4);
  if (in.failed || count > members.size()) return false;
  ids.members.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    member_identifiers& member = ids.members[i];
    member.member = static_cast<std::size_t>(in.get<std::uint64_t>());
    if (in.failed || member.member >= members.size() ||
        (i > 0 && member.member <= ids.members[i - 1].member)) {
      return false;
    }
    const member_entry& entry = members[member.member];
    if (entry.kind != member_kind::object || entry.start > file_size ||
        entry.length > file_size - entry.start ||
        !get_identifier_values(in, entry.length, 0, &member.identifiers)) {
      return false;
    }
    file_identifiers& values = member.identifiers;
    if (!values.pe || values.computed != ids.computed) return false;
    for (section_identifiers& section : values.sections) {
      // Read as offsets in the member, kept as offsets in the whole file.
      if (section.offset > entry.length || section.length > entry.length - section.offset)
        return false;
      section.offset += static_cast<std::size_t>(entry.start);
    }
  }
  return !in.failed;
}

}  // namespace

std::size_t digest_count(const section_table& table) {
  // A member counts once for itself and once for each of its sections: 5 sections of the file's
  // own and two members with 3 and 0 sections make 5 + 2 + 3 = 10.
  std::size_t count = table.sections.size() + table.archive.members.size();
  for (const member_entry& member : table.archive.members) count += member.sections.size();
  return count;
}

void encode_report(const file_report& report, std::string* out) {
  put<std::uint64_t>(out, report.size);
  out->append(reinterpret_cast<const char*>(report.md5.bytes), sizeof report.md5.bytes);
  put<std::uint8_t>(out, report.has_sha256);
  out->append(reinterpret_cast<const char*>(report.sha256.bytes), sizeof report.sha256.bytes);
  put<std::uint64_t>(out, report.versions.size());
  for (const version_record& record : report.versions) {
    put<std::uint64_t>(out, record.position);
    put<std::uint16_t>(out, record.major);
    put<std::uint16_t>(out, record.minor);
    put<std::uint16_t>(out, record.build);
    put<std::uint16_t>(out, record.revision);
  }
  put<std::uint8_t>(out, report.opened);
  const section_table& table = report.sections;
  put_text(out, table.open_error);
  put<std::uint8_t>(out, table.recognised);
  put<std::uint8_t>(out, table.core);
  put_text(out, table.target);
  put_text(out, table.architecture);
  put_text(out, table.stop);
  put_sections(out, table.sections);
  const archive_listing& archive = table.archive;
  put<std::uint8_t>(out, static_cast<std::uint8_t>(archive.found));
  put_text(out, archive.kind);
  put<std::uint64_t>(out, archive.top_level_members);
  put_text(out, archive.stop);
  put<std::uint64_t>(out, archive.members.size());
  for (const member_entry& member : archive.members) {
    put_text(out, member.path);
    put<std::uint64_t>(out, member.start);
    put<std::uint64_t>(out, member.length);
    put<std::uint8_t>(out, static_cast<std::uint8_t>(member.kind));
    put_text(out, member.target);
    put_text(out, member.architecture);
    put_text(out, member.name);
    put_sections(out, member.sections);
  }
  put_digests(out, report.range_md5);
  put_digests(out, report.range_sha256);
  put_identifiers(out, report.identifiers, report.sections.archive);
}

bool decode_report(const unsigned char* data, std::size_t size, file_report* report) {
  reader in{data, size};
  *report = file_report{};
  report->size = in.get<std::uint64_t>();
  in.take(report->md5.bytes, sizeof report->md5.bytes);
  report->has_sha256 = in.flag();
  in.take(report->sha256.bytes, sizeof report->sha256.bytes);
  constexpr std::size_t record_size = 8 + 4 * 2;
  const std::size_t versions = in.count(record_size);
  report->versions.reserve(versions);
  for (std::size_t i = 0; i < versions && !in.failed; ++i) {
    version_record record{};
    record.position = static_cast<std::size_t>(in.get<std::uint64_t>());
    record.major = in.get<std::uint16_t>();
    record.minor = in.get<std::uint16_t>();
    record.build = in.get<std::uint16_t>();
    record.revision = in.get<std::uint16_t>();
    report->versions.push_back(record);
  }
  report->opened = in.flag();
  section_table& table = report->sections;
  table.open_error = in.text();
  table.recognised = in.flag();
  table.core = in.flag();
  table.target = in.text();
  table.architecture = in.text();
  table.stop = in.text();
  if (!get_sections(in, &table.names, &table.sections)) return false;
  archive_listing& archive = table.archive;
  const auto found = in.get<std::uint8_t>();
  if (found > static_cast<std::uint8_t>(archive_listing::state::walked)) return false;
  archive.found = static_cast<archive_listing::state>(found);
  archive.kind = in.text();
  archive.top_level_members = static_cast<std::size_t>(in.get<std::uint64_t>());
  archive.stop = in.text();
  constexpr std::size_t smallest_member = 8 + 8 + 8 + 1 + 8 + 8 + 8 + 8;
  const std::size_t members = in.count(smallest_member);
  archive.members.reserve(members);
  for (std::size_t i = 0; i < members && !in.failed; ++i) {
    member_entry member{};
    member.path = in.text();
    member.start = in.get<std::uint64_t>();
    member.length = in.get<std::uint64_t>();
    const auto kind = in.get<std::uint8_t>();
    if (kind > static_cast<std::uint8_t>(member_kind::other)) return false;
    member.kind = static_cast<member_kind>(kind);
    member.target = in.text();
    member.architecture = in.text();
    member.name = in.text();
    if (!get_sections(in, &archive.names, &member.sections)) return false;
    // Only objects and imports have sections, as the text report lists them.
    if (!member.sections.empty() && member.kind != member_kind::object &&
        member.kind != member_kind::import) {
      return false;
    }
    archive.members.push_back(std::move(member));
  }
  if (!get_digests(in, &report->range_md5) || !get_digests(in, &report->range_sha256)) {
    return false;
  }
  if (!get_identifiers(in, report->size, table, &report->identifiers)) return false;
  const std::size_t digests = digest_count(table);
  return !in.failed && in.left == 0 && report->range_md5.size() == digests &&
         report->range_sha256.size() == (report->has_sha256 ? digests : 0) && consistent(*report);
}
