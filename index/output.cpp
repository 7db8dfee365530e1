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

// Prints the index's answers to a FILE, as JSON Lines or as text for a person. The print_
// functions take a json flag. In JSON a record is mostly built up in one std::string by the
// append_ helpers, closed with a newline and handed to write_line, and the record lines of an
// answer come before its summary line. In text the counts go straight to fprintf, and paths and
// section names pass through printable_name first. Member number 0 means the file itself
// throughout. Raw digest bytes travel as string views into the digest structs, so those structs
// must outlive the view, and hex_of turns them into digits.
std::string_view digest_bytes(const md5_digest& digest) {
  return {reinterpret_cast<const char*>(digest.bytes), sizeof digest.bytes};
}

// Takes unsigned values only: a negative number has to be caught before the call, as
// append_number_or_null does, and scores go through score_text instead.
void append_number(std::string* out, std::uint64_t value) { *out += std::to_string(value); }

// Hex digits hold nothing that JSON escapes, so the quotes can be put round them directly, without
// append_text or append_name.
void append_hex(std::string* out, std::string_view bytes) {
  out->push_back('"');
  *out += hex_of(bytes);
  out->push_back('"');
}

// {"path":"2","name":NAME} for a member, or null for the file's own.
void append_member(std::string* out, std::uint64_t member, std::string_view path,
                   std::string_view name) {
  // Number 0 is reserved for the file itself, so a real member needs another number to appear as
  // an object. The path and name are not looked at in that case.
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

// Writes by length and adds nothing, so the caller must have put the closing newline into the line
// already. Without it two JSON records would run together.
void write_line(const std::string& line, std::FILE* out) {
  std::fwrite(line.data(), 1, line.size(), out);
}

// " member 2.1 (name)" after a path, or nothing for the file's own.
std::string member_text(std::uint64_t member, std::string_view path, std::string_view name) {
  // The leading space belongs to the returned text, so callers print it right after the path with
  // "%s%s" and an empty result leaves no stray gap.
  if (member == 0) return "";
  return " member " + printable_name(path) + " (" + printable_name(name) + ")";
}

// Only a count of exactly 1 takes the first form, so 0 reads as "0 files". The result is one of
// the two pointers passed in, not a copy.
const char* plural(std::uint64_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

// Gives the total that the unique query compares against. The JSON and text forms both call it, so
// "sections" in one equals "of its N" in the other.
std::size_t counting_sections(const asked_file& asked) {
  std::size_t count = 0;
  for (const asked_section& section : asked.sections) count += section_counts(section) ? 1 : 0;
  return count;
}

// The asked sections that a digest stands for, as JSON: [{"member":null|"2","index":N,...}].
void append_asked(std::string* line, const asked_file& asked, const match_digest& digest) {
  line->append("[");
  for (std::size_t a = 0; a < digest.sections.size(); ++a) {
    // digest.sections holds positions in asked.sections, not the sections' own index numbers, so
    // the digest must come from an answer about this same asked file. The number written as
    // "index" below is the section's own.
    const asked_section& section = asked.sections[digest.sections[a]];
    // The first element opens without a comma and later ones with it, which keeps the array valid
    // for any length, including "[]" when there is none. The other arrays in this output are built
    // in the same way.
    line->append(a == 0 ? "{\"member\":" : ",{\"member\":");
    if (section.member == 0) {
      line->append("null");
    } else {
      append_text(line, section.member_path);
    }
    line->append(",\"index\":");
    append_number(line, section.index);
    line->append(",\"name\":");
    append_name(line, section.name);
    line->push_back('}');
  }
  line->append("]");
}

// Fixed at six decimals, so 1.5 becomes "1.500000" and 0.25 becomes "0.250000". Both output forms
// use it, so a score reads the same in each.
std::string score_text(double score) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", score);
  return text;
}

// Counts over the whole answer, whether or not a digest is marked as shown, so the total can
// exceed the number of common digests that have a line of their own in JSON.
std::size_t common_digests(const match_answer& answer) {
  std::size_t count = 0;
  for (const match_digest& digest : answer.digests) count += digest.common ? 1 : 0;
  return count;
}

// Writes digest lines first, then one match line per holder, then the summary. Match lines name
// digests by number only, so a reader going through the output once has already met the digest
// lines when a number is used.
void print_matches_json(const asked_file& asked, const match_answer& answer,
                        const match_settings& settings, std::FILE* out) {
  std::string line;
  for (std::size_t d = 0; d < answer.digests.size(); ++d) {
    const match_digest& digest = answer.digests[d];
    // A skipped digest still uses up its number. With three digests of which the second is not
    // shown, the lines carry 0 and 2, because the number is the place in answer.digests and must
    // not be renumbered.
    if (!digest.shown) continue;
    line.assign("{\"type\":\"digest\",\"digest\":");
    append_number(&line, d);
    line.append(",\"md5\":");
    append_hex(&line, digest_bytes(digest.md5));
    // The SHA-256 is added beside the MD5 here, while the text form shows one in place of the
    // other in its table of shared digests.
    if (settings.sha256) {
      line.append(",\"sha256\":");
      append_hex(&line,
                 {reinterpret_cast<const char*>(digest.sha256.bytes), sizeof digest.sha256.bytes});
    }
    line.append(",\"bytes\":");
    append_number(&line, digest.bytes);
    line.append(",\"files\":");
    append_number(&line, digest.files);
    line.append(",\"weight\":");
    line.append(score_text(digest.weight));
    line.append(digest.common ? ",\"common\":true" : ",\"common\":false");
    line.append(",\"asked\":");
    append_asked(&line, asked, digest);
    line.append("}\n");
    write_line(line, out);
  }
  for (const holder_file& holder : answer.holders) {
    line.assign("{\"type\":\"match\",\"path\":");
    append_name(&line, holder.path);
    line.append(",\"bytes\":");
    append_number(&line, holder.bytes);
    line.append(",\"score\":");
    line.append(score_text(holder.score));
    line.append(holder.identical ? ",\"identical\":true" : ",\"identical\":false");
    line.append(",\"units\":[");
    // Three lists are nested below: the units of a holder, the digests a unit shares, and the
    // sections found with that digest. Each "]}" closes the inner list together with the object
    // that holds it, so a key added after one of these lists must go between the two characters.
    for (std::size_t u = 0; u < holder.units.size(); ++u) {
      const holder_unit& unit = holder.units[u];
      line.append(u == 0 ? "{\"member\":" : ",{\"member\":");
      append_member(&line, unit.member, unit.member_path, unit.member_name);
      line.append(",\"bytes\":");
      append_number(&line, unit.bytes);
      line.append(unit.identical ? ",\"identical\":true" : ",\"identical\":false");
      line.append(",\"shared\":[");
      for (std::size_t i = 0; i < unit.shared.size(); ++i) {
        const shared_digest& shared = unit.shared[i];
        line.append(i == 0 ? "{\"digest\":" : ",{\"digest\":");
        append_number(&line, shared.digest);
        line.append(",\"found\":[");
        for (std::size_t f = 0; f < shared.found.size(); ++f) {
          line.append(f == 0 ? "{\"index\":" : ",{\"index\":");
          append_number(&line, shared.found[f].index);
          line.append(",\"name\":");
          append_name(&line, shared.found[f].name);
          line.push_back('}');
        }
        line.append("]}");
      }
      line.append("]}");
    }
    line.append("]}\n");
    write_line(line, out);
  }
  // The summary is written even when nothing matched, so a reader can tell a finished answer with
  // no matches from output that was cut off.
  line.assign("{\"type\":\"summary\",\"query\":\"match\",\"path\":");
  append_name(&line, asked.path);
  line.append(",\"md5\":");
  append_hex(&line, digest_bytes(asked.md5));
  line.append(",\"files\":");
  append_number(&line, answer.indexed_files);
  line.append(",\"digests\":");
  append_number(&line, answer.digests.size());
  line.append(",\"common\":");
  append_number(&line, common_digests(answer));
  // "matches" is the full number found and "shown" the number of holders listed above. With 12
  // found and 5 kept in answer.holders the line says 12 and 5.
  line.append(",\"matches\":");
  append_number(&line, answer.found);
  line.append(",\"shown\":");
  append_number(&line, answer.holders.size());
  line.append("}\n");
  write_line(line, out);
}

// An asked section as the text names it: its name, after its member's path for a member's.
std::string asked_name(const asked_section& section) {
  const std::string name = printable_name(section.name);
  // A section .text of the file itself stays ".text", and the same section in member 2.1 becomes
  // "2.1:.text".
  if (section.member == 0) return name;
  return printable_name(section.member_path) + ":" + name;
}

// The asked sections that a digest stands for, as the text names them.
std::string asked_names(const asked_file& asked, const match_digest& digest) {
  std::string names;
  for (const std::size_t a : digest.sections) {
    if (!names.empty()) names += ", ";
    names += asked_name(asked.sections[a]);
  }
  return names;
}

// Prints a headline, then the common digests, then a numbered table of shared digests, and last
// the holders, whose lines refer back to the numbers in that table.
void print_matches_text(const asked_file& asked, const match_answer& answer,
                        const match_settings& settings, std::FILE* out) {
  const std::string path = printable_name(asked.path);
  const std::size_t digests = answer.digests.size();
  const std::size_t common = common_digests(answer);
  // The verb is part of the phrase so that it agrees with the number: "1 digest of its sections
  // counts", but "3 digests of its sections count".
  const char* counts =
      plural(digests, "digest of its sections counts", "digests of its sections count");
  if (answer.holders.empty()) {
    std::fprintf(out, "%s: no file in the index shares a section with it (%zu %s, %zu common)\n",
                 path.c_str(), digests, counts, common);
  } else {
    // The last argument is filled only when the list was cut: 12 found with 5 holders ends in ",
    // the first 5 shown". The temporary string behind c_str() lives until the fprintf call is
    // over, so the pointer is good for the call but could not be stored for later.
    std::fprintf(out, "%s: %" PRIu64 " %s sections with it, rarest first (%zu %s, %zu common)%s\n",
                 path.c_str(), answer.found, plural(answer.found, "file shares", "files share"),
                 digests, counts, common,
                 answer.holders.size() < answer.found
                     ? (", the first " + std::to_string(answer.holders.size()) + " shown").c_str()
                     : "");
  }
  // The column label depends on the same flag that picks the hash in the table further down. The
  // two must change together, or the heading would name the wrong hash.
  const std::string hash = settings.sha256 ? "SHA-256" : "MD5";
  // This block stands before the return for an empty holder list, so a file whose digests are all
  // common still gets told which ones were left out of the ranking.
  if (common != 0) {
    std::fprintf(out, "\nCommon, held by more than %" PRIu64 " files, left out of the ranking:\n",
                 settings.common);
    for (const match_digest& digest : answer.digests) {
      if (!digest.common) continue;
      std::fprintf(out, "\t%s  %10" PRIu64 "  %" PRIu64 " files  %s\n",
                   hex_of(digest_bytes(digest.md5)).c_str(), digest.bytes, digest.files,
                   asked_names(asked, digest).c_str());
    }
  }
  // With no holders nothing would refer to the numbered table, so it is left out as well.
  if (answer.holders.empty()) return;
  // Each digest once, numbered, with the sections of the asked file that have it.
  std::fprintf(out, "\nDigests shared (#, %s, bytes, files holding it, its sections):\n",
               hash.c_str());
  for (std::size_t d = 0; d < answer.digests.size(); ++d) {
    const match_digest& digest = answer.digests[d];
    // Common digests have been listed above and are skipped here. As in JSON, the number printed
    // stays the place in answer.digests, so gaps are normal and the "#" references in the holder
    // lines still fit.
    if (!digest.shown || digest.common) continue;
    const std::string hex = settings.sha256
                                ? hex_of({reinterpret_cast<const char*>(digest.sha256.bytes),
                                          sizeof digest.sha256.bytes})
                                : hex_of(digest_bytes(digest.md5));
    std::fprintf(out, "\t#%zu  %s  %10" PRIu64 "  %" PRIu64 "  %s\n", d, hex.c_str(), digest.bytes,
                 digest.files, asked_names(asked, digest).c_str());
  }
  for (const holder_file& holder : answer.holders) {
    std::fprintf(out, "\n%" PRIu64 " %s, score %s: %s%s\n", holder.bytes,
                 plural(holder.bytes, "byte", "bytes"), score_text(holder.score).c_str(),
                 printable_name(holder.path).c_str(), holder.identical ? ", identical" : "");
    for (const holder_unit& unit : holder.units) {
      // Collects what a unit shares on one line. Digest 0 found in .text and digest 3 found in
      // .data and .rdata give "#0 .text; #3 .data,.rdata": a semicolon parts the digests, a comma
      // the sections within one.
      std::string shared;
      for (const shared_digest& digest : unit.shared) {
        shared += shared.empty() ? "#" : "; #";
        shared += std::to_string(digest.digest) + " ";
        for (std::size_t f = 0; f < digest.found.size(); ++f) {
          if (f != 0) shared += ",";
          shared += printable_name(digest.found[f].name);
        }
      }
      // The phrase for the file's own sections replaces the member's path and name, so the line
      // has a subject in both cases.
      const std::string where = unit.member == 0
                                    ? "its own sections"
                                    : "member " + printable_name(unit.member_path) + " (" +
                                          printable_name(unit.member_name) + ")";
      std::fprintf(out, "\t%s%s, %" PRIu64 " %s: %s\n", where.c_str(),
                   unit.identical ? ", identical" : "", unit.bytes,
                   plural(unit.bytes, "byte", "bytes"), shared.c_str());
    }
  }
}

// The values in unique are positions in asked.sections and must be in range for it. They are not
// printed themselves: "index" is the number stored in the section.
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
  line.append(",\"sections\":");
  // Both totals are written, so a reader can work out the share that is unique: 2 of 7 counting
  // sections appear as "sections":7 and "unique":2.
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
  std::fprintf(out, "%s: %zu of its %zu %s in no other file of the index\n", path.c_str(),
               unique.size(), counting,
               plural(counting, "section that counts is", "sections that count are"));
  // Starts at the largest 64-bit value, a number no member is expected to have. Starting at 0
  // would make the first section of the file itself look like a continuation, and its heading
  // would be missing.
  std::uint64_t member = static_cast<std::uint64_t>(-1);
  for (const std::size_t place : unique) {
    const asked_section& section = asked.sections[place];
    // A heading is printed whenever the member changes from the section before, so the list should
    // arrive grouped by member. Members in the order 0, 0, 2 give two headings, while 0, 2, 0
    // would give three, with "Sections:" twice.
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
    // The values are matched to the fields of section_entry by position, so their order here must
    // follow the struct. The explicit cast is there because braces refuse a silent narrowing of
    // the index.
    const section_entry entry{static_cast<unsigned>(section.index), section.name, section.start,
                              section.length, true};
    print_section_line(entry, section.md5, out);
  }
}

