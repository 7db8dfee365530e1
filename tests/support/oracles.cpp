// SPDX-License-Identifier: GPL-3.0-or-later
// OpenSSL's MD5, objdump and llvm-readobj, wrapped for the tests.
#include "tests/support/oracles.h"

#include <openssl/evp.h>

#include <algorithm>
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

}  // namespace

std::vector<section_row> objdump_sections(const std::string& path) {
  // "  0 .text         00000600  00401000  00401000  00000200  2**2"
  std::istringstream lines(shell_output("env -u GNUTARGET objdump -h " + shell_quote(path)));
  std::vector<section_row> rows;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name, size, vma, lma, offset, alignment, rest;
    if (!(fields >> index >> name >> size >> vma >> lma >> offset >> alignment) ||
        (fields >> rest) || !all_of(index, "0123456789") || alignment.rfind("2**", 0) != 0) {
      continue;
    }
    rows.push_back({static_cast<unsigned>(std::stoul(index)), name,
                    std::stoull(offset, nullptr, 16), std::stoull(size, nullptr, 16), ""});
  }
  return rows;
}

std::string sections_block(const std::string& report) {
  const std::size_t block = report.find("Sections:\n");
  return block == std::string::npos ? "" : report.substr(block);
}

std::vector<section_row> report_sections(const std::string& report) {
  // "\t 0  .text          00000200  00000600  b33e...91b9"
  std::vector<section_row> rows;
  const std::size_t block = report.find("Sections:\n");
  if (block == std::string::npos) return rows;
  std::istringstream lines(report.substr(block));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name, start, length, md5, rest;
    if (line.empty() || line[0] != '\t' || !(fields >> index >> name >> start >> length >> md5) ||
        (fields >> rest) || !all_of(index, "0123456789") || md5.size() != 32) {
      continue;
    }
    rows.push_back({static_cast<unsigned>(std::stoul(index)), name, std::stoull(start, nullptr, 16),
                    std::stoull(length, nullptr, 16), md5});
  }
  return rows;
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

std::string llvm_readobj_format(const std::string& path) {
  std::istringstream lines(shell_output("llvm-readobj --file-headers " + shell_quote(path)));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Format: ", 0) == 0) return line.substr(8);
  }
  throw std::runtime_error("llvm-readobj named no format for " + path);
}
