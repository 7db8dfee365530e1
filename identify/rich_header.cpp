// SPDX-License-Identifier: GPL-3.0-or-later
// The Rich header that Microsoft's linker writes between the DOS stub and the PE header: found,
// unmasked and hashed as pefile 2023.2.7 does it, and its checksum recomputed.
#include <algorithm>
#include <cstring>
#include <vector>

#include "digest/md5.h"
#include "identify/internal.h"

namespace {

constexpr std::uint32_t dans_mark = 0x536e6144;  // "DanS"
constexpr std::uint32_t rich_mark = 0x68636952;  // "Rich"
constexpr std::size_t header_start = 0x80;       // pefile looks for the header only here

std::uint32_t rotate_left(std::uint32_t value, unsigned count) {
  count &= 31;
  return count == 0 ? value : (value << count) | (value >> (32 - count));
}

}  // namespace

rich_header read_rich_header(const pe_view& view) {
  rich_header rich;
  // pefile: the first "Rich" from 0x80 that ends before the optional header, then the dwords
  // from 0x80 up to the four bytes after it.
  const std::size_t search_end = std::min(view.optional_offset, view.size);
  if (search_end < header_start + 4) return rich;
  const unsigned char* found = nullptr;
  for (std::size_t at = header_start; at + 4 <= search_end; ++at) {
    if (std::memcmp(view.data + at, "Rich", 4) == 0) {
      found = view.data + at;
      break;
    }
  }
  if (found == nullptr) return rich;
  const std::size_t rich_index = static_cast<std::size_t>(found - view.data);
  const std::size_t data_end = std::min(rich_index + 8, view.size);
  const std::size_t count = (data_end - header_start) / 4;
  std::vector<std::uint32_t> words(count);
  for (std::size_t i = 0; i < count; ++i) words[i] = load_u32(view.data + header_start + 4 * i);
  const auto mark = std::find(words.begin(), words.end(), rich_mark);
  // pefile fails outright where the key or the masked "DanS" and its padding are missing.
  if (mark == words.end() || mark + 1 == words.end() || count < 4) return rich;
  const std::uint32_t key = *(mark + 1);
  if ((words[0] ^ key) != dans_mark || words[1] != key || words[2] != key || words[3] != key)
    return rich;

  // The hash: the bytes from 0x80 up to the "Rich" found, unmasked with the key.
  const std::size_t raw_length = rich_index - header_start;
  unsigned char key_bytes[4];
  for (int i = 0; i < 4; ++i) key_bytes[i] = static_cast<unsigned char>(key >> (8 * i));
  std::vector<unsigned char> clear(raw_length);
  for (std::size_t i = 0; i < raw_length; ++i)
    clear[i] = view.data[header_start + i] ^ key_bytes[i % 4];
  digest_state state;
  digest_begin(&state);
  digest_add(&state, clear.data(), static_cast<std::int32_t>(raw_length));
  unsigned char md5[16];
  digest_finish(&state, md5);
  rich.hash = hex_text(md5, sizeof md5);
  rich.present = true;
  rich.stored_checksum = key;

  // The entries: pairs after the four words, up to the one that starts with "Rich".
  std::uint32_t checksum = header_start;
  for (std::size_t i = 0; i < header_start; ++i)
    if (i < 0x3c || i >= 0x40) checksum += rotate_left(view.data[i], static_cast<unsigned>(i));
  for (std::size_t i = 4; i + 1 < count; i += 2) {
    if (words[i] == rich_mark) break;
    const std::uint32_t id = words[i] ^ key;
    const std::uint32_t uses = words[i + 1] ^ key;
    rich.entries.push_back(
        {static_cast<std::uint16_t>(id >> 16), static_cast<std::uint16_t>(id & 0xffff), uses});
    checksum += rotate_left(id, uses);
  }
  rich.computed_checksum = checksum;
  rich.checksum_matches = checksum == key;
  return rich;
}
