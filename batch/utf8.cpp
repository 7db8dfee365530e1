// SPDX-License-Identifier: GPL-3.0-or-later
// Strict UTF-8: telling it, and making text of bytes that are not.
#include "batch/utf8.h"

std::size_t utf8_sequence_length(const unsigned char* at, const unsigned char* end) {
  const unsigned char lead = at[0];
  if (lead < 0x80) return 1;
  if (lead < 0xc2) return 0;  // a continuation byte, or an overlong lead
  std::size_t following;
  // The range of the byte after the lead, which rules out overlong forms, surrogates and code
  // points past U+10FFFF; every later byte's is 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead < 0xe0) {
    following = 1;
  } else if (lead < 0xf0) {
    following = 2;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead < 0xf5) {
    following = 3;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - at) <= following) return 0;
  for (std::size_t i = 1; i <= following; ++i) {
    if (at[i] < low || at[i] > high) return 0;
    low = 0x80;
    high = 0xbf;
  }
  return following + 1;
}

bool is_utf8(std::string_view text) {
  const auto* next = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = next + text.size();
  while (next != end) {
    const std::size_t length = utf8_sequence_length(next, end);
    if (length == 0) return false;
    next += length;
  }
  return true;
}

std::string utf8_text(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  const auto* next = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = next + text.size();
  while (next != end) {
    const std::size_t length = utf8_sequence_length(next, end);
    if (length == 0) {
      valid.append("\xef\xbf\xbd");  // U+FFFD, for this byte alone
      ++next;
      continue;
    }
    valid.append(reinterpret_cast<const char*>(next), length);
    next += length;
  }
  return valid;
}
