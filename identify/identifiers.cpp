// SPDX-License-Identifier: GPL-3.0-or-later
// The identifiers of one image put together: the PE image's own, then the entropies and fuzzy
// digests of the whole file and of each section.
#include "identify/identifiers.h"

#include <fuzzy.h>
#include <tlsh.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "digest/md5.h"
#include "identify/internal.h"
#include "identify/tlsh.h"

std::string hex_text(const unsigned char* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

namespace {

// Adds to counts[v] how many of the `length` bytes at `data` are v.
void count_byte_values(const unsigned char* data, std::size_t length, std::size_t counts[256]) {
  // Four tables, so that runs of one byte value do not wait on one counter.
  std::uint32_t partial[4][256] = {};
  std::size_t i = 0;
  while (i < length) {
    const std::size_t stop = i + std::min<std::size_t>(length - i, std::size_t{1} << 30);
    for (; i + 4 <= stop; i += 4) {
      ++partial[0][data[i]];
      ++partial[1][data[i + 1]];
      ++partial[2][data[i + 2]];
      ++partial[3][data[i + 3]];
    }
    for (; i < stop; ++i) ++partial[0][data[i]];
    for (int v = 0; v < 256; ++v) {
      counts[v] += std::size_t{partial[0][v]} + partial[1][v] + partial[2][v] + partial[3][v];
      partial[0][v] = partial[1][v] = partial[2][v] = partial[3][v] = 0;
    }
  }
}

// The entropy of the `length` bytes at `data`, whose byte values' counts are `counts`.
double entropy_of_counts(const std::size_t counts[256], const unsigned char* data,
                         std::size_t length) {
  if (length == 0) return 0.0;
  // pefile sums in the order in which each byte value first appears (a Counter's), and the
  // order changes the last bits of the sum: find it, stopping once every value present is seen.
  unsigned distinct = 0;
  for (int v = 0; v < 256; ++v) distinct += counts[v] != 0;
  unsigned char order[256];
  bool seen[256] = {};
  unsigned placed = 0;
  for (std::size_t at = 0; at < length && placed < distinct; ++at) {
    if (!seen[data[at]]) {
      seen[data[at]] = true;
      order[placed++] = data[at];
    }
  }
  const double total = static_cast<double>(length);
  const double log_two = std::log(2.0);
  double entropy = 0;
  for (unsigned i = 0; i < placed; ++i) {
    const double p = static_cast<double>(counts[order[i]]) / total;
    entropy -= p * (std::log(p) / log_two);  // Python's math.log(p, 2)
  }
  return entropy;
}

}  // namespace

double shannon_entropy(const unsigned char* data, std::size_t length) {
  std::size_t counts[256] = {};
  count_byte_values(data, length, counts);
  return entropy_of_counts(counts, data, length);
}

int tlsh_distance(std::string_view a, std::string_view b) {
  // libtlsh 3.4.4 reads the 70 digits without the version's "T1".
  const auto read = [](std::string_view digest, Tlsh* tlsh) {
    if (digest.size() != 2 + TLSH_STRING_LEN || !digest.starts_with("T1")) return false;
    const std::string body(digest.substr(2));
    return tlsh->fromTlshStr(body.c_str()) == 0;
  };
  Tlsh first;
  Tlsh second;
  if (!read(a, &first) || !read(b, &second)) return -1;
  return first.totalDiff(&second);
}

int ssdeep_score(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() >= FUZZY_MAX_RESULT || b.size() >= FUZZY_MAX_RESULT) {
    return -1;
  }
  const std::string first(a);
  const std::string second(b);
  return fuzzy_compare(first.c_str(), second.c_str());
}