// Expects the digest as raw bytes and encodes it itself, so 16 bytes come out as 32 characters.
// Passing text that is already hex would encode it a second time.
void print_holders_json(std::string_view digest, const std::vector<digest_holder>& holders,
                        std::FILE* out) {
  std::string line;
  for (const digest_holder& holder : holders) {
    line.assign("{\"type\":\"holder\",\"path\":");
    append_name(&line, holder.path);
    line.append(",\"member\":");
    append_member(&line, holder.member, holder.member_path, holder.member_name);
    line.append(",\"section\":");
    // The "member" and "section" keys are present in every holder line, and null tells the cases
    // apart: both null is the file itself, a member with a null section is the whole member, and a
    // section object is a section of whichever of the two the member key names.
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
    // Stays empty when the holder is a whole file or member. Otherwise it brings its own leading
    // space, as member_text does, so a full line reads as path, " member 2 (name)", " section 3
    // (.text)".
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

// Gives two lowercase digits per byte, high half first, and an empty string for empty input. It
// sits outside the unnamed namespace so that other source files can call it too.
std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char byte : bytes) {
    // Plain char may be signed, and then a byte such as 0xa7 would be negative and its shifted
    // value would index before the table. As unsigned it is 167: the shift gives 10, which is "a",
    // and the mask gives 7.
    const auto value = static_cast<unsigned char>(byte);
    hex.push_back(digits[value >> 4]);
    hex.push_back(digits[value & 0xf]);
  }
  return hex;
}

