// OpenSSL's MD5 and objdump, wrapped for the tests.
#include "tests/support/oracles.h"

#include <openssl/evp.h>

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
