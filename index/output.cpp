// SPDX-License-Identifier: GPL-3.0-or-later
// The index's output: text whose names are printed as the report prints them, and JSON Lines
// whose names are written as the batch program's records write them, losslessly.
#include "index/output.h"

#include <cinttypes>
#include <string>

#include "batch/json_records.h"
#include "report/printable.h"
#include "report/sections.h"

namespace {

// The view borrows the digest's own bytes, so it holds only as long as the digest it was taken
// from stays in place.
std::string_view digest_bytes(const md5_digest& digest) {
  return {reinterpret_cast<const char*>(digest.bytes), sizeof digest.bytes};
}

// Written without quotes, as a JSON number in decimal. A reader that holds numbers as doubles
// loses exactness above 2^53.
void append_number(std::string* out, std::uint64_t value) { *out += std::to_string(value); }

// Takes raw bytes, not digits. The quotes can go around them unescaped because hexadecimal digits
// hold nothing that JSON escapes; an MD5's 16 bytes become 32 digits in quotes.
void append_hex(std::string* out, std::string_view bytes) {
  out->push_back('"');
  *out += hex_of(bytes);
  out->push_back('"');
}

// {"path":"2","name":NAME} for a member, or null for the file's own.
void append_member(std::string* out, std::uint64_t member, std::string_view path,
                   std::string_view name) {
  // Member number 0 stands for the file itself, so `path` and `name` are not looked at then.
  if (member == 0) {
    out->append("null");
    return;
  }
  out->append("{\"path\":");
  append_text(out, path);
  out->append(",\"name\":");
  append_name(out, name);
  out->push_back('}');
}

// `line` must already end with its newline. The length comes from the string, so a zero byte
// inside would not cut the record short.
void write_line(const std::string& line, std::FILE* out) {
  std::fwrite(line.data(), 1, line.size(), out);
}

// " member 2.1 (name)" after a path, or nothing for the file's own.
std::string member_text(std::uint64_t member, std::string_view path, std::string_view name) {
  // The leading space belongs to the result, so callers can print it straight after the path with
  // "%s", and a file's own entry leaves no stray blank.
  if (member == 0) return "";
  return " member " + printable_name(path) + " (" + printable_name(name) + ")";
}

// Zero takes the plural, as in "0 errors". Callers whose verb must agree pass the whole phrase,
// not just the noun.
const char* plural(std::uint64_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

// Counts distinct MD5s among the sections that section_counts accepts: counting sections with
// digests A, B and A give 2 here, but 3 in counting_sections. The search is linear, so the cost
// grows with sections times distinct digests.
std::size_t counting_digests(const asked_file& asked) {
  std::vector<std::string_view> seen;
  for (const asked_section& section : asked.sections) {
    if (!section_counts(section)) continue;
    const std::string_view digest = digest_bytes(section.md5);
    bool found = false;
    // Views compare by content, so equal digests in different sections are found to be the same.
    // They stay valid throughout because `asked` is not changed here.
    for (const std::string_view other : seen) found = found || other == digest;
    if (!found) seen.push_back(digest);
  }
  return seen.size();
}

// Sections that repeat a digest are each counted, since the unique query answers for sections, not
// digests. The result is the total that the unique output sets its findings against.
std::size_t counting_sections(const asked_file& asked) {
  std::size_t count = 0;
  for (const asked_section& section : asked.sections) count += section_counts(section) ? 1 : 0;
  return count;
}

// Writes one record for each match, in the order given, then a summary. With no matches the
// summary still comes, with "matches":0, so a reader can tell an empty answer from output that was
// cut off.
void print_matches_json(const asked_file& asked, const std::vector<file_match>& matches,
                        std::FILE* out) {
  std::string line;
  for (const file_match& match : matches) {
    // assign, not append: the same string serves every record, and the previous one must be
    // dropped first.
    line.assign("{\"type\":\"match\",\"path\":");
    append_name(&line, match.path);
    line.append(",\"member\":");
    append_member(&line, match.member, match.member_path, match.member_name);
    line.append(",\"bytes\":");
    append_number(&line, match.bytes);
    line.append(match.identical ? ",\"identical\":true" : ",\"identical\":false");
    line.append(",\"shared\":[");
    // Here and in the inner lists the comma comes before each element but the first, so an empty
    // list closes as a valid "[]".
    for (std::size_t i = 0; i < match.shared.size(); ++i) {
      const shared_digest& shared = match.shared[i];
      line.append(i == 0 ? "{\"md5\":" : ",{\"md5\":");
      append_hex(&line, digest_bytes(shared.md5));
      line.append(",\"bytes\":");
      append_number(&line, shared.bytes);
      line.append(",\"asked\":[");
      for (std::size_t a = 0; a < shared.asked.size(); ++a) {
        // `shared.asked` holds positions in `asked.sections`, which are not the section's own
        // `index` written below. The matches must therefore come from this same `asked`, with its
        // sections in the same order.
        const asked_section& section = asked.sections[shared.asked[a]];
        line.append(a == 0 ? "{\"member\":" : ",{\"member\":");
        // A section's "member" is only the path as a string, or null, unlike the match's own
        // "member" above, which is an object with path and name.
        if (section.member == 0) {
          line.append("null");
        } else {
          append_text(&line, section.member_path);
        }
        line.append(",\"index\":");
        append_number(&line, section.index);
        line.append(",\"name\":");
        append_name(&line, section.name);
        line.push_back('}');
      }
      // The sections found carry no member of their own: the enclosing match already names the
      // file and member that they belong to.
      line.append("],\"found\":[");
      for (std::size_t f = 0; f < shared.found.size(); ++f) {
        line.append(f == 0 ? "{\"index\":" : ",{\"index\":");
        append_number(&line, shared.found[f].index);
        line.append(",\"name\":");
        append_name(&line, shared.found[f].name);
        line.push_back('}');
      }
      line.append("]}");
    }
    line.append("]}\n");
    write_line(line, out);
  }
  // "digests" counts the distinct digests of the file asked about, not those that were shared;
  // "matches" is the number of records written before this line.
  line.assign("{\"type\":\"summary\",\"query\":\"match\",\"path\":");
  append_name(&line, asked.path);
  line.append(",\"md5\":");
  append_hex(&line, digest_bytes(asked.md5));
  line.append(",\"digests\":");
  append_number(&line, counting_digests(asked));
  line.append(",\"matches\":");
  append_number(&line, matches.size());
  line.append("}\n");
  write_line(line, out);
}

// An asked section as the text names it: its name, after its member's path for a member's.
std::string asked_name(const asked_section& section) {
  const std::string name = printable_name(section.name);
  // A section of the file itself is just ".text"; the same section in member 2.1 is "2.1:.text",
  // which keeps the two apart when both share a digest.
  if (section.member == 0) return name;
  return printable_name(section.member_path) + ":" + name;
}

void print_matches_text(const asked_file& asked, const std::vector<file_match>& matches,
                        std::FILE* out) {
  const std::string path = printable_name(asked.path);
  const std::size_t digests = counting_digests(asked);
  // The count is given even when nothing matched, so that "0 digests of its sections count" shows
  // there was nothing to compare.
  if (matches.empty()) {
    std::fprintf(out, "%s: no file in the index shares a section with it (%zu %s)\n", path.c_str(),
                 digests,
                 plural(digests, "digest of its sections counts", "digests of its sections count"));
    return;
  }
  // The heading promises "most bytes first", but nothing is sorted here: the order of `matches`
  // must already be so.
  std::fprintf(out, "%s: %zu %s share sections with it, most bytes first (%zu %s)\n", path.c_str(),
               matches.size(), plural(matches.size(), "file or member", "files and members"),
               digests,
               plural(digests, "digest of its sections counts", "digests of its sections count"));
  // Each match is a block opened by a blank line, such as "4096 bytes in 2 digests: lib.a member 2
  // (x.o), identical", followed by one indented line for each shared digest.
  for (const file_match& match : matches) {
    std::fprintf(out, "\n%" PRIu64 " %s in %zu %s: %s%s%s\n", match.bytes,
                 plural(match.bytes, "byte", "bytes"), match.shared.size(),
                 plural(match.shared.size(), "digest", "digests"),
                 printable_name(match.path).c_str(),
                 member_text(match.member, match.member_path, match.member_name).c_str(),
                 match.identical ? ", identical" : "");
    for (const shared_digest& shared : match.shared) {
      // One digest may belong to several sections on either side, so both sides are lists: ".text,
      // 2.1:.text = .text" says that two sections asked about equal one in the index.
      std::string asked_names;
      for (const std::size_t a : shared.asked) {
        if (!asked_names.empty()) asked_names += ", ";
        asked_names += asked_name(asked.sections[a]);
      }
      std::string found_names;
      for (const found_section& found : shared.found) {
        if (!found_names.empty()) found_names += ", ";
        found_names += printable_name(found.name);
      }
      // The byte count is padded to ten places, so the names line up until a count needs more
      // digits. The string from hex_of is a temporary, which lives until the call returns.
      std::fprintf(out, "\t%s  %10" PRIu64 "  %s = %s\n", hex_of(digest_bytes(shared.md5)).c_str(),
                   shared.bytes, asked_names.c_str(), found_names.c_str());
    }
  }
}

// `unique` holds positions in `asked.sections`, not section indexes. The records keep its order
// and, as for matches, a summary follows even when there are none.
void print_unique_json(const asked_file& asked, const std::vector<std::size_t>& unique,
                       std::FILE* out) {
  std::string line;
  for (const std::size_t place : unique) {
    const asked_section& section = asked.sections[place];
    line.assign("{\"type\":\"unique\",\"member\":");
    append_member(&line, section.member, section.member_path, section.member_name);
    line.append(",\"index\":");
    append_number(&line, section.index);
    line.append(",\"name\":");
    append_name(&line, section.name);
    line.append(",\"start\":");
    append_number(&line, section.start);
    line.append(",\"length\":");
    append_number(&line, section.length);
    line.append(",\"md5\":");
    append_hex(&line, digest_bytes(section.md5));
    line.append("}\n");
    write_line(line, out);
  }
  line.assign("{\"type\":\"summary\",\"query\":\"unique\",\"path\":");
  append_name(&line, asked.path);
  line.append(",\"md5\":");
  append_hex(&line, digest_bytes(asked.md5));
  // "sections" leaves out those that section_counts rejects: a file with five sections, three of
  // which count, one of them unique, gives "sections":3,"unique":1.
  line.append(",\"sections\":");
  append_number(&line, counting_sections(asked));
  line.append(",\"unique\":");
  append_number(&line, unique.size());
  line.append("}\n");
  write_line(line, out);
}

void print_unique_text(const asked_file& asked, const std::vector<std::size_t>& unique,
                       std::FILE* out) {
  const std::string path = printable_name(asked.path);
  const std::size_t counting = counting_sections(asked);
  // The wording follows the total, not the number found: "1 of its 3 sections that count are", but
  // "0 of its 1 section that counts is".
  std::fprintf(out, "%s: %zu of its %zu %s in no other file of the index\n", path.c_str(),
               unique.size(), counting,
               plural(counting, "section that counts is", "sections that count are"));
  // Starts at the largest 64-bit value, not 0, because 0 is the file itself: starting there would
  // leave the file's own sections without their heading.
  std::uint64_t member = static_cast<std::uint64_t>(-1);
  for (const std::size_t place : unique) {
    const asked_section& section = asked.sections[place];
    // A heading is printed whenever the member changes from one section to the next, so a member's
    // sections must stand together. Members 0, 0, 2, 2 give two headings; 0, 2, 0 would give
    // three.
    if (section.member != member) {
      member = section.member;
      if (member == 0) {
        std::fputs("\nSections:\n", out);
      } else {
        std::fprintf(out, "\nSections of member %s (%s):\n",
                     printable_name(section.member_path).c_str(),
                     printable_name(section.member_name).c_str());
      }
      print_section_header(out);
    }
    const section_entry entry{static_cast<unsigned>(section.index), section.name, section.start,
                              section.length, true};
    print_section_line(entry, section.md5, out);
  }
}

// `digest` is raw bytes and is turned into digits for the summary: 16 bytes give 32 digits, 32
// bytes give 64.
void print_holders_json(std::string_view digest, const std::vector<digest_holder>& holders,
                        std::FILE* out) {
  std::string line;
  for (const digest_holder& holder : holders) {
    line.assign("{\"type\":\"holder\",\"path\":");
    append_name(&line, holder.path);
    line.append(",\"member\":");
    append_member(&line, holder.member, holder.member_path, holder.member_name);
    line.append(",\"section\":");
    // Null in both "member" and "section" means that the digest is the whole file's; null in
    // "section" alone, that it is the member's.
    if (holder.is_section) {
      line.append("{\"index\":");
      append_number(&line, holder.section_index);
      line.append(",\"name\":");
      append_name(&line, holder.section_name);
      line.push_back('}');
    } else {
      line.append("null");
    }
    line.append("}\n");
    write_line(line, out);
  }
  line.assign("{\"type\":\"summary\",\"query\":\"find\",\"digest\":");
  append_hex(&line, digest);
  line.append(",\"holders\":");
  append_number(&line, holders.size());
  line.append("}\n");
  write_line(line, out);
}

void print_holders_text(std::string_view digest, const std::vector<digest_holder>& holders,
                        std::FILE* out) {
  const std::string hex = hex_of(digest);
  if (holders.empty()) {
    std::fprintf(out, "%s: no file, member or section of the index has it\n", hex.c_str());
    return;
  }
  std::fprintf(out, "%s: %zu %s\n", hex.c_str(), holders.size(),
               plural(holders.size(), "file, member or section has it",
                      "files, members and sections have it"));
  for (const digest_holder& holder : holders) {
    // Stays empty when the holder is a file or member as a whole, so one format serves all cases,
    // up to "lib.a member 2 (x.o) section 5 (.text)".
    std::string section;
    if (holder.is_section) {
      section = " section " + std::to_string(holder.section_index) + " (" +
                printable_name(holder.section_name) + ")";
    }
    std::fprintf(out, "\t%s%s%s\n", printable_name(holder.path).c_str(),
                 member_text(holder.member, holder.member_path, holder.member_name).c_str(),
                 section.c_str());
  }
}

}  // namespace

std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char byte : bytes) {
    // A plain char may be signed. Without the cast a byte such as 0xaf would be negative, and so
    // would the shifted index; with it, 0xaf gives 10 and 15, hence "af".
    const auto value = static_cast<unsigned char>(byte);
    hex.push_back(digits[value >> 4]);
    hex.push_back(digits[value & 0xf]);
  }
  return hex;
}

