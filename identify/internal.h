// SPDX-License-Identifier: GPL-3.0-or-later
// The identifiers' pieces over a PE image's view, which identifiers.cpp puts together.
#pragma once

#include <optional>
#include <string>

#include "identify/identifiers.h"
#include "identify/pe_view.h"

// The text pefile's get_imphash takes the MD5 of ("kernel32.getprocaddress,ws2_32.wsastartup"),
// or none when pefile keeps no import directory (its hash is then empty).
std::optional<std::string> import_hash_text(const pe_view& view);

// The Rich header as pefile's parse_rich_header finds it, with its checksum recomputed.
rich_header read_rich_header(const pe_view& view);

// The Authenticode digest of the image and what its signature stores.
authenticode authenticode_of(const pe_view& view);

// Lowercase hexadecimal digits of `length` bytes.
std::string hex_text(const unsigned char* bytes, std::size_t length);
