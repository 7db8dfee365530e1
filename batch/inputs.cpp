// SPDX-License-Identifier: GPL-3.0-or-later
// The input walk on Linux: names from the command line or a list, read as a stream, and
// directories listed whole through getdents64, sorted, and walked through their descriptors.
#include "batch/inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// How much of a directory one getdents64 call reads, and of a list one read: one buffer each
// for the whole walk, whatever its size.
constexpr std::size_t listing_buffer_size = 64 * 1024;
constexpr std::size_t list_buffer_size = 64 * 1024;
// A directory's names are kept for the next directory at its depth, unless they took more
// than this: one huge directory does not hold its memory for the rest of the walk.
constexpr std::size_t kept_names_capacity = 1 << 20;

// A FIFO swapped in for a regular file does not block its open, nor does a terminal become the
// controlling one. Inside a directory both are opened with O_NOFOLLOW as well, so that a link
// swapped in is not followed; a named path is followed.
constexpr int file_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One name of a directory: where it lies in the directory's name bytes (each followed by a
// NUL, so that it can be handed to openat as it is), and the type the directory gave it.
struct listed_name {
  std::size_t offset;
  std::size_t length;
  unsigned char type;  // d_type: DT_UNKNOWN where the file system does not say
};

struct directory_identity {
  dev_t device;
  ino_t inode;
};

// A directory on the current path, with the names that the walk has still to take from it.
struct open_directory {
  int descriptor = -1;
  directory_identity identity{};
  std::size_t path_length = 0;    // of its own path, in input_source::path
  std::size_t prefix_length = 0;  // of its path with the "/" that its entries' names follow
  std::string names;
  std::vector<listed_name> entries;  // sorted in byte order of their names
  std::size_t next = 0;
  int listing_error = 0;  // the error number that ended its listing early, or 0
};

// The kind of a FIFO, device or socket in records, or null for any other file.
const char* special_kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return nullptr;
}

