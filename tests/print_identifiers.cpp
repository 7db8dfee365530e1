// SPDX-License-Identifier: GPL-3.0-or-later
// Prints every identifier of each file named on the command line as one JSON line, for the
// oracle script that compares them with pefile, ssdeep, TLSH and osslsigncode.
#include <cstdio>
#include <string>

#include "identify/identifiers.h"
#include "report/file_image.h"
#include "report/sections.h"

namespace {

// A JSON string of bytes that may be anything: each byte past ASCII's printable range as \u00XX.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Exit status: 2 when the preparation fails, before any file is read; 1 when at least one file
// could not be loaded; otherwise 0.
int main(int argc, char** argv) {
  if (!prepare_identifiers()) {
    std::fprintf(stderr, "print_identifiers: OpenSSL has no SHA-256\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    file_image image;
    if (load_file_image(argv[i], &image, stderr) != 0) {
      // A file that fails to load gets no line, yet the rest are still printed, so a reader must
      // match records by path, not by position.
      status = 1;
      continue;
    }
    section_table table;
    read_section_table(argv[i], image, &table);
    const file_identifiers ids =
        compute_identifiers(image.data(), image.size, identify_all, &table);
    // The strings that quoted returns live until the whole printf call ends, so their c_str
    // pointers stay valid in it.
    std::printf("{\"path\": %s, \"pe\": %s, \"imphash\": %s", quoted(argv[i]).c_str(),
                ids.pe ? "true" : "false", quoted(ids.has_imphash ? ids.imphash : "").c_str());
    // An absent hash prints as an empty string, which keeps the key in every record.
    std::printf(", \"rich\": %s", quoted(ids.rich.present ? ids.rich.hash : "").c_str());
    std::printf(", \"rich_checksum_matches\": %s", ids.rich.checksum_matches ? "true" : "false");
    std::printf(", \"rich_entries\": [");
    for (std::size_t e = 0; e < ids.rich.entries.size(); ++e)
      std::printf("%s[%u, %u, %u]", e ? ", " : "", ids.rich.entries[e].product,
                  ids.rich.entries[e].build, static_cast<unsigned>(ids.rich.entries[e].count));
    std::printf("], \"authentihash\": %s, \"signature\": \"%s\", \"stored_algorithm\": %s",
                quoted(ids.authenticode_digest.sha256).c_str(),
                signature_state_name(ids.authenticode_digest.signature),
                quoted(ids.authenticode_digest.stored_algorithm).c_str());
    std::printf(", \"stored_digest\": %s", quoted(ids.authenticode_digest.stored_digest).c_str());
    // Seventeen significant digits let a reader recover exactly the same double.
    std::printf(", \"entropy\": %.17g, \"ssdeep\": %s, \"tlsh\": %s, \"sections\": [", ids.entropy,
                quoted(ids.ssdeep).c_str(), quoted(ids.tlsh).c_str());
    for (std::size_t s = 0; s < ids.sections.size(); ++s) {
      const section_identifiers& section = ids.sections[s];
      std::printf(
          "%s{\"name\": %s, \"offset\": %zu, \"length\": %zu, \"entropy\": %.17g, "
          "\"ssdeep\": %s, \"tlsh\": %s}",
          s ? ", " : "", quoted(section.name).c_str(), section.offset, section.length,
          section.entropy, quoted(section.ssdeep).c_str(), quoted(section.tlsh).c_str());
    }
    std::printf("]}\n");
  }
  return status;
}
