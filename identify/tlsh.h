// SPDX-License-Identifier: GPL-3.0-or-later
// TLSH digests of a file and of its sections in one pass over its bytes, as libtlsh 3.4.4 makes
// each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "identify/identifiers.h"

// The 70 hexadecimal digits of a digest after its "T1".
constexpr std::size_t tlsh_digest_digits = 70;

// A range of bytes of the file to take a digest of.
struct tlsh_range {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Sets *whole to tlsh_digest of the `size` bytes at `data`, and each[i] to that of ranges[i],
// for `count` ranges. Ranges in order of offset and apart share the hashing of their bytes with
// the whole file's; any others (overlapping, unordered) are hashed on their own. Each range must
// lie within the bytes.
void tlsh_digests(const unsigned char* data, std::size_t size, const tlsh_range* ranges,
                  std::size_t count, std::string* whole, std::string* each);

// The digest's length byte for `length` bytes: a logarithm of the length, as libtlsh's
// l_capturing computes it.
unsigned char tlsh_length_byte(std::uint32_t length);
