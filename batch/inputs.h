// SPDX-License-Identifier: GPL-3.0-or-later
// The names a batch run reports on, in order: the command line's paths, or a list of names read
// from a file, each a file or a directory walked in byte order of its names. The broker reads
// them; nothing here reads a byte of a file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch/record_kinds.h"

// Where the names come from.
struct input_options {
  std::vector<std::string> paths;  // the command line's, in its order
  // A list of names instead (with the command line's paths after it, if any): its path, "-" for
  // standard input, or "" for none. One name a line, or with `list_separated_by_nul`, each name
  // ended by a NUL byte (as --files0-from reads it). A name holds any byte but the separator.
  std::string list;
  bool list_separated_by_nul = false;
  // The command line's "-" is standard input, and a FIFO that the command line names (a pipe
  // such as bash's <(command), /dev/fd/N) is read, both as a stream: vaskol-batch's rule. Else
  // each is a name like any other. A name in a list is never either.
  bool named_streams = false;
  // In a walk: follow the symbolic links found (find -L), each directory reached through one
  // walked unless it is one of its own ancestors by device and inode.
  bool follow_links = false;
  // In a walk: enter no directory on another file system than the named directory's.
  bool one_file_system = false;
  // In a walk: leave out every entry whose base name one of these fnmatch globs matches, and
  // all beneath it. Such an entry is no input and takes no number.
  std::vector<std::string> excludes;
};

enum class input_kind {
  file,     // a regular file, opened
  link,     // a symbolic link found in a directory, which is not followed
  special,  // a FIFO, device or socket, which is not opened
  error,    // what could not be queried, opened or walked
};

// One input, with the position that it has among every input the names give.
struct input_entry {
  // 0 for the first input, and one more for each next one, counted before `keep_name` skips any:
  // so every run over the same names gives an input the same number, whatever it skips.
  std::uint64_t seq = 0;
  std::string path;  // as given, or the directory's path, "/" and the name found in it
  input_kind kind = input_kind::error;
  // file: opened read-only, non-blocking and close-on-exec; the caller owns it and closes it.
  int descriptor = -1;
  // file: the opened descriptor's status (fstat), its size 0 for a stream (read to its end);
  // link, special: the entry's own (lstat).
  struct stat status {};
  // error: what went wrong is the run's, not this input's (a list that cannot be read to its
  // end), so that every shard gets its record.
  bool every_shard = false;
  std::string link_target;              // link: what it points to, as the link holds it
  const char* special_kind = nullptr;   // special: "fifo", "character device",
                                        // "block device" or "socket"
  error_kind error = error_kind::open;  // error: what went wrong, and
  std::string message;                  // in words: the system's text for the error number, or
                                        // "directory loop", "empty name",
                                        // "name longer than PATH_MAX"
};

// Whether an input is wanted, asked before anything is done with it: `keep_name` with its path
// alone (a shard's share, or what an earlier output already holds), so that an unwanted file is
// neither queried nor opened; then `keep_file` with its path and status, before it is opened (an
// index's unchanged files). Either may be empty, which keeps everything. A skipped input still
// takes its number. An error that is the run's (input_entry::every_shard) asks `keep_shared`
// instead of keep_name, when it is set.
struct input_filters {
  std::function<bool(std::string_view path)> keep_name;
  std::function<bool(std::string_view path)> keep_shared;
  std::function<bool(std::string_view path, const struct stat& status)> keep_file;
};

struct input_source;  // the walk under way: the list being read, the directories being walked
struct input_source_closer {
  void operator()(input_source* source) const;
};
using input_source_handle = std::unique_ptr<input_source, input_source_closer>;

// Begins reading the names of `options`. Null, with `*problem` saying why, when the list cannot
// be opened.
input_source_handle open_input_source(const input_options& options, input_filters filters,
                                      std::string* problem);

// The next input that the filters keep, into `*entry`; false once the names are exhausted.
//
// - A path named on the command line or in the list is followed if it is a symbolic link (as
//   find -H does). A directory is walked, depth first, its entries in byte order of their names,
//   each directory's entries where the directory stands in that order; a directory itself is no
//   input. A symbolic link found inside a directory is an input of kind link and is not followed,
//   unless follow_links: then it is what it points to (a directory walked unless it is a loop),
//   or a link still where its target cannot be queried.
// - A FIFO, device or socket is an input of kind special and is never opened; with
//   named_streams, the command line's "-" and a FIFO that it names are files read as streams
//   (a FIFO's open waits for its writer, as cat's does).
// - A regular file is opened read-only and non-blocking, without following a link, and its
//   status is taken from the descriptor: what is not then a regular file (it was replaced
//   meanwhile) is special, or an error.
// - A name that cannot be queried or opened, a directory that cannot be listed (an error of kind
//   walk, with its path) or that is one of its own ancestors (kind walk, "directory loop": the
//   walk does not enter it), an empty name in a list and one longer than PATH_MAX (kind name;
//   its path the first PATH_MAX bytes, the rest skipped to its separator unkept) are inputs of
//   kind error.
//   A directory whose listing fails part way gives the inputs read so far, then its error. A
//   list that cannot be read to its end gives the names read so far, then an error input of
//   kind open with the list's path ("-" for standard input).
// - Names are bytes: one that is not UTF-8, or that holds a line end (in a NUL-separated list),
//   goes through unchanged.
bool next_input(input_source* source, input_entry* entry);
