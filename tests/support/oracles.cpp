// OpenSSL's MD5 and objdump, wrapped for the tests.
#include "tests/support/oracles.h"

#include <openssl/evp.h>

#include <regex>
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

std::vector<section_row> objdump_sections(const std::string& path) {
  // "  0 .text         00000600  00401000  00401000  00000200  2**2"
  static const std::regex row(
      R"(^\s*(\d+) (\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+2\*\*\d+\s*$)");
  std::istringstream lines(shell_output("env -u GNUTARGET objdump -h " + shell_quote(path)));
  std::vector<section_row> rows;
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, match, row)) continue;
    rows.push_back({static_cast<unsigned>(std::stoul(match[1])), match[2],
                    std::stoull(match[4], nullptr, 16), std::stoull(match[3], nullptr, 16), ""});
  }
  return rows;
}

std::vector<section_row> report_sections(const std::string& report) {
  // "\t 0  .text          00000200  00000600  b33e...91b9"
  static const std::regex row(
      R"(^\t([ \d]\d)  (\S+) *  ([0-9a-f]{8,})  ([0-9a-f]{8,})  ([0-9a-f]{32})$)");
  std::vector<section_row> rows;
  const std::size_t block = report.find("Sections:\n");
  if (block == std::string::npos) return rows;
  std::istringstream lines(report.substr(block));
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, match, row)) continue;
    rows.push_back({static_cast<unsigned>(std::stoul(match[1])), match[2],
                    std::stoull(match[3], nullptr, 16), std::stoull(match[4], nullptr, 16),
                    match[5]});
  }
  return rows;
}
