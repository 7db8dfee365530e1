// SPDX-License-Identifier: GPL-3.0-or-later
// Walking archives and universal binaries through libbfd, which reads the image in memory.
#include "report/archives.h"

#include <bfd.h>

#include <cinttypes>
#include <cstring>
#include <utility>

#include "report/libbfd.h"
#include "report/printable.h"
#include "report/sections.h"

namespace {

// Everything the walk carries from member to member.
struct walk_state {
  const file_image& image;
  archive_listing* listing;
  name_budget* names;  // of the names kept so far, members' and sections'
};

// Ends the walk: `reason` names the member that made it stop.
bool stop(walk_state& state, std::string reason) {
  state.listing->stop = std::move(reason);
  return false;
}


// What a file or member that libbfd recognises as an archive is called in the report.
std::string archive_kind_name(archive_magic magic, const bfd* archive) {
  switch (magic) {
    case archive_magic::ar:
      return "ar archive";
    case archive_magic::universal:
      return "universal (fat) Mach-O";
    default:
      return std::string(archive->xvec->name) + " archive";
  }
}

struct section_collector {
  walk_state* state;
  member_entry* member;
  bool in_memory;
  bool over_budget = false;
};

// Copies one section of a member; true (which ends libbfd's walk of the sections) once the
// names would exceed the budget.
bool collect_member_section(bfd* handle, asection* section, void* opaque) {
  auto* collector = static_cast<section_collector*>(opaque);
  if (!take_name(collector->state->names, std::strlen(section->name))) {
    collector->over_budget = true;
    return true;
  }
  const std::uint64_t start =
      collector->in_memory
          ? 0
          : collector->member->start + static_cast<std::uint64_t>(section->filepos);
  collector->member->sections.push_back(
      {section->index, keep_section_name(&collector->state->listing->names, section->name), start,
       bfd_section_size(section) / bfd_octets_per_byte(handle, section), !collector->in_memory});
  return false;
}

// Asks libbfd whether `member` is an object file and, if it is, copies its target, machine
// and sections into `entry`. False when the names would exceed the budget.
bool read_member_object(bfd* member, walk_state& state, member_entry* entry) {
  if (!recognised_as(member, bfd_object)) {
    entry->kind = member_kind::other;
    return true;
  }
  // A short import is not in the file as an object: libbfd builds one in memory from it.
  const bool in_memory = (member->flags & BFD_IN_MEMORY) != 0;
  entry->kind = in_memory ? member_kind::import : member_kind::object;
  entry->target = member->xvec->name;
  if (bfd_get_arch(member) != bfd_arch_unknown) entry->architecture = bfd_printable_name(member);
  state.listing->names.of_address.clear();  // the last member's strings are gone
  section_collector collector{&state, entry, in_memory};
  bfd_sections_find_if(member, collect_member_section, &collector);
  return !collector.over_budget;
}

// An archive being walked: its handle, path, place in the whole file and magic.
struct open_archive {
  bfd* handle;
  std::string path;  // "" for the file itself
  std::uint64_t start;
  std::uint64_t end;
  archive_magic magic;
  unsigned depth;  // 1 for the file itself
};

// Lists the members of `archive`, each archive among them right after it, its members
// first. False when the walk stopped.
bool walk_members(const open_archive& archive, walk_state& state) {
  std::vector<member_entry>& members = state.listing->members;
  bfd_handle previous;
  std::uint64_t previous_start = archive.start;
  std::uint64_t previous_end = archive.start;  // an ar member's, padded to an even offset
  const auto path_of = [&](unsigned number) {
    return archive.path.empty() ? std::to_string(number)
                                : archive.path + "." + std::to_string(number);
  };
  for (unsigned number = 1;; ++number) {
    const std::string path = path_of(number);
    bfd_set_error(bfd_error_no_error);
    bfd* next = bfd_openr_next_archived_file(archive.handle, previous.get());
    if (next == nullptr) {
      const bfd_error_type error = bfd_get_error();
      if (error != bfd_error_no_more_archived_files) {
        return stop(state,
                    "member " + path + " cannot be read (libbfd: " + bfd_errmsg(error) + ")");
      }
      // libbfd ends an ar archive at any header cut short; the members of a whole one
      // reach its end.
      if (archive.magic == archive_magic::ar && number > 1 && previous_end < archive.end) {
        return stop(state, "the " + std::to_string(archive.end - previous_end) +
                               " bytes after member " + path_of(number - 1) +
                               " are not a whole member");
      }
      return true;
    }
    if (next == previous.get())
      return stop(state, "member " + path + " is the one before it again");
    // libbfd finds the next member from the one before, so that one stays open until now.
    previous.reset();
    bfd_handle member(next);
    // Fat slices come without the stream that their reads and their close go through.
    if (member->iostream == nullptr) member->iostream = archive.handle->iostream;

    if (members.size() == most_archive_members) {
      return stop(state, "member " + path + " is one more than the " +
                             std::to_string(most_archive_members) + " that a walk lists");
    }
    // Taken before any format check: the check of a short import moves the member into
    // memory and resets its origin.
    const std::uint64_t start = archive.start + member->origin;
    const std::uint64_t length = bfd_get_file_size(member.get());
    if (start <= previous_start) {
      return stop(state, "member " + path + " does not begin after the one before it");
    }
    if (start > archive.end || length > archive.end - start) {
      return stop(state, "member " + path + " runs past the end of its archive");
    }
    previous_start = start;
    previous_end = start + length + (start + length - archive.start) % 2;
    const char* name = bfd_get_filename(member.get());
    if (name == nullptr) name = "";
    if (!take_name(state.names, std::strlen(name))) {
      return stop(state, "member " + path + ": the names kept come to more than the file holds");
    }
    const archive_magic magic = archive_magic_of(state.image.data() + start, length);
    if (archive.depth == 1) ++state.listing->top_level_members;
    members.push_back({path, start, length, member_kind::other, "", "", name, {}});

    if (magic == archive_magic::thin) {
      members.back().kind = member_kind::thin;
    } else if (magic != archive_magic::none && recognised_as(member.get(), bfd_archive)) {
      members.back().kind =
          magic == archive_magic::universal ? member_kind::universal : member_kind::archive;
      // At the last level an archive is a member like another, whose members are not listed.
      if (archive.depth < deepest_archive_nesting &&
          !walk_members({member.get(), path, start, start + length, magic, archive.depth + 1},
                        state)) {
        return false;
      }
    } else if (!read_member_object(member.get(), state, &members.back())) {
      return stop(state, "member " + path + ": the names kept come to more than the file holds");
    }
    previous = std::move(member);
  }
}

// Writes a member's line of the Members block.
void print_member(const member_entry& member, const md5_digest& digest, std::FILE* out) {
  std::fprintf(out, "\t%-5s  %08" PRIx64 "  %08" PRIx64 "  ", member.path.c_str(), member.start,
               member.length);
  print_digest_text(digest, out);
  std::fprintf(out, "  %-9s  %-13s  %-12s  %s\n", member_kind_name(member.kind),
               member.target.empty() ? "-" : member.target.c_str(),
               member.architecture.empty() ? "-" : member.architecture.c_str(),
               printable_name(member.name).c_str());
}

bool has_sections(const member_entry& member) {
  return member.kind == member_kind::object || member.kind == member_kind::import;
}

}  // namespace