void print_add_summary(const add_counts& counts, std::uint64_t elapsed_ms, bool json,
                       std::FILE* out) {
  if (json) {
    // Every value in this record is a number, so nothing needs escaping and one format string does
    // the work of the append_ helpers.
    std::fprintf(out,
                 "{\"type\":\"summary\",\"command\":\"add\",\"read\":%" PRIu64
                 ",\"unchanged\":%" PRIu64 ",\"errors\":%" PRIu64 ",\"links\":%" PRIu64
                 ",\"special\":%" PRIu64 ",\"pruned\":%" PRIu64 ",\"elapsed_ms\":%" PRIu64 "}\n",
                 counts.read, counts.unchanged, counts.errors, counts.links, counts.special,
                 counts.pruned, elapsed_ms);
    return;
  }
  // Links and special files are added together here, while JSON keeps them apart: 2 links and 1
  // special file read "3 links and special files". The elapsed time appears in JSON only.
  std::fprintf(
      out,
      "vaskol-index: %" PRIu64 " %s read, %" PRIu64 " unchanged, %" PRIu64 " %s, %" PRIu64
      " %s, %" PRIu64 " pruned\n",
      counts.read, plural(counts.read, "file", "files"), counts.unchanged, counts.errors,
      plural(counts.errors, "error", "errors"), counts.links + counts.special,
      plural(counts.links + counts.special, "link or special file", "links and special files"),
      counts.pruned);
}

