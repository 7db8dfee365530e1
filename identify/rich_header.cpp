// SPDX-License-Identifier: GPL-3.0-or-later
// The Rich header that Microsoft's linker writes between the DOS stub and the PE header: found,
// unmasked and hashed as pefile 2023.2.7 does it, and its checksum recomputed.
#include <algorithm>
#include <cstring>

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
  const auto word = [&](std::size_t i) { return load_u32(view.data + header_start + 4 * i); };
  std::size_t mark = 0;
  while (mark < count && word(mark) != rich_mark) ++mark;
  // pefile fails outright where the key or the masked "DanS" and its padding are missing.
  if (mark + 1 >= count || count < 4) return rich;
  const std::uint32_t key = word(mark + 1);
  if ((word(0) ^ key) != dans_mark || word(1) != key || word(2) != key || word(3) != key)
    return rich;

  // The hash: the bytes from 0x80 up to the "Rich" found, unmasked with the key, a block at a
  // time.
  const std::size_t raw_length = rich_index - header_start;
  unsigned char key_bytes[4];
  for (int i = 0; i < 4; ++i) key_bytes[i] = static_cast<unsigned char>(key >> (8 * i));
  digest_state state;
  digest_begin(&state);
  unsigned char clear[4096];
  for (std::size_t done = 0; done < raw_length;) {
    const std::size_t piece = std::min(raw_length - done, sizeof clear);
    for (std::size_t i = 0; i < piece; ++i)
      clear[i] = view.data[header_start + done + i] ^ key_bytes[(done + i) % 4];
    digest_add(&state, clear, static_cast<std::int32_t>(piece));
    done += piece;
  }
  unsigned char md5[16];
  digest_finish(&state, md5);
  rich.hash = hex_text(md5, sizeof md5);
  rich.present = true;
  rich.stored_checksum = key;

  // The entries: pairs after the four words, up to the one that starts with "Rich". All count
  // in the checksum; the first rich_most_entries are kept.
  std::uint32_t checksum = header_start;
  for (std::size_t i = 0; i < header_start; ++i)
    if (i < 0x3c || i >= 0x40) checksum += rotate_left(view.data[i], static_cast<unsigned>(i));
  for (std::size_t i = 4; i + 1 < count; i += 2) {
    if (word(i) == rich_mark) break;
    const std::uint32_t id = word(i) ^ key;
    const std::uint32_t uses = word(i + 1) ^ key;
    if (rich.entries.size() < rich_most_entries) {
      rich.entries.push_back(
          {static_cast<std::uint16_t>(id >> 16), static_cast<std::uint16_t>(id & 0xffff), uses});
    }
    checksum += rotate_left(id, uses);
  }
  rich.computed_checksum = checksum;
  rich.checksum_matches = checksum == key;
  return rich;
}