namespace {

// How many bytes of sections, all told, get fuzzy digests: past this a crafted section table
// (thousands of sections over the same bytes) would make the work grow as sections times the
// file's size. Real files come nowhere near it: their sections cover the file about once.
std::size_t fuzzy_budget_for(std::size_t size) {
  return size > SIZE_MAX / 16 ? SIZE_MAX : 8 * size + (std::size_t{1} << 20);
}

// The sections' identifiers, each range computed once however many sections share it. The
// TLSH digests wait for finish(), which makes them in one pass with the whole file's.
struct section_pass {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  unsigned kinds = 0;
  std::size_t fuzzy_left = 0;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> done;  // range -> index in out
  std::vector<section_identifiers>* out = nullptr;
  std::vector<std::size_t> first;        // for each of out, the index that computed its range
  std::vector<std::size_t> tlsh_wanted;  // the indexes in out whose range takes a TLSH digest
  // The file's byte values counted section by section while the sections come in order and
  // apart, as in nearly every file, so that only the bytes between them are counted again.
  std::size_t file_counts[256] = {};
  bool counts_add_up = true;
  std::vector<std::pair<std::size_t, std::size_t>> counted;  // the sections counted, in order

  void add_to_file_counts(const std::size_t counts[256], std::size_t offset, std::size_t length) {
    if (!counts_add_up || length == 0) return;
    if (!counted.empty() && offset < counted.back().first + counted.back().second) {
      counts_add_up = false;
      return;
    }
    for (int v = 0; v < 256; ++v) file_counts[v] += counts[v];
    counted.emplace_back(offset, length);
  }

  // The whole file's entropy, from the sections' counts where they add up.
  double file_entropy() {
    if (!counts_add_up) return shannon_entropy(data, size);
    std::size_t from = 0;
    for (const auto& [offset, length] : counted) {
      count_byte_values(data + from, offset - from, file_counts);
      from = offset + length;
    }
    count_byte_values(data + from, size - from, file_counts);
    return entropy_of_counts(file_counts, data, size);
  }

  void add(std::string_view name, std::size_t offset, std::size_t length) {
    const auto [found, added] = done.try_emplace({offset, length}, out->size());
    section_identifiers section;
    if (!added) {
      section = (*out)[found->second];
    } else {
      const unsigned char* bytes = data + offset;
      section.offset = offset;
      section.length = length;
      if (kinds & identify_entropy) {
        std::size_t counts[256] = {};
        count_byte_values(bytes, length, counts);
        section.entropy = entropy_of_counts(counts, bytes, length);
        add_to_file_counts(counts, offset, length);
      }
      if ((kinds & (identify_ssdeep | identify_tlsh)) && length <= fuzzy_left) {
        fuzzy_left -= length;
        if ((kinds & identify_ssdeep) && length >= ssdeep_least_section_bytes)
          section.ssdeep = ssdeep_digest(bytes, length);
        if ((kinds & identify_tlsh) && length >= tlsh_least_bytes)
          tlsh_wanted.push_back(out->size());
      }
    }
    section.name = name;
    first.push_back(found->second);
    out->push_back(std::move(section));
  }

  // Makes the TLSH digests of the whole file, into *whole, and of the sections that take one.
  void finish(std::string* whole) {
    std::sort(tlsh_wanted.begin(), tlsh_wanted.end(),
              [this](std::size_t a, std::size_t b) { return (*out)[a].offset < (*out)[b].offset; });
    std::vector<tlsh_range> ranges;
    ranges.reserve(tlsh_wanted.size());
    for (std::size_t index : tlsh_wanted)
      ranges.push_back({(*out)[index].offset, (*out)[index].length});
    std::vector<std::string> digests(ranges.size());
    tlsh_digests(data, size, ranges.data(), ranges.size(), whole, digests.data());
    for (std::size_t i = 0; i < tlsh_wanted.size(); ++i)
      (*out)[tlsh_wanted[i]].tlsh = std::move(digests[i]);
    for (std::size_t i = 0; i < out->size(); ++i)
      if (first[i] != i) (*out)[i].tlsh = (*out)[first[i]].tlsh;
  }
};

}  // namespace