void print_matches(const asked_file& asked, const match_answer& answer,
                   const match_settings& settings, bool json, std::FILE* out) {
  if (json) {
    print_matches_json(asked, answer, settings, out);
  } else {
    print_matches_text(asked, answer, settings, out);
  }
}

void print_unique(const asked_file& asked, const std::vector<std::size_t>& unique, bool json,
                  std::FILE* out) {
  if (json) {
    print_unique_json(asked, unique, out);
  } else {
    print_unique_text(asked, unique, out);
  }
}

// Unlike print_holders, this takes the identifier as finished hex text. Both kind and hex are put
// between quotes in the JSON summary as they stand, so they must hold no character that JSON
// escapes.
void print_identifier_holders(std::string_view kind, std::string_view hex,
                              const std::vector<digest_holder>& holders, bool json,
                              std::FILE* out) {
  std::string line;
  if (!json) {
    // A string_view need not end in a zero byte, which "%s" relies on, so both parts are copied
    // into a std::string before printing.
    const std::string shown = std::string(kind) + " " + std::string(hex);
    if (holders.empty()) {
      std::fprintf(out, "%s: no file or member of the index has it\n", shown.c_str());
      return;
    }
    std::fprintf(out, "%s: %zu %s\n", shown.c_str(), holders.size(),
                 plural(holders.size(), "file or member has it", "files and members have it"));
    for (const digest_holder& holder : holders) {
      std::fprintf(out, "\t%s%s\n", printable_name(holder.path).c_str(),
                   member_text(holder.member, holder.member_path, holder.member_name).c_str());
    }
    return;
  }
  for (const digest_holder& holder : holders) {
    line.assign("{\"type\":\"holder\",\"path\":");
    append_name(&line, holder.path);
    line.append(",\"member\":");
    append_member(&line, holder.member, holder.member_path, holder.member_name);
    // These holders are files or members and never sections. The key is still written as null, so
    // the lines have the same keys as those of print_holders_json and one reader can take both.
    line.append(",\"section\":null}\n");
    write_line(line, out);
  }
  line.assign("{\"type\":\"summary\",\"query\":\"find\",\"");
  // The kind becomes the key itself, with the hex as its value, in the place where
  // print_holders_json writes "digest".
  line.append(kind);
  line.append("\":\"");
  line.append(hex);
  line.append("\",\"holders\":");
  append_number(&line, holders.size());
  line.append("}\n");
  write_line(line, out);
}

