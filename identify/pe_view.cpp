// SPDX-License-Identifier: GPL-3.0-or-later
// A PE image's headers and section table read as pefile reads them, every read range-checked.
#include "identify/pe_view.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t dos_header_size = 64;
constexpr std::size_t file_header_size = 20;
constexpr std::size_t section_header_size = 40;
constexpr unsigned most_sections = 0x800;
constexpr unsigned most_directories = 16;

// pefile's rounding of a raw pointer: to 0x200 once the file alignment is that or more.
std::uint64_t adjust_file_alignment(std::uint64_t value, std::uint32_t file_alignment) {
  if (file_alignment < 0x200) return value;
  return value / 0x200 * 0x200;
}

// pefile's rounding of a section's address: to the section alignment, or to the file alignment
// where the section alignment is under a page.
std::uint64_t adjust_section_alignment(std::uint64_t value, std::uint32_t section_alignment,
                                       std::uint32_t file_alignment) {
  if (section_alignment < 0x1000) section_alignment = file_alignment;
  if (section_alignment != 0 && value % section_alignment != 0)
    return value / section_alignment * section_alignment;
  return value;
}

// The bytes [offset, end) of the image as a Python slice gives them: clipped to the image,
// empty when they do not meet it.
byte_span slice(std::size_t size, std::uint64_t offset, std::uint64_t end) {
  if (offset >= size || end <= offset) return {};
  return {static_cast<std::size_t>(offset),
          static_cast<std::size_t>(std::min<std::uint64_t>(end, size) - offset)};
}

// What a section's get_data(rva, length) gives.
byte_span section_slice(const pe_view& view, const pe_section_header& section, std::uint64_t rva,
                        std::uint64_t length) {
  const std::uint64_t offset = rva - section.address_adjusted + section.raw_pointer_adjusted;
  std::uint64_t end = offset + length;
  const std::uint64_t raw_end = std::uint64_t{section.raw_pointer} + section.raw_size;
  if (end > raw_end) end = raw_end;
  return slice(view.size, offset, end);
}

}  // namespace