file_identifiers compute_identifiers(const unsigned char* data, std::size_t size, unsigned kinds,
                                     const section_table* table) {
  file_identifiers out;
  out.computed = kinds & identify_all;
  pe_view view;
  out.pe = read_pe_view(data, size, &view);
  if (out.pe && (kinds & identify_imphash)) {
    if (const std::optional<std::string> text = import_hash_text(view)) {
      digest_state state;
      digest_begin(&state);
      // The text is at most a few names for each of pefile's 0x2000 thunks.
      digest_add(&state, text->data(), static_cast<std::int32_t>(text->size()));
      unsigned char md5[16];
      digest_finish(&state, md5);
      out.has_imphash = true;
      out.imphash = hex_text(md5, sizeof md5);
    }
  }
  if (out.pe && (kinds & identify_rich)) out.rich = read_rich_header(view);
  if (out.pe && (kinds & identify_authentihash)) {
    out.authenticode_digest = authenticode_of(view);
    out.has_authenticode = !out.authenticode_digest.sha256.empty();
  }
  if (kinds & identify_ssdeep) out.ssdeep = ssdeep_digest(data, size);

  // An archive's members that are PE images: each one's identifiers as of a file of its own.
  if (table != nullptr && table->archive.found == archive_listing::state::walked) {
    for (std::size_t i = 0; i < table->archive.members.size(); ++i) {
      const member_entry& member = table->archive.members[i];
      if (member.kind != member_kind::object || member.start > size ||
          member.length > size - member.start) {
        continue;
      }
      pe_view member_view;
      const unsigned char* bytes = data + member.start;
      const auto length = static_cast<std::size_t>(member.length);
      if (!read_pe_view(bytes, length, &member_view)) continue;
      member_identifiers& added = out.members.emplace_back();
      added.member = i;
      added.identifiers = compute_identifiers(bytes, length, kinds, nullptr);
      for (section_identifiers& section : added.identifiers.sections)
        section.offset += static_cast<std::size_t>(member.start);
    }
  }
  const unsigned section_kinds = kinds & (identify_entropy | identify_ssdeep | identify_tlsh);
  if (section_kinds == 0) return out;
  section_pass pass;
  pass.data = data;
  pass.size = size;
  pass.kinds = section_kinds;
  pass.fuzzy_left = fuzzy_budget_for(size);
  pass.out = &out.sections;
  if (out.pe) {
    for (const pe_section_header& header : view.sections) {
      const byte_span span = section_bytes(view, header);
      pass.add(header.name, span.offset, span.length);
    }
  } else if (table != nullptr && table->recognised) {
    for (const section_entry& entry : table->sections) {
      if (!entry.in_file) continue;
      const image_range range =
          section_range_in_image(entry.start, entry.length, size, long_sections::digested);
      pass.add(entry.name, range.offset, range.length);
    }
  }
  if (kinds & identify_entropy) out.entropy = pass.file_entropy();
  if (kinds & identify_tlsh) pass.finish(&out.tlsh);
  return out;
}

bool parse_identifier_kinds(std::string_view list, unsigned* kinds) {
  static constexpr struct {
    std::string_view name;
    unsigned kinds;
  } names[] = {{"imphash", identify_imphash},
               {"rich", identify_rich},
               {"authentihash", identify_authentihash},
               {"entropy", identify_entropy},
               {"ssdeep", identify_ssdeep},
               {"tlsh", identify_tlsh},
               {"all", identify_all}};
  *kinds = 0;
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    unsigned found = 0;
    for (const auto& known : names)
      if (known.name == name) found = known.kinds;
    if (found == 0) return false;
    *kinds |= found;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

const char* signature_state_name(signature_state state) {
  switch (state) {
    case signature_state::absent:
      return "absent";
    case signature_state::outside_file:
      return "outside_file";
    case signature_state::malformed:
      return "malformed";
    case signature_state::matches:
      return "matches";
    case signature_state::differs:
      return "differs";
  }
  return "absent";
}