const char* member_kind_name(member_kind kind) {
  switch (kind) {
    case member_kind::object:
      return "object";
    case member_kind::import:
      return "import";
    case member_kind::archive:
      return "archive";
    case member_kind::universal:
      return "universal";
    case member_kind::thin:
      return "thin";
    case member_kind::other:
      break;
  }
  return "other";
}

archive_magic archive_magic_of(const unsigned char* bytes, std::size_t size) {
  const auto begins_with = [&](const char* magic, std::size_t length) {
    return size >= length && std::memcmp(bytes, magic, length) == 0;
  };
  if (begins_with("!<arch>\n", 8)) return archive_magic::ar;
  if (begins_with("!<thin>\n", 8)) return archive_magic::thin;
  if (begins_with("\xca\xfe\xba\xbe", 4)) return archive_magic::universal;
  if (begins_with("<aiaff>\n", 8) || begins_with("<bigaf>\n", 8)) return archive_magic::aix;
  return archive_magic::none;
}

void walk_archive(bfd* archive, const file_image& image, name_budget* names,
                  archive_listing* listing) {
  listing->found = archive_listing::state::walked;
  listing->kind = archive_kind_name(archive_magic_of(image.data(), image.size), archive);
  walk_state state{image, listing, names};
  walk_members({archive, "", 0, image.size, archive_magic_of(image.data(), image.size), 1}, state);
}

void append_archive_ranges(const archive_listing& listing, long_sections rule,
                           std::vector<image_range>* ranges) {
  for (const member_entry& member : listing.members) {
    ranges->push_back(
        {static_cast<std::size_t>(member.start), static_cast<std::size_t>(member.length)});
  }
  for (const member_entry& member : listing.members) {
    for (const section_entry& section : member.sections) {
      if (!section.in_file) {
        ranges->push_back({0, 0});
        continue;
      }
      // The member's own bytes are what libbfd read the section from.
      const image_range range =
          section_range_in_image(section.start - member.start, section.length,
                                 static_cast<std::size_t>(member.length), rule);
      ranges->push_back({static_cast<std::size_t>(member.start) + range.offset, range.length});
    }
  }
}

void print_archive(const archive_listing& listing, const std::vector<md5_digest>& digests,
                   std::FILE* out) {
  if (listing.found == archive_listing::state::thin) {
    std::fputs("\tthin archive: its members are files of their own, which are not read\n", out);
    return;
  }
  const std::size_t count = listing.top_level_members;
  std::fprintf(out, "\t%s of %" PRIu64 " member%s%s: see Members\n", listing.kind.c_str(),
               static_cast<std::uint64_t>(count), count == 1 ? "" : "s",
               listing.stop.empty() ? "" : " before the walk stopped");
  std::fputs("\nMembers:\n", out);
  std::fprintf(out, "\t%-5s  %-8s  %-8s  %-32s  %-9s  %-13s  %-12s  %s\n", " #", "start", "length",
               "MD5", "kind", "target", "arch", "name");
  std::size_t next_digest = 0;
  for (const member_entry& member : listing.members)
    print_member(member, digests[next_digest++], out);
  if (!listing.stop.empty()) {
    if (listing.members.empty()) {
      std::fprintf(out, "\twalk stopped before the first member: %s\n", listing.stop.c_str());
    } else {
      std::fprintf(out, "\twalk stopped after member %s: %s\n", listing.members.back().path.c_str(),
                   listing.stop.c_str());
    }
  }
  for (const member_entry& member : listing.members) {
    if (!has_sections(member)) continue;
    std::fprintf(out, "\nSections of member %s:\n", member.path.c_str());
    print_section_header(out);
    for (const section_entry& section : member.sections) {
      print_section_line(section, digests[next_digest++], out);
    }
  }
}