bool read_pe_view(const unsigned char* data, std::size_t size, pe_view* view) {
  *view = pe_view{};
  view->data = data;
  view->size = size;
  if (size < dos_header_size) return false;
  if (load_u16(data) != 0x5a4d) return false;  // "MZ"
  const std::uint64_t nt_offset = load_u32(data + 0x3c);
  if (nt_offset > size) return false;
  if (size - nt_offset < 4 || load_u32(data + nt_offset) != 0x00004550) return false;  // "PE\0\0"
  if (size - nt_offset - 4 < file_header_size) return false;
  const unsigned char* file_header = data + nt_offset + 4;
  const unsigned section_count = load_u16(file_header + 2);
  const std::uint64_t optional_offset = nt_offset + 4 + file_header_size;
  const std::uint64_t sections_offset = optional_offset + load_u16(file_header + 16);

  // The optional header, padded with zeros where the file ends inside it (pefile takes one
  // that has 69 bytes, 73 for PE32+).
  unsigned char optional[112] = {};
  const std::size_t available =
      optional_offset < size ? static_cast<std::size_t>(size - optional_offset) : 0;
  std::memcpy(optional, data + optional_offset, std::min(available, sizeof optional));
  view->pe32_plus = load_u16(optional) == 0x20b;
  const std::size_t optional_size = view->pe32_plus ? 112 : 96;
  if (available < optional_size && available < (view->pe32_plus ? 73u : 69u)) return false;
  view->optional_offset = static_cast<std::size_t>(optional_offset);
  view->section_alignment = load_u32(optional + 32);
  view->file_alignment = load_u32(optional + 36);
  view->size_of_headers = load_u32(optional + 60);
  const std::uint32_t directory_count =
      load_u32(optional + (view->pe32_plus ? 108 : 92)) & 0x7fffffff;

  // The data directories; an entry that the file cuts short reads as zeros.
  std::uint64_t entry = optional_offset + optional_size;
  for (std::uint32_t i = 0; i < directory_count && i < most_directories; ++i, entry += 8) {
    if (entry == size) break;
    unsigned char bytes[8] = {};
    if (entry < size) std::memcpy(bytes, data + entry, std::min<std::uint64_t>(8, size - entry));
    view->directories.push_back(
        {load_u32(bytes), load_u32(bytes + 4), static_cast<std::size_t>(entry)});
  }

  // The section table: pefile stops at a header of zeros or at the file's end, skips one with
  // three of its five complaints, and refuses the file when the end cuts a header short.
  for (unsigned i = 0; i < section_count && i < most_sections; ++i) {
    const std::uint64_t at = sections_offset + std::uint64_t{section_header_size} * i;
    if (at >= size) break;
    if (size - at < section_header_size) return false;
    const unsigned char* header = data + at;
    if (std::all_of(header, header + section_header_size, [](unsigned char b) { return b == 0; }))
      break;
    pe_section_header section;
    section.index = i;
    section.name.assign(reinterpret_cast<const char*>(header),
                        strnlen(reinterpret_cast<const char*>(header), 8));
    section.virtual_size = load_u32(header + 8);
    section.virtual_address = load_u32(header + 12);
    section.raw_size = load_u32(header + 16);
    section.raw_pointer = load_u32(header + 20);
    section.characteristics = load_u32(header + 36);
    section.raw_pointer_adjusted = adjust_file_alignment(section.raw_pointer, view->file_alignment);
    section.address_adjusted = adjust_section_alignment(
        section.virtual_address, view->section_alignment, view->file_alignment);
    int complaints = 0;
    if (std::uint64_t{section.raw_size} + section.raw_pointer > size) ++complaints;
    if (section.raw_pointer_adjusted > size) ++complaints;
    if (section.virtual_size > 0x10000000) ++complaints;
    if (section.address_adjusted > 0x10000000) ++complaints;
    if (view->file_alignment != 0 && section.raw_pointer % view->file_alignment != 0) ++complaints;
    if (complaints >= 3) break;
    view->sections.push_back(std::move(section));
  }
  std::stable_sort(view->sections.begin(), view->sections.end(),
                   [](const pe_section_header& a, const pe_section_header& b) {
                     return a.virtual_address < b.virtual_address;
                   });

  // What each section answers for: its raw size or its virtual size, whichever is more, or its
  // virtual size when the file cannot hold its raw data, cut at the next section's address.
  for (std::size_t i = 0; i < view->sections.size(); ++i) {
    pe_section_header& section = view->sections[i];
    std::uint64_t length;
    if (section.raw_pointer_adjusted > size ||
        size - section.raw_pointer_adjusted < section.raw_size)
      length = section.virtual_size;
    else
      length = std::max(section.raw_size, section.virtual_size);
    if (i + 1 < view->sections.size()) {
      const std::uint64_t next = view->sections[i + 1].virtual_address;
      if (next > section.virtual_address && section.address_adjusted + length > next)
        length = next - section.address_adjusted;
    }
    section.first_address = section.address_adjusted;
    section.end_address = section.address_adjusted + length;
  }

  // The headers' bytes, which an address outside every section reads first.
  const std::uint64_t table_end =
      section_count > 0 && !view->sections.empty()
          ? sections_offset + std::uint64_t{section_header_size} * section_count
          : sections_offset;
  std::uint64_t lowest = 0;
  bool any = false;
  for (const pe_section_header& section : view->sections) {
    if (section.raw_pointer == 0) continue;
    if (!any || section.raw_pointer_adjusted < lowest) lowest = section.raw_pointer_adjusted;
    any = true;
  }
  const std::uint64_t header_end = (!any || lowest == 0 || lowest < table_end) ? table_end : lowest;
  view->header_length = static_cast<std::size_t>(std::min<std::uint64_t>(header_end, size));
  return true;
}

const pe_section_header* section_of_address(const pe_view& view, std::uint64_t rva) {
  const auto holds = [rva](const pe_section_header& section) {
    return section.first_address <= rva && rva < section.end_address;
  };
  if (view.last_used != nullptr && holds(*view.last_used)) return view.last_used;
  for (const pe_section_header& section : view.sections) {
    if (holds(section)) {
      view.last_used = &section;
      return &section;
    }
  }
  return nullptr;
}

byte_span bytes_at_address(const pe_view& view, std::uint64_t rva, std::uint64_t length,
                           bool* failed) {
  *failed = false;
  if (const pe_section_header* section = section_of_address(view, rva))
    return section_slice(view, *section, rva, length);
  if (rva < view.header_length) return slice(view.header_length, rva, rva + length);
  if (rva < view.size) return slice(view.size, rva, rva + length);
  *failed = true;
  return {};
}

std::string_view string_at_address(const pe_view& view, std::uint64_t rva, std::size_t limit) {
  const pe_section_header* section = section_of_address(view, rva);
  const byte_span span = section != nullptr ? section_slice(view, *section, rva, limit)
                                            : slice(view.size, rva, rva + limit);
  const char* start = reinterpret_cast<const char*>(view.data) + span.offset;
  return {start, strnlen(start, span.length)};
}

byte_span section_bytes(const pe_view& view, const pe_section_header& section) {
  std::uint64_t end = section.raw_pointer_adjusted + section.raw_size;
  const std::uint64_t raw_end = std::uint64_t{section.raw_pointer} + section.raw_size;
  if (end > raw_end) end = raw_end;
  return slice(view.size, section.raw_pointer_adjusted, end);
}

bool address_unmapped(const pe_view& view, std::uint64_t rva) {
  return section_of_address(view, rva) == nullptr && rva >= view.size;
}
