// SPDX-License-Identifier: GPL-3.0-or-later
// The identifiers that analysts pivot on, computed from a file's image in memory: the import
// hash, the Rich header, the Authenticode digest, entropies, and the ssdeep and TLSH fuzzy
// digests of the whole file and of its sections. Pure functions: nothing is opened or written,
// every read of the image is range-checked, and the work is bounded by the image's size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "identify/records.h"
#include "report/sections.h"

// Prepares what the digests need from OpenSSL (its SHA-1 and SHA-2 methods), before a sandbox
// that would refuse the files OpenSSL reads when it first fetches them: false when it cannot.
bool prepare_identifiers();

// Computes the identifiers `kinds` asks for of the image of `size` bytes at `data`; `table`,
// libbfd's reading of it (or null), gives the sections of a file that is not a PE image.
// Needs prepare_identifiers() first for the Authenticode digest.
file_identifiers compute_identifiers(const unsigned char* data, std::size_t size, unsigned kinds,
                                     const section_table* table);

// Shannon entropy of `length` bytes in bits a byte, as pefile's entropy_H computes it: 0 for
// none.
double shannon_entropy(const unsigned char* data, std::size_t length);

// "T1" and the 70 hexadecimal digits of the TLSH digest of the bytes, byte for byte libtlsh
// 3.4.4's (fed them a gibibyte at a time), or empty where it gives none.
std::string tlsh_digest(const unsigned char* data, std::size_t length);

// The ssdeep digest of the bytes ("3:abc:def"), byte for byte libfuzzy 2.14's fuzzy_hash_buf's;
// empty past the 192 GiB that libfuzzy digests at most.
std::string ssdeep_digest(const unsigned char* data, std::size_t length);

// libtlsh's distance (totalDiff, lengths counted) between two digests as tlsh_digest gives
// them: 0 for the same, more for less alike; -1 when either is no such digest.
int tlsh_distance(std::string_view a, std::string_view b);

// libfuzzy's score (fuzzy_compare) of two ssdeep digests: 0 (nothing alike) to 100; -1 when
// either is no digest it reads.
int ssdeep_score(std::string_view a, std::string_view b);

// Reads a list of identifier names, "imphash,rich,authentihash,entropy,ssdeep,tlsh" or "all",
// into kinds: false for an empty list, an empty name or a name not among them.
bool parse_identifier_kinds(std::string_view list, unsigned* kinds);

// The name of a signature's state in records: "absent", "outside_file", "malformed",
// "matches" or "differs".
const char* signature_state_name(signature_state state);
