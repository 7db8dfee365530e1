// SPDX-License-Identifier: GPL-3.0-or-later
// The import hash: the import directory walked as pefile 2023.2.7 walks it, its names put in
// pefile's normal form, and their MD5.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "identify/identifiers.h"
#include "identify/internal.h"
#include "identify/ordinal_names.h"
#include "identify/pe_view.h"

namespace {

// pefile's bounds, which keep a crafted table's walk short.
constexpr unsigned most_import_symbols = 0x2000;  // thunks read over the whole directory
constexpr std::size_t most_name_length = 0x200;
constexpr std::uint64_t most_address_spread = 128u << 20;
constexpr unsigned most_repeated_addresses = 15;
constexpr unsigned most_failed_descriptors = 5;

// pefile's AddressSet: the least and the most of the addresses seen, and whether one repeats.
struct address_set {
  std::vector<std::uint64_t> seen;  // sorted
  std::uint64_t least = 0;
  std::uint64_t most = 0;

  std::uint64_t spread() const { return seen.empty() ? 0 : most - least; }
  // Adds `address`; true when it was there already.
  bool add(std::uint64_t address) {
    const auto at = std::lower_bound(seen.begin(), seen.end(), address);
    if (at != seen.end() && *at == address) return true;
    least = seen.empty() ? address : std::min(least, address);
    most = seen.empty() ? address : std::max(most, address);
    seen.insert(at, address);
    return false;
  }
};

// One entry of a lookup or address table, as it was read.
struct thunk {
  std::uint64_t value;
};

// pefile's get_import_table: the thunks from `rva`, none where a read fails (its None) or the
// table looks crafted (its []), which parse_imports takes alike. `symbols` counts thunks over
// the whole directory.
void read_table(const pe_view& view, std::uint64_t rva, std::int64_t max_length, unsigned* symbols,
                std::vector<thunk>* table) {
  table->clear();
  const std::uint64_t width = view.pe32_plus ? 8 : 4;
  const std::uint64_t ordinal_flag = view.pe32_plus ? 0x8000000000000000u : 0x80000000u;
  const std::uint64_t start = rva;
  unsigned repeated = 0;
  address_set low, high;
  while (rva != 0) {
    if (static_cast<std::int64_t>(rva) >= static_cast<std::int64_t>(start) + max_length) break;
    if (*symbols > most_import_symbols) break;
    ++*symbols;
    if (repeated >= most_repeated_addresses || low.spread() > most_address_spread ||
        high.spread() > most_address_spread) {
      table->clear();
      return;
    }
    bool failed = false;
    const byte_span span = bytes_at_address(view, rva, width, &failed);
    if (failed || span.length != width) {
      table->clear();
      return;
    }
    const unsigned char* at = view.data + span.offset;
    const std::uint64_t value = view.pe32_plus ? load_u64(at) : load_u32(at);
    if (value >= start && value <= rva) break;  // the data overlaps the table itself
    if (value != 0) {
      if (value & ordinal_flag) {
        if ((value & 0x7fffffff) > 0xffff) {
          table->clear();
          return;
        }
      } else if (value >= (std::uint64_t{1} << 32) ? high.add(value) : low.add(value)) {
        ++repeated;
      }
    }
    if (value == 0) break;
    rva += width;
    table->push_back({value});
  }
}

// pefile's test of a function name: letters, digits and "._?@$()<>".
bool valid_function_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("._?@$()<>", c) != nullptr;
  });
}

// pefile's test of a DLL's name: letters, digits, "!#$%&'()-@^_`{}~+,.;=[]" and the slashes.
bool valid_dll_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("!#$%&'()-@^_`{}~+,.;=[]\\/", c) != nullptr);
  });
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One imported symbol: its name, or else its ordinal.
struct import_symbol {
  bool by_name;
  std::string name;
  unsigned ordinal;
};

