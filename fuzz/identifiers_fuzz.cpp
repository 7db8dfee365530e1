// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the identifiers of any image read nothing outside it, end, and give digests of
// their fixed forms, sections that lie inside the image, and entropies between 0 and 8; the
// TLSH and ssdeep digests, the file's and each section's, are libtlsh's and libfuzzy's.
#include <fuzzy.h>
#include <tlsh.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "identify/identifiers.h"

namespace {

// A false property aborts the process, which the fuzzer reports as a finding; unlike assert, this
// still works when NDEBUG is defined.
void require(bool holds) {
  if (!holds) std::abort();
}

bool hex_of_length(const std::string& text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Checks the form alone: "T1" and 70 more characters make 72. Empty stands for input that yields
// no digest.
void check_tlsh(const std::string& tlsh) {
  require(tlsh.empty() || (tlsh.size() == 72 && tlsh.compare(0, 2, "T1") == 0));
}

// getHash leaves out the version prefix, so "T1" goes in front. Data too short or too uniform
// gives no full-length body, and the result is then empty.
std::string libtlsh_digest(const std::uint8_t* data, std::size_t size) {
  Tlsh tlsh;
  tlsh.update(data, static_cast<unsigned>(size));
  tlsh.final();
  char buffer[TLSH_STRING_BUFFER_LEN];
  const char* body = tlsh.getHash(buffer, sizeof buffer);
  return body != nullptr && std::strlen(body) == TLSH_STRING_LEN ? std::string("T1") + body : "";
}

std::string libfuzzy_digest(const std::uint8_t* data, std::size_t size) {
  char result[FUZZY_MAX_RESULT];
  return fuzzy_hash_buf(data, static_cast<std::uint32_t>(size), result) == 0 ? result : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so preparation runs once per process, not once per input.
  static const bool prepared = prepare_identifiers();
  require(prepared);
  const file_identifiers ids = compute_identifiers(data, size, identify_all, nullptr);
  if (ids.has_imphash) require(hex_of_length(ids.imphash, 32));
  if (ids.rich.present) require(hex_of_length(ids.rich.hash, 32));
  // At most one entry for every eight input bytes: 100 bytes allow 12.
  require(ids.rich.entries.size() <= size / 8 && ids.rich.entries.size() <= rich_most_entries);
  if (ids.has_authenticode) {
    require(hex_of_length(ids.authenticode_digest.sha256, 64));
    require(ids.authenticode_digest.stored_digest.size() <= 2 * size);
  }
  require(ids.pe || (!ids.has_imphash && !ids.rich.present && !ids.has_authenticode));
  // Eight bits per byte is the maximum; the small excess allows for floating-point rounding.
  require(ids.entropy >= 0 && ids.entropy <= 8.0000001);
  check_tlsh(ids.tlsh);
  // Compared even when empty, so both sides must agree that there is no digest.
  require(ids.tlsh == libtlsh_digest(data, size));
  require(ids.ssdeep == libfuzzy_digest(data, size));
  for (const section_identifiers& section : ids.sections) {
    // The offset is checked first so that the subtraction cannot wrap: with size 100 and offset
    // 90, length may reach 10. The reads below rely on this.
    require(section.offset <= size && section.length <= size - section.offset);
    require(section.entropy >= 0 && section.entropy <= 8.0000001);
    require(section.ssdeep.empty() || section.length >= ssdeep_least_section_bytes);
    check_tlsh(section.tlsh);
    const std::uint8_t* bytes = data + section.offset;
    // Unlike the file's digests, a section's may be missing; only one that is present is compared.
    require(section.tlsh.empty() || section.tlsh == libtlsh_digest(bytes, section.length));
    require(section.ssdeep.empty() || section.ssdeep == libfuzzy_digest(bytes, section.length));
  }
  return 0;
}
