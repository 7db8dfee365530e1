// Independent answers to check vaskol against: OpenSSL's MD5 and objdump's section table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// OpenSSL's MD5 of the bytes, as 32 lowercase hexadecimal digits.
std::string openssl_md5(const void* data, std::size_t size);

// md5sum's digest of the file at `path`.
std::string md5sum_of(const std::string& path);

// The General information block that a file of `size` bytes with this MD5 must get.
std::string general_information(std::uint64_t size, const std::string& md5);

struct section_row {
  unsigned index;
  std::string name;
  std::uint64_t start;
  std::uint64_t length;
  std::string md5;  // empty in rows read from objdump

  bool operator==(const section_row&) const = default;
};

// Lets GoogleTest print a row readably when a comparison fails.
void PrintTo(const section_row& row, std::ostream* out);

// The section table that `objdump -h` prints for the file (no MD5).
std::vector<section_row> objdump_sections(const std::string& path);

// The section lines of a vaskol report, read back into rows.
std::vector<section_row> report_sections(const std::string& report);