namespace {

// A negative value means there is no result, while 0 is a real one and must be printed. The test
// comes before the cast because -1 as an unsigned 64-bit number would appear as
// 18446744073709551615.
void append_number_or_null(std::string* line, int value) {
  if (value < 0) {
    line->append("null");
  } else {
    append_number(line, static_cast<std::uint64_t>(value));
  }
}

}  // namespace

// Writes the fields without the braces round them and without a comma at either end. The caller
// opens the object, may put its own fields first, and closes it, as print_similar does with its
// "type" field.
void append_similar_fields(std::string* line, const asked_file& asked,
                           const similar_holder& holder) {
  line->append("\"path\":");
  append_name(line, holder.path);
  line->append(",\"member\":");
  append_member(line, holder.member, holder.member_path, holder.member_name);
  line->append(",\"tlsh_distance\":");
  append_number_or_null(line, holder.distance);
  line->append(",\"ssdeep_score\":");
  append_number_or_null(line, holder.score);
  line->append(",\"near\":");
  line->append(holder.near ? "true" : "false");
  line->append(",\"sections\":[");
  for (std::size_t i = 0; i < holder.sections.size(); ++i) {
    const similar_section& section = holder.sections[i];
    // section.asked is a position in asked.fuzzy_sections, which is a different list from the
    // asked.sections used by the match and unique queries. The holder must therefore come from a
    // search for this same asked file.
    const asked_fuzzy_section& own = asked.fuzzy_sections[section.asked];
    // Each element pairs two sections. The nested "asked" object describes the one in the asked
    // file, and the name, offset and length after its closing brace belong to the holder's
    // section.
    line->append(i == 0 ? "{\"asked\":{\"name\":" : ",{\"asked\":{\"name\":");
    append_name(line, own.name);
    line->append(",\"offset\":");
    append_number(line, own.offset);
    line->append(",\"length\":");
    append_number(line, own.length);
    line->append("},\"name\":");
    append_name(line, section.name);
    line->append(",\"offset\":");
    append_number(line, section.offset);
    line->append(",\"length\":");
    append_number(line, section.length);
    line->append(",\"tlsh_distance\":");
    append_number_or_null(line, section.distance);
    line->append(",\"ssdeep_score\":");
    append_number_or_null(line, section.score);
    line->push_back('}');
  }
  line->push_back(']');
}