bool byte_order_less(const std::string& names, const listed_name& a, const listed_name& b) {
  const int order =
      std::memcmp(names.data() + a.offset, names.data() + b.offset, std::min(a.length, b.length));
  return order != 0 ? order < 0 : a.length < b.length;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

struct input_source {
  std::vector<std::string> paths;
  std::size_t next_path = 0;
  input_filters filters;

  // The list, while it is being read: fd 0 for "-", which the walk does not close.
  int list_descriptor = -1;
  bool list_owned = false;
  std::string list_path;
  char separator = '\n';
  std::unique_ptr<char[]> list_buffer;
  std::size_t list_start = 0;  // what of the buffer is still to be split into names
  std::size_t list_end = 0;
  bool list_at_end = false;
  std::string name;            // the list's current name
  bool name_too_long = false;  // it had more than PATH_MAX bytes, of which it keeps the first

  bool named_streams = false;
  bool follow_links = false;
  bool one_file_system = false;
  std::vector<std::string> excludes;
  dev_t walk_device = 0;  // the named directory's, with one_file_system

  std::uint64_t next_seq = 0;

  // The directories on the current path, the first `depth` of them; those past it keep their
  // memory for the next directories at their depth.
  std::vector<open_directory> directories;
  std::size_t depth = 0;
  // The directories that a named directory's own name passes through, which are its
  // ancestors on the current path as much as the directories the walk entered.
  std::vector<directory_identity> named_ancestors;
  std::string path;  // the current path: a directory's, then the entry's taken from it
  std::unique_ptr<char[]> listing_buffer;
};

namespace {

// Numbers the next input and asks keep_name about it: true when it is wanted, with *entry
// reset to it. Every input goes through here once, so that a skipped one takes its number.
bool take_input(input_source* source, std::string_view path, input_entry* entry,
                bool every_shard = false) {
  const std::uint64_t seq = source->next_seq++;
  const auto& keep = every_shard && source->filters.keep_shared ? source->filters.keep_shared
                                                                : source->filters.keep_name;
  if (keep && !keep(path)) return false;
  entry->seq = seq;
  entry->path.assign(path);
  entry->kind = input_kind::error;
  entry->descriptor = -1;
  entry->status = {};
  entry->link_target.clear();
  entry->special_kind = nullptr;
  entry->error = error_kind::open;
  entry->message.clear();
  entry->every_shard = every_shard;
  return true;
}

bool give_error(input_entry* entry, error_kind error, const char* message) {
  entry->kind = input_kind::error;
  entry->error = error;
  entry->message.assign(message);
  return true;
}

// An error input of its own, numbered and filtered: a name or directory that failed before
// anything else was known of it.
bool give_error_input(input_source* source, std::string_view path, input_entry* entry,
                      error_kind error, const char* message) {
  if (!take_input(source, path, entry)) return false;
  return give_error(entry, error, message);
}

// Opens a regular file and takes its status from the descriptor; a file that is not regular
// once it is open was swapped in since its type was learnt.
bool give_opened_file(int directory, const char* name, int flags, input_entry* entry) {
  const int descriptor = openat(directory, name, flags);
  if (descriptor < 0) return give_error(entry, error_kind::open, std::strerror(errno));
  if (fstat(descriptor, &entry->status) != 0) {
    const int error = errno;
    close(descriptor);
    return give_error(entry, error_kind::open, std::strerror(error));
  }
  if (S_ISREG(entry->status.st_mode)) {
    entry->kind = input_kind::file;
    entry->descriptor = descriptor;
    return true;
  }
  close(descriptor);
  entry->special_kind = special_kind_of(entry->status.st_mode);
  if (entry->special_kind != nullptr) {
    entry->kind = input_kind::special;
    return true;
  }
  // Opened without O_PATH, the descriptor can only be a directory's.
  entry->status = {};
  return give_error(entry, error_kind::open, std::strerror(EISDIR));
}

// Reads what a symbolic link holds, however long: its status gives the length, which a file
// system may leave 0 or which may have grown since.
bool give_link(int directory, const char* name, input_entry* entry) {
  std::string& target = entry->link_target;
  std::size_t size =
      entry->status.st_size > 0 ? static_cast<std::size_t>(entry->status.st_size) + 1 : 256;
  for (;;) {
    target.resize(size);
    const ssize_t got = readlinkat(directory, name, target.data(), size);
    if (got < 0) {
      target.clear();
      return give_error(entry, error_kind::open, std::strerror(errno));
    }
    if (static_cast<std::size_t>(got) < size) {
      target.resize(static_cast<std::size_t>(got));
      entry->kind = input_kind::link;
      return true;
    }
    size *= 2;
  }
}

// Gives a taken input whose status is known (stat for a named path, fstatat without following
// for a directory's entry): keep_file is asked, then a regular file is opened, a link read, and
// a FIFO, device or socket only named.
bool give_by_status(input_source* source, int directory, const char* name, int open_flags,
                    const struct stat& status, input_entry* entry) {
  if (S_ISDIR(status.st_mode)) {
    // Only a directory's entry swapped for a directory after it was numbered comes here.
    return give_error(entry, error_kind::open, std::strerror(EISDIR));
  }
  if (source->filters.keep_file && !source->filters.keep_file(entry->path, status)) return false;
  if (S_ISREG(status.st_mode)) return give_opened_file(directory, name, open_flags, entry);
  entry->status = status;
  if (S_ISLNK(status.st_mode)) return give_link(directory, name, entry);
  entry->special_kind = special_kind_of(status.st_mode);
  entry->kind = input_kind::special;
  if (entry->special_kind == nullptr) entry->special_kind = "unknown";  // Linux has no other type
  return true;
}

bool is_ancestor(const input_source* source, const struct stat& status) {
  const auto same = [&](const directory_identity& other) {
    return other.device == status.st_dev && other.inode == status.st_ino;
  };
  for (std::size_t i = 0; i < source->depth; ++i) {
    if (same(source->directories[i].identity)) return true;
  }
  return std::any_of(source->named_ancestors.begin(), source->named_ancestors.end(), same);
}

// Reads every name of the directory open as `descriptor` and sorts them. A listing that
// fails part way keeps what it read, and its error for after them.
void list_directory(input_source* source, open_directory* directory) {
  directory->names.clear();
  directory->entries.clear();
  directory->next = 0;
  directory->listing_error = 0;
  char* buffer = source->listing_buffer.get();
  for (;;) {
    const ssize_t got = getdents64(directory->descriptor, buffer, listing_buffer_size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      directory->listing_error = errno;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* found = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += found->d_reclen;
      if (is_dot_or_dot_dot(found->d_name)) continue;
      const std::size_t length = std::strlen(found->d_name);
      directory->entries.push_back({directory->names.size(), length, found->d_type});
      directory->names.append(found->d_name, length + 1);
    }
  }
  const std::string& names = directory->names;
  std::sort(directory->entries.begin(), directory->entries.end(),
            [&names](const listed_name& a, const listed_name& b) {
              return byte_order_less(names, a, b);
            });
}

// Makes the directory open as `descriptor`, at source->path, the deepest on the current path,
// unless it is one of its own ancestors: then it is an error input, and is not entered.
bool enter_directory(input_source* source, int descriptor, input_entry* entry) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    const int error = errno;
    close(descriptor);
    return give_error_input(source, source->path, entry, error_kind::walk, std::strerror(error));
  }
  if (is_ancestor(source, status)) {
    close(descriptor);
    return give_error_input(source, source->path, entry, error_kind::walk, "directory loop");
  }
  if (source->depth == 0) {
    source->walk_device = status.st_dev;
  } else if (source->one_file_system && status.st_dev != source->walk_device) {
    // Another file system mounted here: neither it nor anything beneath it is an input.
    close(descriptor);
    return false;
  }
  if (source->depth == source->directories.size()) source->directories.emplace_back();
  open_directory& directory = source->directories[source->depth++];
  directory.descriptor = descriptor;
  directory.identity = {status.st_dev, status.st_ino};
  directory.path_length = source->path.size();
  if (source->path.empty() || source->path.back() != '/') source->path += '/';
  directory.prefix_length = source->path.size();
  list_directory(source, &directory);
  return false;
}

