// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the keys that similar files a TLSH or ssdeep digest under, and the comparisons it
// ranks by, on any text taken for a digest, as an index that a stranger made can hold. Each gives
// a bounded answer: 16 bands or none, no more 7-grams than the digest has characters, distances
// and scores in their ranges, a digest that parses at distance 0 or score 100 from itself, and
// two well-formed ssdeep digests that libfuzzy scores above 0 sharing a key (else similar would
// never find one from the other).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "identify/identifiers.h"
#include "index/database.h"

namespace {

// Names the line of the property that fails, for the run that reproduces a finding.
void require(bool holds, int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%d: the property fails\n", __FILE__, line);
  std::abort();
}

void check_bands(std::string_view tlsh, const std::vector<std::int64_t>& keys) {
  require(keys.empty() || static_cast<std::int64_t>(keys.size()) == tlsh_bands);
  require(keys.empty() || (tlsh.size() == 72 && tlsh.starts_with("T1")));
  for (std::size_t band = 0; band < keys.size(); ++band) {
    const std::int64_t value = keys[band] - (static_cast<std::int64_t>(band) << 16);
    require(value >= 0 && value <= 0xffff);
  }
}

void check_grams(std::string_view ssdeep, const std::vector<std::string>& keys) {
  require(keys.size() <= ssdeep.size());
  require(std::is_sorted(keys.begin(), keys.end()));
  require(std::adjacent_find(keys.begin(), keys.end()) == keys.end());
  for (const std::string& key : keys) {
    const std::size_t colon = key.find(':');
    require(colon != std::string::npos && colon > 0 && colon <= 11);
    // A 7-gram at its block size, or the one key of a digest that has none: the whole of it,
    // its parts cut.
    if (key.size() - colon - 1 != ssdeep_gram_length) {
      require(keys.size() == 1 && key.find(':', colon + 1) != std::string::npos &&
              key.size() <= ssdeep.size());
    }
  }
}

// A digest as libfuzzy writes one: a block size of 3 times a power of 2, then two parts of its
// base64 alphabet, of at most 64 and 32 characters, with no file name after them.
bool well_formed_ssdeep(std::string_view ssdeep) {
  const std::size_t first = ssdeep.find(':');
  if (first == std::string_view::npos || first == 0 || first > 10) return false;
  std::uint64_t block = 0;
  for (const char c : ssdeep.substr(0, first)) {
    if (c < '0' || c > '9') return false;
    block = block * 10 + static_cast<unsigned>(c - '0');
  }
  if (block < 3 || block % 3 != 0 || ((block / 3) & (block / 3 - 1)) != 0) return false;
  const std::size_t second = ssdeep.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view one = ssdeep.substr(first + 1, second - first - 1);
  const std::string_view two = ssdeep.substr(second + 1);
  if (one.size() > 64 || two.size() > 32) return false;
  for (const std::string_view part : {one, two}) {
    for (const char c : part) {
      const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
      if (!base64) return false;
    }
  }
  return true;
}

bool share_a_key(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return !both.empty();
}

}  // namespace

// The input is two digests, split at its first line feed (one digest twice without one).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\n');
  const std::string_view a = text.substr(0, split);
  const std::string_view b = split == std::string_view::npos ? a : text.substr(split + 1);

  std::vector<std::int64_t> bands_a;
  std::vector<std::int64_t> bands_b;
  tlsh_band_keys(a, &bands_a);
  tlsh_band_keys(b, &bands_b);
  check_bands(a, bands_a);
  check_bands(b, bands_b);
  const int self = tlsh_distance(a, a);
  require(self == -1 || self == 0);
  // A digest that libtlsh reads has a body of hexadecimal digits, so its bands.
  if (self == 0) require(!bands_a.empty());
  const int distance = tlsh_distance(a, b);
  require(distance >= -1);
  require(distance == tlsh_distance(b, a));
  require((distance >= 0) == (self == 0 && tlsh_distance(b, b) == 0));

  std::vector<std::string> grams_a;
  std::vector<std::string> grams_b;
  ssdeep_gram_keys(a, &grams_a);
  ssdeep_gram_keys(b, &grams_b);
  check_grams(a, grams_a);
  check_grams(b, grams_b);
  const int own = ssdeep_score(a, a);
  require(own == -1 || own == 100);
  const int score = ssdeep_score(a, b);
  require(score >= -1 && score <= 100);
  if (score > 0 && well_formed_ssdeep(a) && well_formed_ssdeep(b)) {
    require(share_a_key(grams_a, grams_b));
  }
  return 0;
}
