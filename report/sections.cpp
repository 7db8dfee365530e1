// SPDX-License-Identifier: GPL-3.0-or-later
// Listing sections through libbfd, which reads the image in memory, never the file.
#include "report/sections.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "report/libbfd.h"
#include "report/printable.h"

namespace {

image_stream_counts stream_counts;

bool escape_messages = false;  // escape_libbfd_messages was called

// What libbfd wrote to standard error while it read a file, when its messages are escaped.
struct held_messages {
  std::FILE* terminal = nullptr;  // standard error as it was; null when nothing is held
  char* text = nullptr;
  std::size_t length = 0;
};

// libbfd writes its messages to standard error through its handler, and the warnings it keeps
// while it tries each target with its own fputs: so it is standard error itself that is pointed
// at memory. Nothing else writes there meanwhile. Where that cannot be (Windows), the messages
// go out as libbfd writes them: better than losing them.
void hold_messages(held_messages* held) {
  if (escape_messages) held->terminal = hold_standard_error(&held->text, &held->length);
}

void write_messages_escaped(held_messages* held) {
  if (held->terminal == nullptr) return;
  give_back_standard_error(held->terminal);
  std::string_view messages(held->text, held->length);
  while (!messages.empty()) {
    const std::size_t end = messages.find('\n');
    const std::string printed = printable_name(messages.substr(0, end));
    std::fprintf(stderr, "%s\n", printed.c_str());
    if (end == std::string_view::npos) break;
    messages.remove_prefix(end + 1);
  }
  std::free(held->text);
}

// libbfd's in-memory stream: the stream is the image itself, which libbfd reads through
// these calls and never owns.
void* open_image_stream(bfd*, void* image) {
  ++stream_counts.opened;
  return image;
}

file_ptr read_image_stream(bfd*, void* stream, void* buffer, file_ptr count, file_ptr offset) {
  const auto* image = static_cast<const file_image*>(stream);
  if (count < 0 || offset < 0) return -1;
  if (static_cast<std::uint64_t>(offset) >= image->size) return 0;
  const auto available = image->size - static_cast<std::size_t>(offset);
  const auto copied = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), available);
  std::memcpy(buffer, image->data() + offset, static_cast<std::size_t>(copied));
  return static_cast<file_ptr>(copied);
}

// Archive members share the image's stream, so libbfd calls this for every member that
// it closes: only the handle on the image itself closes the stream.
int close_image_stream(bfd* handle, void*) {
  if (handle->my_archive == nullptr) ++stream_counts.closed;
  return 0;
}

int stat_image_stream(bfd*, void* stream, struct stat* status) {
  std::memset(status, 0, sizeof *status);
  status->st_size =
      static_cast<decltype(status->st_size)>(static_cast<const file_image*>(stream)->size);
  return 0;
}

struct section_collector {
  section_table* table;
  name_budget* names;
};

// Copies one section; true (which ends libbfd's walk of the sections) once its name would pass
// the budget.
bool collect_section(bfd* handle, asection* section, void* opaque) {
  auto* collector = static_cast<section_collector*>(opaque);
  section_table* table = collector->table;
  if (!take_name(collector->names, std::strlen(section->name))) {
    table->stop = "section " + std::to_string(section->index) +
                  ": the names kept come to more than the file holds";
    return true;
  }
  table->sections.push_back({section->index, keep_section_name(&table->names, section->name),
                             static_cast<std::uint64_t>(section->filepos),
                             bfd_section_size(section) / bfd_octets_per_byte(handle, section)});
  return false;
}

// Fills `table` with what libbfd recognises the image as: an object file as before anything
// else, then a core file, then an archive.
void recognise(bfd* handle, const file_image& image, section_table* table) {
  *table = section_table{};
  name_budget names = budget_for(image.size);
  table->recognised = recognised_as(handle, bfd_object);
  if (!table->recognised) table->recognised = table->core = recognised_as(handle, bfd_core);
  if (table->recognised) {
    table->target = handle->xvec->name;
    if (bfd_get_arch(handle) != bfd_arch_unknown) table->architecture = bfd_printable_name(handle);
    section_collector collector{table, &names};
    bfd_sections_find_if(handle, collect_section, &collector);
    return;
  }
  // libbfd opens a thin archive's members from disk as soon as it is asked whether the
  // file is an archive: the program reads one file, once.
  const archive_magic magic = archive_magic_of(image.data(), image.size);
  if (magic == archive_magic::thin) {
    table->archive.found = archive_listing::state::thin;
  } else if (magic != archive_magic::none && recognised_as(handle, bfd_archive)) {
    table->target = handle->xvec->name;
    walk_archive(handle, image, &names, &table->archive);
  }
}

}  // namespace