void leave_directory(input_source* source) {
  open_directory& directory = source->directories[--source->depth];
  close(directory.descriptor);
  directory.descriptor = -1;
  if (directory.names.capacity() > kept_names_capacity) {
    directory.names = std::string();
    directory.entries = std::vector<listed_name>();
  }
  if (source->depth == 0) source->named_ancestors.clear();
}

// Notes the directories that a named directory's name passes through: the prefixes of the
// name with its "." dropped and each "name/.." taken back, from "." (or "/", or the leading
// ".." of the name) on. A link named on the command line that points at one of them is a loop.
// A prefix that cannot be queried is left out.
void note_named_ancestors(input_source* source, const std::string& name) {
  source->named_ancestors.clear();
  const bool absolute = !name.empty() && name[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t ups = 0;  // the leading ".." of a relative name
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    } else if (!absolute) {
      ++ups;
    }
  }
  if (parts.empty()) return;  // the name is its base: nothing lies above it in the name
  std::string prefix = absolute ? "/" : ups == 0 ? "." : "..";
  for (std::size_t i = 1; i < ups; ++i) prefix += "/..";
  for (std::size_t i = 0;; ++i) {
    struct stat status;
    if (stat(prefix.c_str(), &status) == 0) {
      source->named_ancestors.push_back({status.st_dev, status.st_ino});
    }
    if (i + 1 == parts.size()) break;
    if (prefix.back() != '/') prefix += '/';
    prefix.append(parts[i]);
  }
}

// Gives the taken input `entry` the stream open as `descriptor`, which it then owns: a file of
// size 0, which a worker reads to its end. A regular file at its start (standard input
// redirected from one) keeps its size; a directory is an error.
bool give_stream(int descriptor, input_entry* entry) {
  if (fstat(descriptor, &entry->status) != 0 || S_ISDIR(entry->status.st_mode)) {
    const int error = S_ISDIR(entry->status.st_mode) ? EISDIR : errno;
    close(descriptor);
    entry->status = {};
    return give_error(entry, error_kind::open, std::strerror(error));
  }
  // Standard input redirected from a file past its start (a script read some of it first) is
  // what is left of it, to its end, as md5sum reads it.
  if (!S_ISREG(entry->status.st_mode) || lseek(descriptor, 0, SEEK_CUR) != 0) {
    entry->status.st_size = 0;
  }
  // A worker's read of a non-blocking pipe would fail whenever it is empty for a moment.
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
  entry->kind = input_kind::file;
  entry->descriptor = descriptor;
  return true;
}

// Standard input, or a FIFO named on the command line, read as a stream: false when the
// filters skip it, which leaves it unopened. A FIFO's open waits for a writer, as cat's does.
bool start_stream(input_source* source, const std::string& name, input_entry* entry) {
  if (!take_input(source, name, entry)) return false;
  const int descriptor = name == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                     : open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return give_error(entry, error_kind::open, std::strerror(errno));
  return give_stream(descriptor, entry);
}

