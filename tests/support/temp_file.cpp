// SPDX-License-Identifier: GPL-3.0-or-later
// Temporary files and directories under TMPDIR (or /tmp).
#include "tests/support/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Creates uniquely named files and directories under a root taken from the environment, with an
// empty TMPDIR treated as unset. The constructors let the system fill in the name's pattern, keep
// the resulting path, and the destructors delete what is there. Failures to create, write or open
// throw std::runtime_error, while failures to delete are ignored.
std::string temp_root() {
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && *root != '\0' ? root : "/tmp";
}

void write_all(const std::string& path, const fixture::bytes& contents) {
  if (!fixture::write_file(path, contents)) throw std::runtime_error("cannot write " + path);
}

}  // namespace

temp_file::temp_file(const fixture::bytes& contents, const std::string& suffix) {
  std::string name = temp_root() + "/vaskol-test-XXXXXX" + suffix;
  // Replaces the six X's inside `name` itself, and needs the suffix's length to find them.
  const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("mkstemps failed");
  close(fd);
  path_ = name;
  write_all(path_, contents);
}

temp_file::temp_file(const std::string& contents, const std::string& suffix)
    : temp_file(fixture::bytes(contents.begin(), contents.end()), suffix) {}

temp_file::~temp_file() { std::remove(path_.c_str()); }

temp_dir::temp_dir() {
  std::string name = temp_root() + "/vaskol-test-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

temp_dir::~temp_dir() {
  // With an error code, remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Subdirectories in `name` are not created, and an existing file is overwritten.
std::string temp_dir::write(const std::string& name, const fixture::bytes& contents) const {
  const std::string path = path_ + "/" + name;
  write_all(path, contents);
  return path;
}

void write_sparse_file(const std::string& path, std::uint64_t size,
                       const std::vector<std::pair<std::uint64_t, fixture::bytes>>& pieces) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // Sets the length without writing data; a piece that runs past `size` still extends the file.
  bool written = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& [offset, piece] : pieces) {
    written = written && pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(offset)) ==
                             static_cast<ssize_t>(piece.size());
  }
  // Closes before testing `written`, so the descriptor is released even when a write failed.
  if (close(fd) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

fixture::bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return fixture::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