// The JSON record keeps links and special files apart and has the elapsed time; the text adds the
// two together and leaves the time out. Two links and one special file read there as "3 links and
// special files".
void print_add_summary(const add_counts& counts, std::uint64_t elapsed_ms, bool json,
                       std::FILE* out) {
  if (json) {
    std::fprintf(out,
                 "{\"type\":\"summary\",\"command\":\"add\",\"read\":%" PRIu64
                 ",\"unchanged\":%" PRIu64 ",\"errors\":%" PRIu64 ",\"links\":%" PRIu64
                 ",\"special\":%" PRIu64 ",\"pruned\":%" PRIu64 ",\"elapsed_ms\":%" PRIu64 "}\n",
                 counts.read, counts.unchanged, counts.errors, counts.links, counts.special,
                 counts.pruned, elapsed_ms);
    return;
  }
  std::fprintf(
      out,
      "vaskol-index: %" PRIu64 " %s read, %" PRIu64 " unchanged, %" PRIu64 " %s, %" PRIu64
      " %s, %" PRIu64 " pruned\n",
      counts.read, plural(counts.read, "file", "files"), counts.unchanged, counts.errors,
      plural(counts.errors, "error", "errors"), counts.links + counts.special,
      plural(counts.links + counts.special, "link or special file", "links and special files"),
      counts.pruned);
}

void print_matches(const asked_file& asked, const std::vector<file_match>& matches, bool json,
                   std::FILE* out) {
  if (json) {
    print_matches_json(asked, matches, out);
  } else {
    print_matches_text(asked, matches, out);
  }
}

// Each position in `unique` must be below the size of `asked.sections`, which both forms index
// directly.
void print_unique(const asked_file& asked, const std::vector<std::size_t>& unique, bool json,
                  std::FILE* out) {
  if (json) {
    print_unique_json(asked, unique, out);
  } else {
    print_unique_text(asked, unique, out);
  }
}

// Both forms print something for an empty `holders`: the summary alone in JSON, a sentence saying
// so in text.
void print_holders(std::string_view digest, const std::vector<digest_holder>& holders, bool json,
                   std::FILE* out) {
  if (json) {
    print_holders_json(digest, holders, out);
  } else {
    print_holders_text(digest, holders, out);
  }
}
