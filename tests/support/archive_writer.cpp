// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the archive layouts that libbfd's ar, Mach-O fat and AIX archive readers read.
#include "tests/support/archive_writer.h"

#include <algorithm>

namespace fixture {
namespace {

// Lays out archives byte by byte in memory, text fields through padded `field` strings and binary
// ones at fixed offsets. The ar and AIX writers go over their members twice, since what comes
// early in the file (the name table, the offset of the next header) depends on members that come
// later. Optional values in a member or slice replace what the writer would have computed, which
// is how tests get damaged files; apart from a slice's offset, they change only header fields and
// leave the data where it was.
void append(bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

void append(bytes& out, const bytes& data) { out.insert(out.end(), data.begin(), data.end()); }

// `text` left-aligned in a field of `width` bytes padded with spaces, cut if longer.
std::string field(const std::string& text, std::size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

// Writes the highest byte first: 0xcafebabe becomes ca, fe, ba, be. It doesn't grow `out`, so the
// four bytes at `offset` must already exist.
void put_u32_big(bytes& out, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

void append_ar_header(bytes& out, const std::string& name_field, const std::string& size_field,
                      const std::string& end_field) {
  // The widths add up to the 60-byte header: 16 + 12 + 6 + 6 + 8 + 10, and 2 for the end marker. A
  // longer end_field is cut to two bytes, but a shorter one isn't padded and makes the header
  // shorter.
  append(out, field(name_field, 16) + field("0", 12) + field("0", 6) + field("0", 6) +
                  field("644", 8) + field(size_field, 10) + end_field.substr(0, 2));
}

}  // namespace

bytes write_ar_archive(const std::vector<ar_member>& members, const std::string& magic) {
  bytes out;
  append(out, magic);
  std::string names;
  std::vector<std::string> name_fields;
  for (const ar_member& member : members) {
    // The closing slash takes one of the field's 16 bytes, which leaves 15 for the name.
    if (member.name.size() <= 15) {
      name_fields.push_back(member.name + "/");
    } else {
      std::string reference = "/";
      // The reference is the name's offset in the table, so it is read before the name is added.
      // If the first long name has 20 bytes, it gets "/0" and the next gets "/22", as each entry
      // also holds a slash and a line end.
      reference += std::to_string(names.size());
      name_fields.push_back(reference);
      names += member.name + "/\n";
    }
  }
  if (!names.empty()) {
    append_ar_header(out, "//", std::to_string(names.size()), "`\n");
    append(out, names);
    // The padding byte isn't counted in the size field written above; readers round up to the even
    // offset themselves.
    if (out.size() % 2 != 0) out.push_back('\n');
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ar_member& member = members[i];
    append_ar_header(out, member.name_field.value_or(name_fields[i]),
                     member.size_field.value_or(std::to_string(member.data.size())),
                     member.end_field.value_or("`\n"));
    append(out, member.data);
    if (out.size() % 2 != 0) out.push_back('\n');
  }
  return out;
}

bytes write_universal(const std::vector<fat_slice>& slices) {
  constexpr std::size_t header_size = 8;
  constexpr std::size_t entry_size = 20;
  // Header and entries are made as zeros first, so that they can be filled in while the data grows
  // behind them. Two slices give 8 + 2 * 20 = 48 bytes.
  bytes out(header_size + entry_size * slices.size());
  put_u32_big(out, 0, 0xcafebabe);
  put_u32_big(out, 4, static_cast<std::uint32_t>(slices.size()));
  std::size_t cursor = out.size();
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const fat_slice& slice = slices[i];
    // Rounds up to a multiple of 16: with two slices the first starts at 48, and if it holds 5
    // bytes, the second moves from 53 to 64.
    cursor = (cursor + 15) / 16 * 16;
    const std::uint32_t offset = slice.offset.value_or(static_cast<std::uint32_t>(cursor));
    const std::size_t entry = header_size + entry_size * i;
    put_u32_big(out, entry, slice.cpu_type);
    put_u32_big(out, entry + 4, slice.cpu_subtype);
    put_u32_big(out, entry + 8, offset);
    put_u32_big(out, entry + 12,
                slice.size.value_or(static_cast<std::uint32_t>(slice.data.size())));
    put_u32_big(out, entry + 16, 4);  // aligned to 2^4
    // Grows the file but never shrinks it, filling gaps with zeros. A given offset that lies
    // within earlier bytes makes the copy below overwrite them, even the header or the entries.
    if (out.size() < offset + slice.data.size()) out.resize(offset + slice.data.size());
    std::copy(slice.data.begin(), slice.data.end(), out.begin() + offset);
    cursor = std::max<std::size_t>(cursor, offset + slice.data.size());
  }
  return out;
}

bytes write_aix_archive(const std::vector<aix_member>& members,
                        std::vector<std::uint64_t>* member_offsets) {
  constexpr std::size_t file_header_size = 68;
  constexpr std::size_t member_header_size = 88;
  // Each member's header at an even offset after the one before.
  std::vector<std::uint64_t> offsets;
  // This pass must count the same bytes that the second one writes. A first member named "a.o"
  // with 5 bytes of data takes 88 + 3 + 1 + 2 + 5 = 99, which ends at 167, so the next header
  // begins at 168.
  std::uint64_t cursor = file_header_size;
  for (const aix_member& member : members) {
    offsets.push_back(cursor);
    cursor +=
        member_header_size + member.name.size() + member.name.size() % 2 + 2 + member.data.size();
    cursor += cursor % 2;
  }
  bytes out;
  const std::string first = members.empty() ? "0" : std::to_string(offsets.front());
  const std::string last = members.empty() ? "0" : std::to_string(offsets.back());
  append(out, "<aiaff>\n" + field("0", 12) + field("0", 12) + field(first, 12) + field(last, 12) +
                  field("0", 12));
  for (std::size_t i = 0; i < members.size(); ++i) {
    const aix_member& member = members[i];
    // A given next_offset changes only this link; the real positions and the backward links stay
    // as computed, so a test can make the chain loop or point outside the file.
    const std::uint64_t next =
        member.next_offset.value_or(i + 1 < members.size() ? offsets[i + 1] : 0);
    const std::uint64_t previous = i == 0 ? 0 : offsets[i - 1];
    append(out, field(std::to_string(member.data.size()), 12) + field(std::to_string(next), 12) +
                    field(std::to_string(previous), 12) + field("0", 12) + field("0", 12) +
                    field("0", 12) + field("644", 12) +
                    field(std::to_string(member.name.size()), 4));
    append(out, member.name);
    if (member.name.size() % 2 != 0) out.push_back(0);
    append(out, "`\n");
    append(out, member.data);
    if (out.size() % 2 != 0) out.push_back(0);
  }
  if (member_offsets != nullptr) *member_offsets = offsets;
  return out;
}

bytes short_import(std::uint16_t machine, const std::string& symbol, const std::string& dll,
                   bool data) {
  bytes out(20);
  put_u16(out, 0, 0);       // Sig1: IMAGE_FILE_MACHINE_UNKNOWN
  put_u16(out, 2, 0xffff);  // Sig2
  put_u16(out, 4, 0);       // Version
  put_u16(out, 6, machine);
  put_u32(out, 8, 0);  // TimeDateStamp
  // Counts what follows the 20-byte header, both names with their closing zeros: demo_function and
  // demo.dll give 14 + 9 = 23.
  put_u32(out, 12, static_cast<std::uint32_t>(symbol.size() + 1 + dll.size() + 1));
  put_u16(out, 16, 0);  // Hint
  // Type (code or data) in bits 0-1, name type 1 (the symbol's own name) in bits 2-4.
  put_u16(out, 18, static_cast<std::uint16_t>((data ? 1 : 0) | 1 << 2));
  append(out, symbol);
  out.push_back(0);
  append(out, dll);
  out.push_back(0);
  return out;
}

}  // namespace fixture