void print_similar(const asked_file& asked, const std::vector<similar_holder>& holders,
                   const similar_counts& counts, bool json, std::FILE* out) {
  // The text counterpart of append_number_or_null: a missing value shows as "-", so a distance of
  // 0 stays distinct from no distance at all.
  const auto shown = [](int value) { return value < 0 ? std::string("-") : std::to_string(value); };
  if (!json) {
    std::fprintf(out, "%s: %zu similar %s (TLSH distance, ssdeep score)\n",
                 printable_name(asked.path).c_str(), holders.size(),
                 plural(holders.size(), "file or member", "files and members"));
    for (const similar_holder& holder : holders) {
      std::fprintf(out, "\t%s\t%s\t%s%s\n", shown(holder.distance).c_str(),
                   shown(holder.score).c_str(), printable_name(holder.path).c_str(),
                   member_text(holder.member, holder.member_path, holder.member_name).c_str());
      // Section pairs are indented one tab deeper than their holder, with the same two columns of
      // distance and score. The asked file's section stands left of the "~" and the holder's on
      // the right.
      for (const similar_section& section : holder.sections) {
        std::fprintf(out, "\t\t%s\t%s\t%s ~ %s\n", shown(section.distance).c_str(),
                     shown(section.score).c_str(),
                     printable_name(asked.fuzzy_sections[section.asked].name).c_str(),
                     printable_name(section.name).c_str());
      }
    }
    return;
  }
  std::string line;
  for (const similar_holder& holder : holders) {
    line.assign("{\"type\":\"similar\",");
    append_similar_fields(&line, asked, holder);
    line.append("}\n");
    write_line(line, out);
  }
  line.assign("{\"type\":\"summary\",\"query\":\"similar\",\"path\":");
  append_name(&line, asked.path);
  line.append(",\"tlsh\":");
  // Uses the helper that can write null, since the asked file may have no such hash. The candidate
  // and bucket counts that follow are reported only in this JSON summary.
  append_null_or_text(&line, asked.tlsh);
  line.append(",\"ssdeep\":");
  append_null_or_text(&line, asked.ssdeep);
  line.append(",\"candidates\":");
  append_number(&line, counts.candidates);
  line.append(",\"section_candidates\":");
  append_number(&line, counts.section_candidates);
  line.append(",\"common_buckets\":");
  append_number(&line, counts.common_buckets);
  line.append(",\"holders\":");
  append_number(&line, holders.size());
  line.append("}\n");
  write_line(line, out);
}

