// Listing sections through libbfd.
#include "report/sections.h"

#include <bfd.h>

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <memory>

#include "digest/md5.h"

namespace {

struct bfd_closer {
  void operator()(bfd* handle) const { bfd_close(handle); }
};
using bfd_handle = std::unique_ptr<bfd, bfd_closer>;

// What print_section needs, handed through bfd_map_over_sections' opaque pointer.
struct section_listing {
  const file_image* image;
  std::FILE* out;
};

void print_section(bfd* handle, asection* section, void* opaque) {
  const auto* listing = static_cast<const section_listing*>(opaque);
  const std::uint64_t length = bfd_section_size(section) / bfd_octets_per_byte(handle, section);
  const auto start = static_cast<std::uint64_t>(section->filepos);

  const image_range range = section_range_in_image(start, length, listing->image->size);
  digest_state state;
  digest_begin(&state);
  digest_add(&state, listing->image->data() + range.offset,
             static_cast<std::int32_t>(range.length));
  unsigned char digest[16];
  digest_finish(&state, digest);

  std::fprintf(listing->out, "\t%2u  %-13s  %08" PRIx64 "  %08" PRIx64 "  ", section->index,
               section->name, start, length);
  print_digest_text(digest, listing->out);
  std::fputc('\n', listing->out);
}

}  // namespace

image_range section_range_in_image(std::uint64_t start, std::uint64_t length,
                                   std::size_t image_size) {
  constexpr std::uint64_t longest_add = std::numeric_limits<std::int32_t>::max();
  if (length > longest_add || start >= image_size) return {0, 0};
  const auto offset = static_cast<std::size_t>(start);
  return {offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, image_size - offset))};
}

bool list_sections(const char* path, const file_image& image, std::FILE* out) {
  bfd_init();
  bfd_handle handle(bfd_openr(path, nullptr));
  if (!handle) {
    std::fprintf(out, "could not open file '%s'\n", path);
    return false;
  }
  std::fputs("Sections:\n", out);

  // libbfd hands back a list of candidate targets for the caller to free.
  char** candidates = nullptr;
  const bool recognised = bfd_check_format_matches(handle.get(), bfd_object, &candidates);
  const malloc_handle<char*> candidates_owner(candidates);
  if (!recognised) {
    std::fputs("\tno section information for this file; probably not an executable\n", out);
    return true;
  }
  std::fputs("\t #  name           start     length    MD5\n", out);
  section_listing listing{&image, out};
  bfd_map_over_sections(handle.get(), print_section, &listing);
  return true;
}
