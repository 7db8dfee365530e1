// SPDX-License-Identifier: GPL-3.0-or-later
// Temporary files for tests that need a path: each one is removed with its owner.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pe_writer.h"

class temp_file {
 public:
  // Writes `contents` to a new file whose name ends in `suffix`.
  explicit temp_file(const fixture::bytes& contents, const std::string& suffix = "");
  explicit temp_file(const std::string& contents, const std::string& suffix = "");
  ~temp_file();
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fresh directory, removed with everything in it.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // Writes a file in the directory and returns its path.
  std::string write(const std::string& name, const fixture::bytes& contents) const;

 private:
  std::string path_;
};

// Writes a sparse file of `size` bytes at `path`: zeros but for each piece's bytes at its
// offset, so a file over 4 GiB costs the disk only its pieces. Throws when that fails.
void write_sparse_file(const std::string& path, std::uint64_t size,
                       const std::vector<std::pair<std::uint64_t, fixture::bytes>>& pieces);

// The whole contents of a file.
fixture::bytes read_file(const std::string& path);
