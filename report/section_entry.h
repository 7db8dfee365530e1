// SPDX-License-Identifier: GPL-3.0-or-later
// The records that the section listing and the archive walk share: a section as libbfd
// reports it, and a range of the image to digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

// A range of the image: `length` bytes from `offset`, all of them inside the image.
struct image_range {
  std::size_t offset;
  std::size_t length;
};

// What a section of 2^31 bytes or more is digested as.
enum class long_sections {
  // The report's rule, kept for the scripts that compare reports: an add of so long a length is
  // ignored, so its digest is the empty message's.
  as_empty,
  // Every byte of the range that the file holds, as for any other section: the batch program's
  // records.
  digested,
};

// One section as libbfd reports it: its position in the whole file and its length in
// bytes, which need not lie inside the file.
struct section_entry {
  unsigned index;
  std::string_view name;  // as the file has it, control bytes included; see section_names
  std::uint64_t start;
  std::uint64_t length;
  // False for a section that libbfd makes in memory (a short import's), which has no bytes
  // in the file: its start means nothing and it has no digest.
  bool in_file = true;
};

// Where a table's section names are kept, each once however many sections name it: an ELF
// file can point thousands of sections at one long string, which kept once per section
// would cost gigabytes for a file of one megabyte. Entries hold views of these names, so
// the store lives as long as they do.
struct section_names {
  section_names() = default;
  // A copy's entries would still view the original's names.
  section_names(const section_names&) = delete;
  section_names& operator=(const section_names&) = delete;
  section_names(section_names&&) = default;
  section_names& operator=(section_names&&) = default;

  std::deque<std::string> kept;  // a deque, so that adding a name moves none of the others
  // libbfd's strings of the handle now being read, by address. A handle's memory can be
  // reused by the next, so this is cleared before each.
  std::unordered_map<const char*, std::string_view> of_address;
};

// The kept copy of `name`, one of the strings of the libbfd handle being read.
inline std::string_view keep_section_name(section_names* names, const char* name) {
  const auto [found, added] = names->of_address.try_emplace(name);
  if (added) found->second = names->kept.emplace_back(name);
  return found->second;
}

// What a listing may print of names, so that a crafted file cannot make its report (and the
// memory behind it) grow as sections times a name's length: every name listed counts, each time
// it is listed, against the file's size and this allowance. A real file comes nowhere near it.
constexpr std::size_t name_allowance = 65536;

struct name_budget {
  std::size_t used = 0;
  std::size_t limit = 0;  // the file's size and name_allowance
};

inline name_budget budget_for(std::size_t file_size) { return {0, file_size + name_allowance}; }

// Counts a name of `length` bytes against the budget; false, counting nothing, once the names
// would come to more than it allows.
inline bool take_name(name_budget* budget, std::size_t length) {
  if (length > budget->limit - budget->used) return false;
  budget->used += length;
  return true;
}
