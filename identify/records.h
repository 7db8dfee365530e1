// SPDX-License-Identifier: GPL-3.0-or-later
// The values of a file's identifiers (import hash, Rich header, Authenticode digest, entropies,
// ssdeep and TLSH), as plain records that a report carries; identify/identifiers.h computes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Which identifiers to compute, as bits.
enum identifier_kind : unsigned {
  identify_imphash = 1u << 0,
  identify_rich = 1u << 1,
  identify_authentihash = 1u << 2,
  identify_entropy = 1u << 3,
  identify_ssdeep = 1u << 4,
  identify_tlsh = 1u << 5,
  identify_all = (1u << 6) - 1,
};

// The smallest input each fuzzy digest is taken of. libtlsh 3.4.4 gives no digest under 256
// bytes (nor for bytes of too little variety: half its buckets must be filled); ssdeep hashes
// anything, but under 4096 bytes (the ssdeep program's SSDEEP_MIN_FILE_SIZE, below which it
// warns that its results are not meaningful) its block size bottoms out at 3 and its digests
// say little, so sections under that have none (the whole file always has one).
constexpr std::size_t tlsh_least_bytes = 256;
constexpr std::size_t ssdeep_least_section_bytes = 4096;

// One entry of a Rich header: a tool's product id and build, and how many objects it made.
struct rich_entry {
  std::uint16_t product = 0;
  std::uint16_t build = 0;
  std::uint32_t count = 0;
};

// The most entries of a Rich header that are kept: a linker writes a few dozen, and a crafted
// header of millions would make a record of gigabytes. All of them count in the checksum.
constexpr std::size_t rich_most_entries = 4096;

// The Rich header, where pefile finds one.
struct rich_header {
  bool present = false;
  std::string hash;  // pefile's get_rich_header_hash: 32 hexadecimal digits, MD5
  std::vector<rich_entry> entries;
  std::uint32_t stored_checksum = 0;    // the key the header is masked with
  std::uint32_t computed_checksum = 0;  // over the DOS header and stub and the entries
  bool checksum_matches = false;
};

// What the Authenticode signature's stored digest says of the image.
enum class signature_state {
  absent,        // no certificate table
  outside_file,  // the certificate table's entry points outside the file
  malformed,     // a table whose first certificate is no PKCS#7 SignedData with a digest
  matches,       // the stored digest is the image's
  differs,       // it is not
};

// The Authenticode digest and what the signature stores. Trust is not checked: no certificate,
// chain, countersignature or signature value is verified, only the digest the signer stored.
struct authenticode {
  std::string sha256;  // 64 hexadecimal digits of the image's Authenticode digest
  signature_state signature = signature_state::absent;
  std::string stored_algorithm;  // "sha1", "sha256", "sha384", "sha512" or "md5"; else ""
  std::string stored_digest;     // hexadecimal, as the signature holds it
};

// One section's identifiers: for a PE image, each section of its section table that pefile
// reads, in pefile's order (by address), with the bytes pefile's get_data gives; for any other
// object or core file, each section libbfd lists that has bytes in the file. Sections over the
// same bytes share one computation; past 8 times the file's size and 1 MiB of distinct section
// bytes, sections get no fuzzy digests (only a crafted file has that many).
struct section_identifiers {
  std::string name;  // as the file has it, control bytes included
  std::size_t offset = 0;
  std::size_t length = 0;
  double entropy = 0;
  std::string ssdeep;  // empty when the section is too short for it (see above)
  std::string tlsh;    // "T1" and 70 hexadecimal digits, or empty
};

struct member_identifiers;

struct file_identifiers {
  unsigned computed = 0;  // the kinds asked for
  bool pe = false;        // the image is a PE image as pefile reads one
  bool has_imphash = false;
  std::string imphash;  // 32 hexadecimal digits, where the image imports anything by name
                        // or ordinal
  rich_header rich;
  bool has_authenticode = false;  // a PE image's
  authenticode authenticode_digest;
  double entropy = 0;  // of the whole file; 0 for an empty one
  std::string ssdeep;  // of the whole file
  std::string tlsh;    // of the whole file, or empty
  std::vector<section_identifiers> sections;
  // An archive's members that are PE images, each with its own identifiers (their sections
  // at their places in the whole file), in the order of the archive's members.
  std::vector<member_identifiers> members;
};

struct member_identifiers {
  std::size_t member = 0;  // its index among the archive's members (archive_listing::members)
  file_identifiers identifiers;
};