void print_holders(std::string_view digest, const std::vector<digest_holder>& holders, bool json,
                   std::FILE* out) {
  if (json) {
    print_holders_json(digest, holders, out);
  } else {
    print_holders_text(digest, holders, out);
  }
}

void print_stats(const index_stats& stats, bool json, std::FILE* out) {
  if (json) {
    std::string line = "{\"type\":\"stats\",\"files\":";
    append_number(&line, stats.files);
    line.append(",\"members\":");
    append_number(&line, stats.members);
    line.append(",\"sections\":");
    append_number(&line, stats.sections);
    line.append(",\"counting_sections\":");
    append_number(&line, stats.counting_sections);
    line.append(",\"digests\":");
    append_number(&line, stats.digests);
    line.append(",\"errors\":");
    append_number(&line, stats.errors);
    line.append(",\"links\":");
    append_number(&line, stats.links);
    line.append(",\"special\":");
    append_number(&line, stats.specials);
    line.append(",\"database_bytes\":");
    append_number(&line, stats.database_bytes);
    line.append(",\"schema_version\":");
    // The version is a signed number, as its PRId64 in the text form shows, so it is cast for
    // append_number and has to be non-negative to come out unchanged.
    append_number(&line, static_cast<std::uint64_t>(stats.schema_version));
    line.append(",\"most_common\":[");
    // An empty list still gives "most_common":[] here, whereas the text form leaves out the
    // heading too.
    for (std::size_t i = 0; i < stats.most_common.size(); ++i) {
      line.append(i == 0 ? "{\"md5\":" : ",{\"md5\":");
      append_hex(&line, digest_bytes(stats.most_common[i].md5));
      line.append(",\"files\":");
      append_number(&line, stats.most_common[i].files);
      line.push_back('}');
    }
    line.append("]}\n");
    write_line(line, out);
    return;
  }
  std::fprintf(out,
               "files:              %" PRIu64
               "\n"
               "members:            %" PRIu64
               "\n"
               "sections:           %" PRIu64 " (%" PRIu64
               " that count)\n"
               "distinct digests:   %" PRIu64
               "\n"
               "errors:             %" PRIu64
               "\n"
               "links:              %" PRIu64
               "\n"
               "special files:      %" PRIu64
               "\n"
               "database size:      %" PRIu64
               " bytes\n"
               "schema version:     %" PRId64 "\n",
               stats.files, stats.members, stats.sections, stats.counting_sections, stats.digests,
               stats.errors, stats.links, stats.specials, stats.database_bytes,
               stats.schema_version);
  if (stats.most_common.empty()) return;
  std::fputs("most common digests (MD5, files holding it):\n", out);
  for (const digest_count& count : stats.most_common) {
    std::fprintf(out, "\t%s  %" PRIu64 "\n", hex_of(digest_bytes(count.md5)).c_str(), count.files);
  }
}