// pefile's parse_imports: false where it raises (an entry with neither name nor ordinal).
bool read_imports(const pe_view& view, std::uint32_t lookup_rva, std::uint32_t address_rva,
                  std::int64_t max_length, unsigned* symbols, std::vector<import_symbol>* out) {
  out->clear();
  std::vector<thunk> lookup, addresses;
  read_table(view, lookup_rva, max_length, symbols, &lookup);
  read_table(view, address_rva, max_length, symbols, &addresses);
  if (lookup.empty() && addresses.empty()) return true;
  const std::vector<thunk>& table = !lookup.empty() ? lookup : addresses;
  const std::uint64_t ordinal_flag = view.pe32_plus ? 0x8000000000000000u : 0x80000000u;
  const std::uint64_t address_mask = view.pe32_plus ? 0x7fffffffffffffffu : 0x7fffffffu;
  std::size_t invalid = 0;
  for (std::size_t index = 0; index < table.size(); ++index) {
    const thunk& entry = table[index];
    if (entry.value & ordinal_flag) {
      const unsigned ordinal = static_cast<unsigned>(entry.value & 0xffff);
      if (ordinal != 0) out->push_back({false, {}, ordinal});
      continue;
    }
    bool failed = false;
    bytes_at_address(view, entry.value & address_mask, 2, &failed);
    if (failed) return false;  // neither a name nor an ordinal: pefile gives up on the DLL
    std::string_view name = string_at_address(view, entry.value + 2, most_name_length);
    if (!valid_function_name(name)) {                        // pefile's "*invalid*", which it skips
      if (invalid > 1000 && invalid == index) return false;  // nothing but invalid names
      ++invalid;
      continue;
    }
    if (!name.empty()) out->push_back({true, std::string(name), 0});
  }
  return true;
}

}  // namespace

std::optional<std::string> import_hash_text(const pe_view& view) {
  if (view.directories.size() < 2 || view.directories[1].address == 0) return std::nullopt;
  std::uint64_t rva = view.directories[1].address;
  unsigned symbols = 0;
  unsigned failures = 0;
  std::string joined;
  bool any = false;
  std::vector<import_symbol> imports;
  for (;;) {
    bool failed = false;
    const byte_span span = bytes_at_address(view, rva, 20, &failed);
    if (failed || span.length != 20) break;
    const unsigned char* at = view.data + span.offset;
    if (std::all_of(at, at + 20, [](unsigned char b) { return b == 0; })) break;
    const std::uint32_t lookup_rva = load_u32(at);
    const std::uint32_t name_rva = load_u32(at + 12);
    const std::uint32_t address_rva = load_u32(at + 16);
    const std::int64_t descriptor_offset = static_cast<std::int64_t>(span.offset);
    rva += 20;
    // How far the tables may run: to the file's end, or back to this descriptor where they
    // lie before it.
    std::int64_t max_length = static_cast<std::int64_t>(view.size) - descriptor_offset;
    const std::int64_t next = static_cast<std::int64_t>(rva);
    if (next > lookup_rva || next > address_rva)
      max_length = std::max(next - std::int64_t{lookup_rva}, next - std::int64_t{address_rva});
    const bool read = read_imports(view, lookup_rva, address_rva, max_length, &symbols, &imports);
    if (!read) imports.clear();
    if (failures > most_failed_descriptors) break;
    if (imports.empty()) {
      ++failures;
      continue;
    }
    std::string_view dll = string_at_address(view, name_rva, most_name_length);
    if (!valid_dll_name(dll)) dll = "*invalid*";
    if (dll.empty()) continue;
    const std::string dll_lower = lowered(dll);
    const ordinal_library library = ordinal_library_of(dll_lower);
    std::string library_name = dll_lower;
    const std::size_t dot = library_name.rfind('.');
    if (dot != std::string::npos) {
      const std::string_view extension = std::string_view(library_name).substr(dot + 1);
      if (extension == "dll" || extension == "ocx" || extension == "sys") library_name.resize(dot);
    }
    for (const import_symbol& symbol : imports) {
      std::string function;
      if (symbol.by_name) {
        function = lowered(symbol.name);
      } else if (const char* known = ordinal_name_of(library, symbol.ordinal)) {
        function = lowered(known);
      } else {
        function = "ord" + std::to_string(symbol.ordinal);
      }
      if (any) joined += ',';
      joined += library_name;
      joined += '.';
      joined += function;
      any = true;
    }
  }
  // pefile keeps no import directory when no descriptor gave a symbol, and its hash is then empty.
  if (!any) return std::nullopt;
  return joined;
}
