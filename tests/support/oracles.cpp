// SPDX-License-Identifier: GPL-3.0-or-later
// OpenSSL's MD5, objdump and llvm-readobj, wrapped for the tests.
#include "tests/support/oracles.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "tests/support/run_program.h"

std::string openssl_md5(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

std::string expected_section_md5(const std::vector<unsigned char>& file, std::uint64_t start,
                                 std::uint64_t length) {
  if (length >= 0x80000000u || start >= file.size()) return openssl_md5("", 0);
  return openssl_md5(file.data() + start, std::min<std::uint64_t>(length, file.size() - start));
}

void PrintTo(const section_row& row, std::ostream* out) {
  *out << "{" << row.index << " " << row.name << " start " << std::hex << row.start << " length "
       << row.length << std::dec << " " << row.md5 << "}";
}

std::string md5sum_of(const std::string& path) {
  return shell_output("md5sum " + shell_quote(path)).substr(0, 32);
}

std::string general_information(std::uint64_t size, const std::string& md5) {
  return "General information:\n\tSize:\t" + std::to_string(size) + " bytes\n\tMD5:\t" + md5 +
         "\n\n";
}

namespace {

bool all_of(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

[[noreturn]] void unreadable(const char* reader, const std::string& line) {
  throw std::runtime_error(std::string(reader) + " cannot read the row \"" + line + "\"");
}

// Takes the last field of `rest`, which follows `separator`, off it; "" when there is none.
std::string take_last(std::string& rest, const std::string& separator) {
  const std::size_t at = rest.rfind(separator);
  if (at == std::string::npos) return "";
  std::string field = rest.substr(at + separator.size());
  rest.resize(at);
  return field;
}

// A name column padded to at least `width` characters: a longer one is the name whole; one
// of the width loses its padding (so a short name's own trailing spaces cannot be told from
// it). False when the column is narrower, which no padding gives.
bool unpadded(std::string column, std::size_t width, std::string* name) {
  if (column.size() < width) return false;
  if (column.size() == width) column.erase(column.find_last_not_of(' ') + 1);
  *name = column;
  return true;
}

// An index right-aligned in `width` columns and followed by `separator`, taken off the
// front of `rest`.
bool take_index(std::string& rest, std::size_t width, const std::string& separator,
                unsigned* index) {
  const std::size_t digits = rest.find_first_not_of(' ');
  const std::size_t end = rest.find(separator, digits);
  if (digits == std::string::npos || end == std::string::npos || (digits != 0 && end != width) ||
      !all_of(rest.substr(digits, end - digits), "0123456789")) {
    return false;
  }
  *index = static_cast<unsigned>(std::stoul(rest.substr(digits, end - digits)));
  rest.erase(0, end + separator.size());
  return true;
}

// The rows of the section tables in objdump's output: after "Sections:" and its column
// header, rows such as "  0 .text         00000600  00401000  00401000  00000200  2**2",
// the name padded to 13 columns and never cut, so it may hold spaces, each followed by its
// flags ("                  CONTENTS, ALLOC, LOAD, CODE"), up to an empty line. Throws on
// a line of a table that it cannot read.
std::vector<section_row> objdump_rows(const std::string& output) {
  std::istringstream lines(output);
  std::vector<section_row> rows;
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (!in_table) {
      if (line != "Sections:") continue;
      if (!std::getline(lines, line) || line.rfind("Idx Name", 0) != 0) {
        unreadable("objdump -h", line);
      }
      in_table = true;
      continue;
    }
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
      in_table = false;
      continue;
    }
    if (std::isupper(static_cast<unsigned char>(line[first]))) continue;  // a row's flags
    std::string rest = line;
    const std::string alignment = take_last(rest, "  ");
    const std::string offset = take_last(rest, "  ");
    const std::string lma = take_last(rest, "  ");
    const std::string vma = take_last(rest, "  ");
    const std::string size = take_last(rest, " ");
    section_row row;
    if (alignment.rfind("2**", 0) != 0 || !all_of(offset, "0123456789abcdef") ||
        !all_of(lma, "0123456789abcdef") || !all_of(vma, "0123456789abcdef") ||
        !all_of(size, "0123456789abcdef") || rest.size() < 4 ||
        !take_index(rest, 3, " ", &row.index) || !unpadded(rest, 13, &row.name)) {
      unreadable("objdump -h", line);
    }
    row.start = std::stoull(offset, nullptr, 16);
    row.length = std::stoull(size, nullptr, 16);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

std::vector<section_row> objdump_sections(const std::string& path) {
  return objdump_rows(shell_output("env -u GNUTARGET objdump -h " + shell_quote(path)));
}

std::string sections_block(const std::string& report) {
  const std::size_t block = report.find("Sections:\n");
  return block == std::string::npos ? "" : report.substr(block);
}

namespace {

// The section lines of a Sections block, from its heading to its end:
// "\t 0  .text          00000200  00000600  b33e...91b9", and for a section that libbfd
// made, "\t 0  .idata$4       --------  00000008  not in the file: made by libbfd", read
// with start 0 and "-" for its digest. The name is padded to 13 columns and never cut, so
// it may hold spaces. Besides its rows the block holds its heading, the column header, the
// no-section line, or an archive's line in place of the header; any other line throws.
std::vector<section_row> section_lines(const std::string& block) {
  static const std::string not_in_file = "  not in the file: made by libbfd";
  std::vector<section_row> rows;
  std::istringstream lines(block);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    if (line == "\t #  name           start     length    MD5" ||
        line == "\tno section information for this file; probably not an executable" ||
        line.rfind("\tthin archive: ", 0) == 0 || line.ends_with(": see Members")) {
      continue;
    }
    std::string rest = line;
    section_row row;
    std::string start;
    if (rest.ends_with(not_in_file)) {
      rest.resize(rest.size() - not_in_file.size());
      row.md5 = "-";
    } else {
      row.md5 = take_last(rest, "  ");
      if (row.md5.size() != 32 || !all_of(row.md5, "0123456789abcdef")) {
        unreadable("report_sections", line);
      }
    }
    const std::string length = take_last(rest, "  ");
    start = take_last(rest, "  ");
    const bool made = row.md5 == "-";
    if (rest.empty() || rest[0] != '\t' || length.size() < 8 ||
        !all_of(length, "0123456789abcdef") ||
        (made ? start != "--------" : start.size() < 8 || !all_of(start, "0123456789abcdef"))) {
      unreadable("report_sections", line);
    }
    rest.erase(0, 1);
    if (!take_index(rest, 2, "  ", &row.index) || !unpadded(rest, 13, &row.name)) {
      unreadable("report_sections", line);
    }
    row.start = made ? 0 : std::stoull(start, nullptr, 16);
    row.length = std::stoull(length, nullptr, 16);
    rows.push_back(row);
  }
  return rows;
}

// The text from the line `heading` to the next empty line or the end.
std::string block_of(const std::string& report, const std::string& heading) {
  const std::size_t begin = report.find(heading);
  if (begin == std::string::npos) return "";
  const std::size_t end = report.find("\n\n", begin);
  return report.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
}

}  // namespace

std::vector<section_row> report_sections(const std::string& report) {
  return section_lines(block_of(report, "Sections:\n"));
}

void PrintTo(const member_row& row, std::ostream* out) {
  *out << "{" << row.path << " start " << std::hex << row.start << " length " << row.length
       << std::dec << " " << row.md5 << " " << row.kind << " " << row.target << " " << row.arch
       << " '" << row.name << "'}";
}

std::vector<member_row> report_members(const std::string& report) {
  // "\t1      00000044  00000169  cb9f...c9d7  object     pe-x86-64      i386:x86-64   demo.o"
  std::vector<member_row> rows;
  const std::string block = block_of(report, "\nMembers:\n");
  if (block.empty()) return rows;
  std::istringstream lines(block.substr(1));
  std::string line;
  std::getline(lines, line);  // the heading
  std::getline(lines, line);  // the column header
  while (std::getline(lines, line)) {
    if (line.rfind("\twalk stopped ", 0) == 0) continue;
    std::istringstream fields(line);
    member_row row;
    std::string start, length;
    if (!(fields >> row.path >> start >> length >> row.md5 >> row.kind >> row.target >> row.arch)) {
      throw std::runtime_error("no member line: " + line);
    }
    const std::streamoff end = fields.tellg();
    const std::size_t arch_end = end < 0 ? line.size() : static_cast<std::size_t>(end);
    const std::size_t arch_begin = arch_end - row.arch.size();
    const std::size_t name_begin = std::max(arch_end, arch_begin + 12) + 2;
    row.start = std::stoull(start, nullptr, 16);
    row.length = std::stoull(length, nullptr, 16);
    row.name = name_begin <= line.size() ? line.substr(name_begin) : "";
    rows.push_back(row);
  }
  return rows;
}

std::vector<section_row> report_member_sections(const std::string& report,
                                                const std::string& path) {
  const std::string block = block_of(report, "\nSections of member " + path + ":\n");
  return block.empty() ? std::vector<section_row>{} : section_lines(block.substr(1));
}

std::vector<objdump_member> objdump_archive(const std::string& path) {
  // "In archive lib.a:", then for each member "\nname.o:     file format pe-x86-64\n" and
  // its section table.
  std::istringstream lines(shell_output("env -u GNUTARGET objdump -h " + shell_quote(path)));
  std::vector<objdump_member> members;
  std::string table;
  const auto finish = [&] {
    if (!members.empty()) members.back().sections = objdump_rows(table);
    table.clear();
  };
  for (std::string line; std::getline(lines, line);) {
    const std::size_t format = line.find(":     file format ");
    if (format != std::string::npos) {
      finish();
      members.push_back({line.substr(0, format), line.substr(format + 18), {}});
    } else {
      table += line + "\n";
    }
  }
  finish();
  return members;
}

namespace {

const std::string& field_text(const readobj_section& section, const std::string& field) {
  const auto found = section.fields.find(field);
  if (found == section.fields.end()) {
    throw std::runtime_error("llvm-readobj printed no field " + field);
  }
  return found->second;
}

}  // namespace

std::string readobj_section::word(const std::string& field) const {
  const std::string& text = field_text(*this, field);
  const std::size_t bracket = text.rfind(" (");
  return bracket == std::string::npos ? text : text.substr(0, bracket);
}

std::uint64_t readobj_section::number(const std::string& field) const {
  const std::string& text = field_text(*this, field);
  const std::size_t digit = text.find_first_of("0123456789");
  if (digit == std::string::npos) throw std::runtime_error(field + " is no number: " + text);
  if (text.compare(digit, 2, "0x") == 0) return std::stoull(text.substr(digit + 2), nullptr, 16);
  return std::stoull(text.substr(digit), nullptr, 10);
}

std::vector<readobj_section> llvm_readobj_sections(const std::string& path) {
  // "  Section {", then fields indented by four: "    Name: .text (2E 74 ...)", and flags
  // lists "    Characteristics [ (0x60000020)" whose members are indented further.
  std::istringstream lines(shell_output("llvm-readobj --sections " + shell_quote(path)));
  std::vector<readobj_section> sections;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "  Section {") {
      sections.emplace_back();
      inside = true;
    } else if (line == "  }") {
      inside = false;
    } else if (inside && line.size() > 4 && line.compare(0, 4, "    ") == 0 && line[4] != ' ') {
      const std::size_t colon = line.find(": ");
      const std::size_t list = line.find(" [");
      if (colon != std::string::npos) {
        sections.back().fields[line.substr(4, colon - 4)] = line.substr(colon + 2);
      } else if (list != std::string::npos) {
        sections.back().fields[line.substr(4, list - 4)] = line.substr(list + 1);
      }
    }
  }
  return sections;
}

std::vector<section_row> mach_o_rows(const std::vector<readobj_section>& sections,
                                     const std::vector<section_row>& reported) {
  std::vector<section_row> rows;
  for (const readobj_section& section : sections) {
    const std::size_t i = rows.size();
    const std::string name = section.word("Name");
    std::string dotted;
    if (name.rfind("__", 0) == 0) dotted.append(1, '.').append(name, 2);
    const bool shows_dotted = i < reported.size() && !dotted.empty() && reported[i].name == dotted;
    rows.push_back({static_cast<unsigned>(i),
                    shows_dotted ? dotted : section.word("Segment") + "." + name,
                    section.number("Offset"), section.number("Size"), ""});
  }
  return rows;
}

std::string llvm_readobj_format(const std::string& path) {
  std::istringstream lines(shell_output("llvm-readobj --file-headers " + shell_quote(path)));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Format: ", 0) == 0) return line.substr(8);
  }
  throw std::runtime_error("llvm-readobj named no format for " + path);
}