image_range section_range_in_image(std::uint64_t start, std::uint64_t length,
                                   std::size_t image_size, long_sections rule) {
  constexpr std::uint64_t longest_add = std::numeric_limits<std::int32_t>::max();
  if ((length > longest_add && rule == long_sections::as_empty) || start >= image_size) {
    return {0, 0};
  }
  const auto offset = static_cast<std::size_t>(start);
  return {offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, image_size - offset))};
}

namespace {

// The table as libbfd reads it, its messages going where standard error points.
bool read_section_table_with_libbfd(const char* path, const file_image& image,
                                    section_table* table) {
  bfd_init();
  // Every target that libbfd tries gets the section table's hash table cleared first, and
  // each of the default's 4051 buckets is a pointer: 32 KiB cleared for each of some 60
  // targets, for each archive member. A table grows as it fills, so a small one costs a
  // file of many sections nothing that matters.
  bfd_hash_set_default_size(61);
  // No target is named, so libbfd takes GNUTARGET's, or recognises the format itself.
  bfd_handle handle(bfd_openr_iovec(path, nullptr, open_image_stream,
                                    const_cast<file_image*>(&image), read_image_stream,
                                    close_image_stream, stat_image_stream));
  if (!handle) {
    table->open_error = bfd_errmsg(bfd_get_error());
    return false;
  }
  recognise(handle.get(), image, table);
  return true;
}

}  // namespace

bool read_section_table(const char* path, const file_image& image, section_table* table) {
  held_messages held;
  hold_messages(&held);
  const bool opened = read_section_table_with_libbfd(path, image, table);
  write_messages_escaped(&held);
  return opened;
}

std::vector<image_range> section_digest_ranges(const section_table& table, std::size_t image_size,
                                               long_sections rule) {
  std::vector<image_range> ranges;
  for (const section_entry& section : table.sections) {
    ranges.push_back(section_range_in_image(section.start, section.length, image_size, rule));
  }
  append_archive_ranges(table.archive, rule, &ranges);
  return ranges;
}

void print_sections(const section_table& table, const std::vector<md5_digest>& digests,
                    std::FILE* out) {
  std::fputs("Sections:\n", out);
  if (table.recognised) {
    print_section_header(out);
    for (std::size_t i = 0; i < table.sections.size(); ++i) {
      print_section_line(table.sections[i], digests[i], out);
    }
    if (!table.stop.empty()) std::fprintf(out, "\tlisting stopped at %s\n", table.stop.c_str());
  } else if (table.archive.found != archive_listing::state::none) {
    print_archive(table.archive, digests, out);
  } else {
    std::fputs("\tno section information for this file; probably not an executable\n", out);
  }
}

void print_section_header(std::FILE* out) {
  std::fputs("\t #  name           start     length    MD5\n", out);
}

void print_section_line(const section_entry& section, const md5_digest& digest, std::FILE* out) {
  const std::string name = printable_name(section.name);
  if (!section.in_file) {
    std::fprintf(out, "\t%2u  %-13s  --------  %08" PRIx64 "  not in the file: made by libbfd\n",
                 section.index, name.c_str(), section.length);
    return;
  }
  std::fprintf(out, "\t%2u  %-13s  %08" PRIx64 "  %08" PRIx64 "  ", section.index, name.c_str(),
               section.start, section.length);
  print_digest_text(digest, out);
  std::fputc('\n', out);
}

void print_open_failure(const char* path, const section_table& table, std::FILE* out) {
  const std::string printed = printable_name(path);
  std::fprintf(out, "could not open file '%s'\n", printed.c_str());
  std::fflush(out);  // before the reason, where both streams go to one terminal
  std::fprintf(stderr, "vaskol: libbfd could not open '%s': %s\n", printed.c_str(),
               table.open_error.c_str());
}

void escape_libbfd_messages() { escape_messages = true; }

image_stream_counts image_stream_activity() { return stream_counts; }