// A name from the command line (`named`) or the list: a link is followed; a directory is
// walked, any other file is an input of its own.
bool start_named(input_source* source, const std::string& name, bool named, input_entry* entry) {
  if (named && source->named_streams && name == "-") return start_stream(source, name, entry);
  if (name.find('\0') != std::string::npos) {
    // A line of a list may hold a NUL, which no file's name does: its part before the NUL
    // would name another file.
    return give_error_input(source, name, entry, error_kind::name, "name holds a NUL byte");
  }
  struct stat status;
  if (stat(name.c_str(), &status) != 0) {
    return give_error_input(source, name, entry, error_kind::open, std::strerror(errno));
  }
  if (named && source->named_streams && S_ISFIFO(status.st_mode)) {
    return start_stream(source, name, entry);
  }
  if (S_ISDIR(status.st_mode)) {
    source->path = name;
    note_named_ancestors(source, name);
    const int descriptor = open(name.c_str(), directory_flags);
    if (descriptor < 0) {
      const int error = errno;
      source->named_ancestors.clear();
      return give_error_input(source, name, entry, error_kind::walk, std::strerror(error));
    }
    const bool given = enter_directory(source, descriptor, entry);
    if (source->depth == 0) source->named_ancestors.clear();
    return given;
  }
  // Only the status tells a directory, which is always walked; so a named file is queried
  // before keep_name is asked about it.
  if (!take_input(source, name, entry)) return false;
  return give_by_status(source, AT_FDCWD, name.c_str(), file_flags, status, entry);
}

bool is_excluded(const input_source* source, const char* name) {
  return std::any_of(
      source->excludes.begin(), source->excludes.end(),
      [name](const std::string& glob) { return fnmatch(glob.c_str(), name, 0) == 0; });
}

// A symbolic link found in a directory, followed: what it points to, by the link's path. A
// directory is walked, unless it is one of its own ancestors; a link whose target cannot be
// queried (it dangles, or loops) is an input of kind link all the same.
bool step_link(input_source* source, int parent, const char* name, input_entry* entry) {
  struct stat status;
  if (fstatat(parent, name, &status, 0) != 0) {
    if (!take_input(source, source->path, entry)) return false;
    if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return give_error(entry, error_kind::open, std::strerror(errno));
    }
    return give_by_status(source, parent, name, file_flags | O_NOFOLLOW, status, entry);
  }
  if (S_ISDIR(status.st_mode)) {
    const int descriptor = openat(parent, name, directory_flags);
    if (descriptor < 0) {
      return give_error_input(source, source->path, entry, error_kind::walk, std::strerror(errno));
    }
    return enter_directory(source, descriptor, entry);
  }
  if (!take_input(source, source->path, entry)) return false;
  return give_by_status(source, parent, name, file_flags, status, entry);
}

// The next entry of the deepest directory, or its listing's error after the last; the
// directory is left once both are taken.
bool step_directory(input_source* source, input_entry* entry) {
  open_directory& directory = source->directories[source->depth - 1];
  if (directory.next == directory.entries.size()) {
    if (directory.listing_error != 0) {
      const int error = directory.listing_error;
      directory.listing_error = 0;
      source->path.resize(directory.path_length);
      return give_error_input(source, source->path, entry, error_kind::walk, std::strerror(error));
    }
    leave_directory(source);
    return false;
  }
  const listed_name& listed = directory.entries[directory.next++];
  const char* name = directory.names.data() + listed.offset;
  if (is_excluded(source, name)) return false;
  const int parent = directory.descriptor;
  source->path.resize(directory.prefix_length);
  source->path.append(name, listed.length);
  constexpr int no_follow = AT_SYMLINK_NOFOLLOW;
  if (listed.type == DT_LNK && source->follow_links) return step_link(source, parent, name, entry);

  if (listed.type == DT_DIR) {
    const int descriptor = openat(parent, name, directory_flags | O_NOFOLLOW);
    if (descriptor < 0) {
      return give_error_input(source, source->path, entry, error_kind::walk, std::strerror(errno));
    }
    return enter_directory(source, descriptor, entry);
  }
  struct stat status;
  if (listed.type == DT_REG) {
    // The common case: one openat and one fstat, unless keep_file needs the status first.
    if (!take_input(source, source->path, entry)) return false;
    if (!source->filters.keep_file) {
      return give_opened_file(parent, name, file_flags | O_NOFOLLOW, entry);
    }
    if (fstatat(parent, name, &status, no_follow) != 0) {
      return give_error(entry, error_kind::open, std::strerror(errno));
    }
    return give_by_status(source, parent, name, file_flags | O_NOFOLLOW, status, entry);
  }
  if (listed.type == DT_UNKNOWN) {
    // Only the status tells a directory here, so it is queried before keep_name is asked.
    if (fstatat(parent, name, &status, no_follow) != 0) {
      return give_error_input(source, source->path, entry, error_kind::open, std::strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) {
      const int descriptor = openat(parent, name, directory_flags | O_NOFOLLOW);
      if (descriptor < 0) {
        return give_error_input(source, source->path, entry, error_kind::walk,
                                std::strerror(errno));
      }
      return enter_directory(source, descriptor, entry);
    }
    if (S_ISLNK(status.st_mode) && source->follow_links) {
      return step_link(source, parent, name, entry);
    }
    if (!take_input(source, source->path, entry)) return false;
    return give_by_status(source, parent, name, file_flags | O_NOFOLLOW, status, entry);
  }
  // A link, FIFO, device or socket: its own status is the input's.
  if (!take_input(source, source->path, entry)) return false;
  if (fstatat(parent, name, &status, no_follow) != 0) {
    return give_error(entry, error_kind::open, std::strerror(errno));
  }
  return give_by_status(source, parent, name, file_flags | O_NOFOLLOW, status, entry);
}

// The list's next name into source->name: true, or false at its end, with *error set when a
// read failed (the name it was in the middle of is dropped).
bool next_list_name(input_source* source, int* error) {
  std::string& name = source->name;
  name.clear();
  source->name_too_long = false;
  char* buffer = source->list_buffer.get();
  // Keeps what of `length` bytes at `begin` fits in PATH_MAX, and notes a name that passes it:
  // a list without its separators costs no more than one name's bytes.
  const auto keep = [&](const char* begin, std::size_t length) {
    const std::size_t room = PATH_MAX - std::min<std::size_t>(name.size(), PATH_MAX);
    if (length > room) source->name_too_long = true;
    name.append(begin, std::min(length, room));
  };
  for (;;) {
    if (source->list_start < source->list_end) {
      const char* begin = buffer + source->list_start;
      const std::size_t available = source->list_end - source->list_start;
      const void* found = std::memchr(begin, source->separator, available);
      if (found != nullptr) {
        const std::size_t length = static_cast<const char*>(found) - begin;
        keep(begin, length);
        source->list_start += length + 1;
        return true;
      }
      keep(begin, available);
      source->list_start = source->list_end = 0;
    }
    if (source->list_at_end) return false;
    const ssize_t got = read(source->list_descriptor, buffer, list_buffer_size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      source->list_at_end = true;
      name.clear();
      source->name_too_long = false;
      return false;
    }
    if (got == 0) {
      // A last name without its separator is a name all the same.
      source->list_at_end = true;
      return !name.empty();
    }
    source->list_start = 0;
    source->list_end = static_cast<std::size_t>(got);
  }
}

void close_list(input_source* source) {
  if (source->list_owned) close(source->list_descriptor);
  source->list_descriptor = -1;
  source->list_buffer.reset();
}

}  // namespace