// In JSON a path gets one line whose "type" is its kind, and in text one row of three columns. An
// empty list prints nothing in text, but JSON still ends with a summary saying 0 paths.
void print_paths(const std::vector<listed_path>& paths, bool json, std::FILE* out) {
  std::string line;
  for (const listed_path& listed : paths) {
    if (json) {
      line.assign("{\"type\":\"");
      line.append(listed.kind);
      line.append("\",\"path\":");
      append_name(&line, listed.path);
      // The kind is a C string, so it is wrapped in a string_view to compare the characters and
      // not the pointers. Only a path of kind "file" has the size, hash, format and counts, and
      // for other kinds those keys are absent, not null.
      if (std::string_view(listed.kind) == "file") {
        line.append(",\"size\":");
        append_number(&line, listed.size);
        line.append(",\"md5\":");
        append_hex(&line, digest_bytes(listed.md5));
        line.append(",\"format\":");
        append_null_or_text(&line, listed.format);
        line.append(",\"members\":");
        append_number(&line, listed.members);
        line.append(",\"sections\":");
        append_number(&line, listed.sections);
      }
      line.append("}\n");
      write_line(line, out);
    } else if (std::string_view(listed.kind) == "file") {
      std::fprintf(out, "%s  %12" PRIu64 "  %s\n", hex_of(digest_bytes(listed.md5)).c_str(),
                   listed.size, printable_name(listed.path).c_str());
    } else {
      // Keeps the columns in line with the file rows: 32 is the length of an MD5 in hex, so the
      // kind fills the hash column, and "-" is set to the same width of 12 as a size.
      std::fprintf(out, "%-32s  %12s  %s\n", listed.kind, "-", printable_name(listed.path).c_str());
    }
  }
  if (json) {
    line.assign("{\"type\":\"summary\",\"query\":\"list\",\"paths\":");
    append_number(&line, paths.size());
    line.append("}\n");
    write_line(line, out);
  }
}

// The JSON line carries the missing paths as an array, which is [] when there are none. The text
// form gives only the number removed, so 0 reads "0 paths removed".
void print_removed(std::uint64_t removed, const std::vector<std::string>& missing, bool json,
                   std::FILE* out) {
  if (json) {
    std::string line = "{\"type\":\"summary\",\"command\":\"remove\",\"removed\":";
    append_number(&line, removed);
    line.append(",\"missing\":[");
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i != 0) line.push_back(',');
      append_name(&line, missing[i]);
    }
    line.append("]}\n");
    write_line(line, out);
    return;
  }
  std::fprintf(out, "vaskol-index: %" PRIu64 " %s removed\n", removed,
               plural(removed, "path", "paths"));
}
