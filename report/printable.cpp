// SPDX-License-Identifier: GPL-3.0-or-later
// Escaping names for printing.
#include "report/printable.h"

namespace {

// The length of the valid UTF-8 sequence at `at`, before `end`: no overlong form, no surrogate,
// nothing past U+10FFFF, nothing cut short. 0 when there is none; 1 for ASCII.
std::size_t sequence_length(const unsigned char* at, const unsigned char* end) {
  const unsigned char lead = at[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, which rules out what is invalid
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - at) < length) return 0;
  if (at[1] < low || at[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at[i] < 0x80 || at[i] > 0xbf) return 0;
  }
  return length;
}

// Whether the character of the sequence at `at` (`length` bytes, valid) is one that a terminal
// acts on or that reorders the text around it: the C1 controls U+0080 to U+009F, and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069).
bool is_hidden_control(const unsigned char* at, std::size_t length) {
  if (length == 2) return at[0] == 0xc2 && at[1] <= 0x9f;
  if (length != 3 || at[0] != 0xe2) return false;
  if (at[1] == 0x80) return at[2] >= 0xaa && at[2] <= 0xae;
  if (at[1] == 0x81) return at[2] >= 0xa6 && at[2] <= 0xa9;
  return false;
}

void append_hex(std::string* printed, unsigned char byte) {
  static const char hex[] = "0123456789abcdef";
  *printed += "\\x";
  *printed += hex[byte >> 4];
  *printed += hex[byte & 15];
}

}  // namespace

std::string printable_name(std::string_view name) {
  std::string printed;
  printed.reserve(name.size());
  const auto* at = reinterpret_cast<const unsigned char*>(name.data());
  const unsigned char* const end = at + name.size();
  while (at < end) {
    const unsigned char byte = *at;
    if (byte == '\\') {
      printed += "\\\\";
    } else if (byte == '\n') {
      printed += "\\n";
    } else if (byte == '\t') {
      printed += "\\t";
    } else if (byte == '\r') {
      printed += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      append_hex(&printed, byte);
    } else if (byte < 0x80) {
      printed += static_cast<char>(byte);
    } else {
      // A byte of no valid sequence, or a control's sequence, is escaped byte by byte.
      const std::size_t length = sequence_length(at, end);
      if (length == 0) {
        append_hex(&printed, byte);
      } else {
        const bool hidden = is_hidden_control(at, length);
        for (std::size_t i = 0; i < length; ++i) {
          if (hidden) {
            append_hex(&printed, at[i]);
          } else {
            printed += static_cast<char>(at[i]);
          }
        }
        at += length;
        continue;
      }
    }
    ++at;
  }
  return printed;
}