void input_source_closer::operator()(input_source* source) const {
  while (source->depth > 0) leave_directory(source);
  if (source->list_descriptor >= 0) close_list(source);
  delete source;
}

input_source_handle open_input_source(const input_options& options, input_filters filters,
                                      std::string* problem) {
  input_source_handle source(new input_source);
  source->paths = options.paths;
  source->filters = std::move(filters);
  source->named_streams = options.named_streams;
  source->follow_links = options.follow_links;
  source->one_file_system = options.one_file_system;
  source->excludes = options.excludes;
  source->listing_buffer.reset(new char[listing_buffer_size]);
  if (options.list.empty()) return source;
  source->list_path = options.list;
  source->separator = options.list_separated_by_nul ? '\0' : '\n';
  if (options.list == "-") {
    source->list_descriptor = STDIN_FILENO;
  } else {
    source->list_descriptor = open(options.list.c_str(), O_RDONLY | O_CLOEXEC);
    if (source->list_descriptor < 0) {
      if (problem != nullptr) *problem = options.list + ": " + std::strerror(errno);
      return nullptr;
    }
    source->list_owned = true;
  }
  source->list_buffer.reset(new char[list_buffer_size]);
  return source;
}

bool next_input(input_source* source, input_entry* entry) {
  for (;;) {
    if (source->depth > 0) {
      if (step_directory(source, entry)) return true;
      continue;
    }
    if (source->list_descriptor >= 0) {
      int error = 0;
      if (next_list_name(source, &error)) {
        if (source->name.empty()) {
          if (give_error_input(source, "", entry, error_kind::name, "empty name")) return true;
          continue;
        }
        if (source->name_too_long) {
          if (give_error_input(source, source->name, entry, error_kind::name,
                               "name longer than PATH_MAX")) {
            return true;
          }
          continue;
        }
        if (start_named(source, source->name, false, entry)) return true;
        continue;
      }
      close_list(source);
      if (error != 0 && take_input(source, source->list_path, entry, true)) {
        return give_error(entry, error_kind::open, std::strerror(error));
      }
      continue;
    }
    if (source->next_path == source->paths.size()) return false;
    if (start_named(source, source->paths[source->next_path++], true, entry)) return true;
  }
}
