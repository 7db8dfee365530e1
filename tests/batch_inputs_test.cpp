// SPDX-License-Identifier: GPL-3.0-or-later
// The batch program's input walk over trees that each case builds: the order of names, what is
// followed and what is opened, errors in their places, lists, filters and numbering.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/inputs.h"
#include "batch/options.h"
#include "tests/support/row_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

using namespace std::string_literals;

// What the walk's getdents64 calls get, for the cases that need a file system to misbehave: a
// listing that fails part way, or one that gives no entry's type. The walk calls getdents64
// itself, so this definition in the test program takes its place; everything else (the C
// library's readdir, std::filesystem) lists directories through the C library's own.
struct listing_faults {
  bool types_unknown = false;  // every entry's d_type DT_UNKNOWN, as some file systems give
  std::size_t most_bytes = 0;  // each call reads at most this much, or what it asks when 0
  int failing_call = 0;        // this call (from 1) fails with EIO, or none when 0
  int calls = 0;
  // With a failing call, the names handed out before it, in the file system's order.
  std::vector<std::string> delivered;
  // Run once, when a listing first comes to its end: between a directory's listing and the
  // opening of its entries.
  std::function<void()> at_first_end;
};
static listing_faults faults;

extern "C" ssize_t getdents64(int descriptor, void* buffer, size_t length) noexcept {
  if (++faults.calls == faults.failing_call) {
    errno = EIO;
    return -1;
  }
  if (faults.most_bytes != 0) length = std::min(length, faults.most_bytes);
  const long got = syscall(SYS_getdents64, descriptor, buffer, length);
  if (got == 0 && faults.at_first_end) {
    const std::function<void()> act = std::move(faults.at_first_end);
    faults.at_first_end = nullptr;
    act();
  }
  for (long at = 0; at < got;) {
    auto* found = reinterpret_cast<struct dirent64*>(static_cast<char*>(buffer) + at);
    at += found->d_reclen;
    if (faults.types_unknown) found->d_type = DT_UNKNOWN;
    if (faults.failing_call != 0) faults.delivered.emplace_back(found->d_name);
  }
  return got;
}

namespace {

// Throws, which fails the case, when building its tree fails.
void must(bool done, const std::string& what) {
  if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_dir(const std::string& path) { must(mkdir(path.c_str(), 0755) == 0, "mkdir " + path); }

void make_file(const std::string& path, const std::string& contents = "") {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  must(descriptor >= 0, "create " + path);
  const bool written =
      write(descriptor, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  close(descriptor);
  must(written, "write " + path);
}

void make_link(const std::string& target, const std::string& path) {
  must(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

void make_fifo(const std::string& path) { must(mkfifo(path.c_str(), 0644) == 0, "mkfifo " + path); }

// A socket's file stays after the socket is closed.
void make_socket(const std::string& path) {
  const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  must(listening >= 0, "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool bound = bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(listening);
  must(bound, "bind " + path);
}

// Removes `name` in `parent` and all it holds, through descriptors, so that a tree deeper than
// PATH_MAX goes too.
void remove_tree(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0) return;
  const int descriptor = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return;
  DIR* listing = fdopendir(descriptor);
  if (listing == nullptr) {
    close(descriptor);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* found = readdir(listing)) {
    if (std::strcmp(found->d_name, ".") != 0 && std::strcmp(found->d_name, "..") != 0) {
      names.emplace_back(found->d_name);
    }
  }
  for (const std::string& child : names) remove_tree(dirfd(listing), child.c_str());
  closedir(listing);
  unlinkat(parent, name, AT_REMOVEDIR);
}

// A fresh directory that is the current one while the case runs, so that paths in the
// expected lines are short and relative; emptied through descriptors when the case ends.
class scratch_dir {
 public:
  scratch_dir() {
    char* previous = getcwd(nullptr, 0);
    must(previous != nullptr, "getcwd");
    previous_ = previous;
    std::free(previous);
    must(chdir(dir_.path().c_str()) == 0, "chdir " + dir_.path());
  }
  ~scratch_dir() {
    if (chdir(previous_.c_str()) != 0) std::perror("chdir");
    const int descriptor = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    DIR* listing = fdopendir(descriptor);
    std::vector<std::string> names;
    while (const dirent* found = listing != nullptr ? readdir(listing) : nullptr) {
      if (std::strcmp(found->d_name, ".") != 0 && std::strcmp(found->d_name, "..") != 0) {
        names.emplace_back(found->d_name);
      }
    }
    for (const std::string& name : names) remove_tree(descriptor, name.c_str());
    if (listing != nullptr) closedir(listing);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

 private:
  temp_dir dir_;
  std::string previous_;
};

const char* kind_word(error_kind kind) {
  switch (kind) {
    case error_kind::open:
      return "open";
    case error_kind::walk:
      return "walk";
    case error_kind::name:
      return "name";
    default:
      return "other";
  }
}

// An error line as the expected lists write it.
std::string error_text(const std::string& kind, int number) {
  return "error " + kind + ": " + std::strerror(number);
}

// One input as a line: "SEQ PATH WHAT", where WHAT is "file SIZE", "link -> TARGET",
// "special KIND" or "error KIND: MESSAGE". A file's descriptor is checked against its status
// and its flags, then closed.
std::string describe(input_entry& entry) {
  std::string line = std::to_string(entry.seq) + " " + entry.path + " ";
  switch (entry.kind) {
    case input_kind::file: {
      struct stat status;
      EXPECT_EQ(fstat(entry.descriptor, &status), 0) << entry.path;
      EXPECT_EQ(status.st_ino, entry.status.st_ino) << entry.path;
      if (!S_ISREG(entry.status.st_mode)) {
        // A stream, which a worker reads to its end: blocking, and of size 0.
        EXPECT_EQ(fcntl(entry.descriptor, F_GETFL) & O_NONBLOCK, 0) << entry.path;
        close(entry.descriptor);
        return line + "stream " + std::to_string(entry.status.st_size);
      }
      EXPECT_TRUE(S_ISREG(entry.status.st_mode)) << entry.path;
      const int status_flags = fcntl(entry.descriptor, F_GETFL);
      EXPECT_EQ(status_flags & O_ACCMODE, O_RDONLY) << entry.path;
      EXPECT_NE(status_flags & O_NONBLOCK, 0) << entry.path;
      EXPECT_NE(fcntl(entry.descriptor, F_GETFD) & FD_CLOEXEC, 0) << entry.path;
      close(entry.descriptor);
      return line + "file " + std::to_string(entry.status.st_size);
    }
    case input_kind::link:
      EXPECT_EQ(entry.descriptor, -1) << entry.path;
      EXPECT_TRUE(S_ISLNK(entry.status.st_mode)) << entry.path;
      return line + "link -> " + entry.link_target;
    case input_kind::special:
      EXPECT_EQ(entry.descriptor, -1) << entry.path;
      return line + "special " + (entry.special_kind != nullptr ? entry.special_kind : "(none)");
    case input_kind::error:
      EXPECT_EQ(entry.descriptor, -1) << entry.path;
      return line + "error " + kind_word(entry.error) + ": " + entry.message;
  }
  return line + "?";
}

// Every input of the walk, as lines.
std::vector<std::string> walk(const input_options& options, input_filters filters = {}) {
  std::string problem;
  input_source_handle source = open_input_source(options, std::move(filters), &problem);
  if (!source) return {"no source: " + problem};
  std::vector<std::string> lines;
  input_entry entry;
  while (next_input(source.get(), &entry)) lines.push_back(describe(entry));
  return lines;
}

std::vector<std::string> walk_paths(const std::vector<std::string>& paths) {
  input_options options;
  options.paths = paths;
  return walk(options);
}

// The descriptors this process has open.
int open_descriptors() {
  int count = 0;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  while (const dirent* found = readdir(listing)) count += found->d_name[0] != '.';
  closedir(listing);
  return count - 1;  // the listing's own
}

// Ends the case's process if the walk blocks (in an open of a FIFO with no writer, or on a
// list that it reads whole before giving a name), rather than leaving the test to hang.
class hang_guard {
 public:
  hang_guard() { alarm(60); }
  ~hang_guard() { alarm(0); }
};

// The names of the files (not directories) opened in a directory while it is watched.
class open_watch {
 public:
  open_watch() : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    must(descriptor_ >= 0, "inotify_init1");
  }
  ~open_watch() { close(descriptor_); }
  open_watch(const open_watch&) = delete;
  open_watch& operator=(const open_watch&) = delete;

  void watch(const std::string& directory) {
    must(inotify_add_watch(descriptor_, directory.c_str(), IN_OPEN) >= 0, "watch " + directory);
  }
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = read(descriptor_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len > 0 && (event->mask & IN_ISDIR) == 0) names.emplace_back(event->name);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  int descriptor_;
};

// Puts `descriptor` on standard input for the life of the owner, and the old one back after.
class standard_input_from {
 public:
  explicit standard_input_from(int descriptor) : saved_(dup(STDIN_FILENO)) {
    must(saved_ >= 0 && dup2(descriptor, STDIN_FILENO) == STDIN_FILENO, "dup2");
    close(descriptor);
  }
  ~standard_input_from() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  standard_input_from(const standard_input_from&) = delete;
  standard_input_from& operator=(const standard_input_from&) = delete;

 private:
  int saved_;
};

// Takes this thread's rights to pass over files' permissions (root's CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH) for the life of the owner, so that a mode of 000 stops root too.
class without_permission_override {
 public:
  without_permission_override() {
    must(syscall(SYS_capget, &header_, saved_) == 0, "capget");
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    must(syscall(SYS_capset, &header_, lowered) == 0, "capset");
  }
  ~without_permission_override() {
    header_.pid = 0;
    if (syscall(SYS_capset, &header_, saved_) != 0) std::perror("capset");
  }
  without_permission_override(const without_permission_override&) = delete;
  without_permission_override& operator=(const without_permission_override&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// Sets getdents64's faults for the life of the owner.
class faults_set {
 public:
  explicit faults_set(const listing_faults& set) { faults = set; }
  ~faults_set() { faults = {}; }
  faults_set(const faults_set&) = delete;
  faults_set& operator=(const faults_set&) = delete;
};

// A tree of every kind of entry, whose names sort differently in byte order, in a locale's
// order ("a", "a.b", "ab", "B") and as whole paths ("t/a.b" before "t/a/x").
void make_mixed_tree() {
  make_dir("t");
  make_file("t/B", "B");
  make_dir("t/a");
  make_file("t/a/y", "yy");  // made before x, which still comes first
  make_file("t/a/x");
  make_file("t/a.b", "abc");
  make_link("a.b", "t/ab");
  make_dir("t/c");
  make_dir("t/c/deeper");
  make_file("t/c/deeper/f");
  make_dir("t/c/empty");
  make_link("nowhere", "t/dangling");
  make_link("a", "t/dir-link");
  make_fifo("t/fifo");
  make_link(std::string(3000, 'x'), "t/long-link");
  make_link("loop2", "t/loop1");
  make_link("loop1", "t/loop2");
  make_socket("t/sock");
  make_file("t/\xff", "ffff");
}

const std::vector<std::string> mixed_tree_inputs = {
    "0 t/B file 1",
    "1 t/a/x file 0",
    "2 t/a/y file 2",
    "3 t/a.b file 3",
    "4 t/ab link -> a.b",
    "5 t/c/deeper/f file 0",
    "6 t/dangling link -> nowhere",
    "7 t/dir-link link -> a",
    "8 t/fifo special fifo",
    "9 t/long-link link -> " + std::string(3000, 'x'),
    "10 t/loop1 link -> loop2",
    "11 t/loop2 link -> loop1",
    "12 t/sock special socket",
    "13 t/\xff file 4",
};

struct types_case {
  const char* name;
  bool types_unknown;  // catches a walk that trusts DT_UNKNOWN as a type, or never stats
};

const types_case types_cases[] = {
    {"types_given", false},
    {"types_unknown", true},
};

void PrintTo(const types_case& row, std::ostream* out) { *out << row.name; }

class EntryTypes : public testing::TestWithParam<types_case> {};

TEST_P(EntryTypes, EveryKindInByteOrderEachDirectoryWhereItStands) {
  scratch_dir scratch;
  make_mixed_tree();
  hang_guard guard;
  listing_faults set;
  set.types_unknown = GetParam().types_unknown;
  faults_set faulty(set);
  EXPECT_EQ(walk_paths({"t"}), mixed_tree_inputs);
}

INSTANTIATE_TEST_SUITE_P(InputWalk, EntryTypes, testing::ValuesIn(types_cases), row_name());

// Under a locale that orders "a" before "B", the order stays the bytes'. No such locale comes
// with the system here, so the case makes en_US.UTF-8 from the C library's sources.
TEST(InputWalk, OrderIsTheBytesUnderALocale) {
  scratch_dir scratch;
  make_dir("locales");
  const run_result made = run_program({"/bin/sh", "-c",
                                       "command -v localedef >/dev/null && "
                                       "localedef -i en_US -f UTF-8 locales/en_US.UTF-8"});
  if (made.exit_code != 0) {
    GTEST_SKIP() << "cannot make an en_US.UTF-8 locale with localedef (" << made.err
                 << "): the byte order is checked under the C locale by EntryTypes";
  }
  char* cwd = getcwd(nullptr, 0);
  setenv("LOCPATH", (std::string(cwd) + "/locales").c_str(), 1);
  std::free(cwd);
  ASSERT_NE(std::setlocale(LC_ALL, "en_US.UTF-8"), nullptr);
  EXPECT_LT(std::strcoll("a.b", "B"), 0);  // the locale does order otherwise
  make_mixed_tree();
  hang_guard guard;
  const std::vector<std::string> inputs = walk_paths({"t"});
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(inputs, mixed_tree_inputs);
}

// Paths named on the command line, each over the same tree.
struct named_case {
  const char* name;
  std::vector<std::string> paths;
  std::vector<std::string> inputs;
};

const named_case named_cases[] = {
    // Catches a named link treated as a directory's entry (recorded, not followed).
    {"link_to_a_file_is_followed", {"file-link"}, {"0 file-link file 5"}},
    {"link_to_a_directory_is_walked_under_its_name",
     {"dir-link"},
     {"0 dir-link/sub/self link -> .", "1 dir-link/sub/up link -> ..", "2 dir-link/x file 1"}},
    // Catches "d//x".
    {"trailing_slash_is_not_doubled",
     {"d/"},
     {"0 d/sub/self link -> .", "1 d/sub/up link -> ..", "2 d/x file 1"}},
    // A named link to a directory that its own name passes through: walking it would meet
    // the link again under a longer name.
    {"link_pointing_up_is_a_loop", {"d/sub/up"}, {"0 d/sub/up error walk: directory loop"}},
    {"link_to_its_own_directory_is_a_loop",
     {"d/sub/self"},
     {"0 d/sub/self error walk: directory loop"}},
    // Catches ancestors taken from the name as written: "d/sub/.." is "d", under ".".
    {"dot_dot_in_a_name_is_no_loop",
     {"d/sub/.."},
     {"0 d/sub/../sub/self link -> .", "1 d/sub/../sub/up link -> ..", "2 d/sub/../x file 1"}},
    {"link_loop", {"loop-a"}, {"0 loop-a " + error_text("open", ELOOP)}},
    {"dangling_link", {"dangling"}, {"0 dangling " + error_text("open", ENOENT)}},
    {"missing", {"missing"}, {"0 missing " + error_text("open", ENOENT)}},
    {"file_with_a_trailing_slash", {"file/"}, {"0 file/ " + error_text("open", ENOTDIR)}},
    {"empty_argument", {""}, {"0  " + error_text("open", ENOENT)}},
    // Catches a named FIFO opened (with no writer, an open without O_NONBLOCK blocks).
    {"fifo", {"fifo"}, {"0 fifo special fifo"}},
    {"device", {"/dev/null"}, {"0 /dev/null special character device"}},
    // Catches the numbering restarting for each name.
    {"names_in_order_numbered_on",
     {"file", "d", "missing", "file-link"},
     {"0 file file 5", "1 d/sub/self link -> .", "2 d/sub/up link -> ..", "3 d/x file 1",
      "4 missing " + error_text("open", ENOENT), "5 file-link file 5"}},
};

void PrintTo(const named_case& row, std::ostream* out) { *out << row.name; }

class NamedPaths : public testing::TestWithParam<named_case> {};

TEST_P(NamedPaths, AreFollowedAndWalked) {
  scratch_dir scratch;
  make_dir("d");
  make_file("d/x", "x");
  make_dir("d/sub");
  make_link("..", "d/sub/up");
  make_link(".", "d/sub/self");
  make_file("file", "hello");
  make_link("file", "file-link");
  make_link("d", "dir-link");
  make_link("loop-b", "loop-a");
  make_link("loop-a", "loop-b");
  make_link("missing", "dangling");
  make_fifo("fifo");
  hang_guard guard;
  const int before = open_descriptors();
  EXPECT_EQ(walk_paths(GetParam().paths), GetParam().inputs);
  EXPECT_EQ(open_descriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(InputWalk, NamedPaths, testing::ValuesIn(named_cases), row_name());

// FIFOs, sockets and devices are only named, links found in a directory not followed, and
// regular files opened: what inotify saw opened in the tree is the regular files alone.
TEST(InputWalk, OpensRegularFilesAlone) {
  scratch_dir scratch;
  make_dir("s");
  make_fifo("s/fifo");
  make_socket("s/sock");
  make_file("s/file", "f");
  make_dir("outside");
  make_file("outside/target", "t");
  make_link("../outside/target", "s/link");
  open_watch watch;
  watch.watch("s");
  watch.watch("outside");
  hang_guard guard;
  const int before = open_descriptors();
  EXPECT_EQ(
      walk_paths({"s", "s/fifo", "/dev/null"}),
      (std::vector<std::string>{"0 s/fifo special fifo", "1 s/file file 1",
                                "2 s/link link -> ../outside/target", "3 s/sock special socket",
                                "4 s/fifo special fifo", "5 /dev/null special character device"}));
  EXPECT_EQ(watch.opened(), std::vector<std::string>{"file"});
  EXPECT_EQ(open_descriptors(), before);
}

// A file and a directory that cannot be opened, for root too, are errors in their places, and
// the walk goes on past them.
TEST(InputWalk, UnreadableFileAndDirectory) {
  scratch_dir scratch;
  make_dir("u");
  make_dir("u/a-locked");
  make_file("u/a-locked/inside");
  make_file("u/b-locked", "b");
  make_file("u/c-open", "c");
  must(chmod("u/a-locked", 0) == 0 && chmod("u/b-locked", 0) == 0, "chmod");
  std::vector<std::string> inputs;
  {
    without_permission_override unprivileged;
    inputs = walk_paths({"u", "u/b-locked"});
  }
  must(chmod("u/a-locked", 0755) == 0 && chmod("u/b-locked", 0644) == 0, "chmod");
  EXPECT_EQ(inputs, (std::vector<std::string>{"0 u/a-locked " + error_text("walk", EACCES),
                                              "1 u/b-locked " + error_text("open", EACCES),
                                              "2 u/c-open file 1",
                                              "3 u/b-locked " + error_text("open", EACCES)}));
}

// A listing that fails part way gives the names it read, in order, then the directory's
// error, and the walk goes on with the next name.
TEST(InputWalk, ListingThatFailsPartWay) {
  scratch_dir scratch;
  make_dir("p");
  for (int i = 0; i < 60; ++i) make_file("p/file-" + std::to_string(100 + i));
  make_file("after", "a");
  listing_faults set;
  set.most_bytes = 512;  // a few dozen names a call
  set.failing_call = 2;
  std::vector<std::string> inputs;
  std::vector<std::string> delivered;
  {
    faults_set faulty(set);
    inputs = walk_paths({"p", "after"});
    delivered = faults.delivered;
  }
  delivered.erase(
      std::remove_if(delivered.begin(), delivered.end(),
                     [](const std::string& name) { return name == "." || name == ".."; }),
      delivered.end());
  ASSERT_FALSE(delivered.empty());
  ASSERT_LT(delivered.size(), 60u);  // else the listing did not fail part way
  std::sort(delivered.begin(), delivered.end());
  std::vector<std::string> expected;
  for (const std::string& name : delivered) {
    expected.push_back(std::to_string(expected.size()) + " p/" + name + " file 0");
  }
  expected.push_back(std::to_string(expected.size()) + " p " + error_text("walk", EIO));
  expected.push_back(std::to_string(expected.size()) + " after file 1");
  EXPECT_EQ(inputs, expected);
}

// A directory replaced by a link to a directory after the listing that named it: its open
// does not follow the link, and the walk goes on.
TEST(InputWalk, DirectorySwappedForALink) {
  scratch_dir scratch;
  make_dir("w");
  make_dir("w/sub");
  make_file("w/sub/inside");
  make_file("w/z");
  make_dir("outside");
  make_file("outside/target");
  listing_faults set;
  set.at_first_end = [] {
    must(rename("w/sub", "moved") == 0, "rename w/sub");
    make_link("../outside", "w/sub");
  };
  faults_set faulty(set);
  EXPECT_EQ(walk_paths({"w"}),
            (std::vector<std::string>{"0 w/sub " + error_text("walk", ENOTDIR), "1 w/z file 0"}));
}

// A file deleted or replaced between the walk's learning of its name and its open, by the
// filter that the walk asks in between: an error in its place, or what the open found.
enum class swap {
  deleted,       // unlinked
  fifo,          // replaced by a FIFO, which the open must not block on
  directory,     // replaced by a directory, which opens, but is no file
  link,          // replaced by a link, which a directory's entry must not follow
  fifo_deleted,  // "b" is a FIFO from the start, and is unlinked
};

struct swapped_case {
  const char* name;
  swap what;
  bool named;         // "v/b" named on the command line, else found in "v"
  bool in_keep_file;  // swapped by keep_file, else by keep_name
  std::string input;  // the line for "v/b"
};

const swapped_case swapped_cases[] = {
    {"deleted_in_a_directory_by_keep_name", swap::deleted, false, false,
     "1 v/b " + error_text("open", ENOENT)},
    {"deleted_in_a_directory_by_keep_file", swap::deleted, false, true,
     "1 v/b " + error_text("open", ENOENT)},
    {"deleted_named_by_keep_name", swap::deleted, true, false,
     "1 v/b " + error_text("open", ENOENT)},
    {"deleted_named_by_keep_file", swap::deleted, true, true,
     "1 v/b " + error_text("open", ENOENT)},
    // Catches a special file's status taken before keep_name is asked.
    {"fifo_deleted_by_keep_name", swap::fifo_deleted, false, false,
     "1 v/b " + error_text("open", ENOENT)},
    // Catches a replaced file given as a file, or its descriptor left open.
    {"fifo_swapped_in_by_keep_name", swap::fifo, false, false, "1 v/b special fifo"},
    {"fifo_swapped_in_by_keep_file", swap::fifo, false, true, "1 v/b special fifo"},
    {"fifo_swapped_in_named", swap::fifo, true, true, "1 v/b special fifo"},
    {"directory_swapped_in", swap::directory, false, true, "1 v/b " + error_text("open", EISDIR)},
    {"link_swapped_in_by_keep_name", swap::link, false, false,
     "1 v/b " + error_text("open", ELOOP)},
    {"link_swapped_in_by_keep_file", swap::link, false, true, "1 v/b " + error_text("open", ELOOP)},
};

void PrintTo(const swapped_case& row, std::ostream* out) { *out << row.name; }

class SwappedFile : public testing::TestWithParam<swapped_case> {};

TEST_P(SwappedFile, IsWhatTheOpenFinds) {
  scratch_dir scratch;
  const swapped_case& row = GetParam();
  make_dir("v");
  make_file("v/a", "a");
  if (row.what == swap::fifo_deleted) {
    make_fifo("v/b");
  } else {
    make_file("v/b", "b");
  }
  make_file("v/c", "c");
  const auto swap_b = [&row](std::string_view path) {
    if (path != "v/b") return true;
    must(unlink("v/b") == 0, "unlink v/b");
    if (row.what == swap::fifo) make_fifo("v/b");
    if (row.what == swap::directory) make_dir("v/b");
    if (row.what == swap::link) make_link("a", "v/b");
    return true;
  };
  input_filters filters;
  if (row.in_keep_file) {
    filters.keep_file = [&](std::string_view path, const struct stat&) { return swap_b(path); };
  } else {
    filters.keep_name = swap_b;
  }
  input_options options;
  options.paths =
      row.named ? std::vector<std::string>{"v/a", "v/b", "v/c"} : std::vector<std::string>{"v"};
  hang_guard guard;
  const int before = open_descriptors();
  EXPECT_EQ(walk(options, filters),
            (std::vector<std::string>{"0 v/a file 1", row.input, "2 v/c file 1"}));
  EXPECT_EQ(open_descriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(InputWalk, SwappedFile, testing::ValuesIn(swapped_cases), row_name());

// keep_name is asked of every input and of no directory, before anything is done with it;
// keep_file of what keep_name kept, with its status, before it is opened; what either skips
// keeps its number, so the next input's number does not move.
TEST(InputWalk, FiltersSkipAndNumbersStay) {
  scratch_dir scratch;
  make_dir("f");
  make_fifo("f/fifo");
  make_file("f/keep1", "1");
  make_link("keep1", "f/link");
  make_file("f/skip-name", "1");
  make_file("f/skip-size", "22");
  make_dir("f/sub");
  make_file("f/sub/keep2", "1");
  make_file("f/sub/skip-name2", "1");
  std::vector<std::string> named;
  std::vector<std::string> filed;
  input_filters filters;
  filters.keep_name = [&](std::string_view path) {
    named.emplace_back(path);
    return path.find("skip-name") == std::string_view::npos;
  };
  filters.keep_file = [&](std::string_view path, const struct stat& status) {
    const char* type = S_ISREG(status.st_mode)    ? "file"
                       : S_ISLNK(status.st_mode)  ? "link"
                       : S_ISFIFO(status.st_mode) ? "fifo"
                                                  : "other";
    filed.push_back(std::string(path) + " " + type + " " + std::to_string(status.st_size));
    return status.st_size != 2;
  };
  open_watch watch;
  watch.watch("f");
  watch.watch("f/sub");
  input_options options;
  options.paths = {"f"};
  hang_guard guard;
  EXPECT_EQ(walk(options, filters),
            (std::vector<std::string>{"0 f/fifo special fifo", "1 f/keep1 file 1",
                                      "2 f/link link -> keep1", "5 f/sub/keep2 file 1"}));
  EXPECT_EQ(named, (std::vector<std::string>{"f/fifo", "f/keep1", "f/link", "f/skip-name",
                                             "f/skip-size", "f/sub/keep2", "f/sub/skip-name2"}));
  EXPECT_EQ(filed, (std::vector<std::string>{"f/fifo fifo 0", "f/keep1 file 1", "f/link link 5",
                                             "f/skip-size file 2", "f/sub/keep2 file 1"}));
  EXPECT_EQ(watch.opened(), (std::vector<std::string>{"keep1", "keep2"}));
}

// Names are bytes: every byte value but "/" and NUL, in names of one byte each (whose order is
// the bytes' as unsigned values) and in one name holding them all, comes back unchanged from a
// directory and from lists of either kind.
TEST(InputWalk, NamesOfEveryByteRoundTrip) {
  scratch_dir scratch;
  make_dir("n");
  std::vector<std::string> paths;
  std::string every;
  for (int byte = 1; byte <= 255; ++byte) {
    if (byte == '/') continue;
    every += static_cast<char>(byte);
    paths.push_back("n/"s + static_cast<char>(byte) + "~");
    make_file(paths.back());
  }
  make_dir("m");
  make_file("m/" + every);
  std::vector<std::string> expected;
  for (const std::string& path : paths) {
    expected.push_back(std::to_string(expected.size()) + " " + path + " file 0");
  }
  EXPECT_EQ(walk_paths({"n"}), expected);
  EXPECT_EQ(walk_paths({"m"}), std::vector<std::string>{"0 m/" + every + " file 0"});

  paths.push_back("m/" + every);
  expected.push_back(std::to_string(expected.size()) + " m/" + every + " file 0");
  std::string nul_list;
  for (const std::string& path : paths) nul_list += path + '\0';
  temp_file nul_file(nul_list);
  input_options options;
  options.list = nul_file.path();
  options.list_separated_by_nul = true;
  EXPECT_EQ(walk(options), expected);

  // One name a line: each name without a line end.
  std::string line_list;
  std::vector<std::string> line_expected;
  for (const std::string& path : paths) {
    if (path.find('\n') != std::string::npos) continue;
    line_list += path + '\n';
    line_expected.push_back(std::to_string(line_expected.size()) + " " + path + " file 0");
  }
  EXPECT_EQ(line_expected.size(), paths.size() - 2);  // "\n~" and the name of every byte
  temp_file line_file(line_list);
  options.list = line_file.path();
  options.list_separated_by_nul = false;
  EXPECT_EQ(walk(options), line_expected);
}

// Where a list comes from.
enum class list_feed {
  file,            // a file named by `list`
  directory,       // `list` names a directory, which opens but cannot be read
  standard_input,  // "-", standard input a file
  reset_socket,    // "-", standard input a socket whose peer resets it after the contents
};

struct list_case {
  const char* name;
  std::string contents;
  bool nul;
  list_feed feed;
  std::vector<std::string> paths;  // the command line's, after the list
  std::vector<std::string> inputs;
};

const list_case list_cases[] = {
    // Catches the command line's paths going first, or being dropped.
    {"lines_then_the_command_line",
     "a\nb\n",
     false,
     list_feed::file,
     {"d"},
     {"0 a file 1", "1 b file 2", "2 d/x file 1"}},
    {"last_line_without_its_end", "a\nb", false, list_feed::file, {}, {"0 a file 1", "1 b file 2"}},
    {"empty_line",
     "a\n\nb\n",
     false,
     list_feed::file,
     {},
     {"0 a file 1", "1  error name: empty name", "2 b file 2"}},
    // Catches a name cut at its NUL, which would name the file "a".
    {"nul_in_a_line",
     "a\0b\nb\n"s,
     false,
     list_feed::file,
     {},
     {"0 a\0b error name: name holds a NUL byte"s, "1 b file 2"}},
    {"nul_separated_name_with_a_line_end",
     "a\0new\nline\0"s,
     true,
     list_feed::file,
     {},
     {"0 a file 1", "1 new\nline file 3"}},
    {"nul_separated_empty_name",
     "\0a\0"s,
     true,
     list_feed::file,
     {},
     {"0  error name: empty name", "1 a file 1"}},
    {"nul_separated_last_without_its_nul",
     "a\0b"s,
     true,
     list_feed::file,
     {},
     {"0 a file 1", "1 b file 2"}},
    {"standard_input",
     "b\na\n",
     false,
     list_feed::standard_input,
     {},
     {"0 b file 2", "1 a file 1"}},
    // The names read before the failure, not the one it broke off in, then the list's error,
    // then the command line's paths.
    {"list_that_breaks_off",
     "a\nd\nb",
     false,
     list_feed::reset_socket,
     {"b"},
     {"0 a file 1", "1 d/x file 1", "2 - " + error_text("open", ECONNRESET), "3 b file 2"}},
    {"list_that_is_a_directory",
     "",
     false,
     list_feed::directory,
     {"a"},
     {"0 d " + error_text("open", EISDIR), "1 a file 1"}},
};

void PrintTo(const list_case& row, std::ostream* out) { *out << row.name; }

class Lists : public testing::TestWithParam<list_case> {};

TEST_P(Lists, GiveTheirNamesThenTheCommandLines) {
  scratch_dir scratch;
  make_file("a", "a");
  make_file("b", "bb");
  make_file("new\nline", "nnn");
  make_dir("d");
  make_file("d/x", "x");
  const list_case& row = GetParam();
  input_options options;
  options.paths = row.paths;
  options.list_separated_by_nul = row.nul;
  hang_guard guard;
  if (row.feed == list_feed::file || row.feed == list_feed::directory) {
    options.list = row.feed == list_feed::file ? "list" : "d";
    if (row.feed == list_feed::file) make_file("list", row.contents);
    EXPECT_EQ(walk(options), row.inputs);
    return;
  }
  options.list = "-";
  if (row.feed == list_feed::standard_input) {
    make_file("list", row.contents);
    const int descriptor = open("list", O_RDONLY | O_CLOEXEC);
    must(descriptor >= 0, "open list");
    standard_input_from input(descriptor);
    EXPECT_EQ(walk(options), row.inputs);
    return;
  }
  // A stream socket whose peer closes with data of its own still unread: the reader gets what
  // was sent, then ECONNRESET.
  int ends[2];
  must(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  must(write(ends[0], row.contents.data(), row.contents.size()) ==
               static_cast<ssize_t>(row.contents.size()) &&
           write(ends[1], "unread", 6) == 6,
       "write socket");
  close(ends[0]);
  standard_input_from input(ends[1]);
  EXPECT_EQ(walk(options), row.inputs);
}

INSTANTIATE_TEST_SUITE_P(InputWalk, Lists, testing::ValuesIn(list_cases), row_name());

TEST(InputWalk, ListThatCannotBeOpened) {
  scratch_dir scratch;
  input_options options;
  options.list = "missing";
  std::string problem;
  EXPECT_EQ(open_input_source(options, {}, &problem), nullptr);
  EXPECT_EQ(problem, "missing: "s + std::strerror(ENOENT));
}

// A list is read as it comes: its first name is an input before the list has ended. A walk
// that read the list whole would wait here for the end that never comes.
TEST(InputWalk, ListIsReadAsAStream) {
  scratch_dir scratch;
  make_file("a", "a");
  make_file("b", "bb");
  int ends[2];
  must(pipe2(ends, O_CLOEXEC) == 0, "pipe");
  const int writer = ends[1];
  standard_input_from input(ends[0]);
  input_options options;
  options.list = "-";
  std::string problem;
  input_source_handle source = open_input_source(options, {}, &problem);
  ASSERT_NE(source, nullptr) << problem;
  hang_guard guard;
  input_entry entry;
  ASSERT_EQ(write(writer, "a\nb", 3), 3);
  ASSERT_TRUE(next_input(source.get(), &entry));
  EXPECT_EQ(describe(entry), "0 a file 1");
  ASSERT_EQ(write(writer, "\n", 1), 1);
  ASSERT_TRUE(next_input(source.get(), &entry));
  EXPECT_EQ(describe(entry), "1 b file 2");
  close(writer);
  EXPECT_FALSE(next_input(source.get(), &entry));
}

// Names that straddle the list's reads: many short ones, and one longer than any read.
TEST(InputWalk, LongListsAndLongNames) {
  scratch_dir scratch;
  make_file("b", "bb");
  std::string list;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    list += "././b\n";  // 6 bytes: a name crosses each 64 KiB boundary
    expected.push_back(std::to_string(i) + " ././b file 2");
  }
  std::string long_name;
  for (int i = 0; i < 50000; ++i) long_name += "./";
  long_name += "b";
  list += long_name + "\n";
  expected.push_back("20000 " + long_name.substr(0, PATH_MAX) +
                     " error name: name longer than PATH_MAX");
  // One byte short of the bound is the system's to refuse.
  std::string longest;
  while (longest.size() + 3 < PATH_MAX) longest += "./";
  longest += "b";
  list += longest + "\n";
  expected.push_back("20001 " + longest + " file 2");
  make_file("list", list);
  input_options options;
  options.list = "list";
  EXPECT_EQ(walk(options), expected);
}

// A list of 256 MiB without a separator is one name longer than PATH_MAX, which costs no more
// memory than PATH_MAX: the rest of it is read and dropped.
TEST(InputWalk, NameWithoutEndTakesBoundedMemory) {
  scratch_dir scratch;
  make_file("b", "bb");
  make_file("list");
  must(truncate("list", std::int64_t{256} << 20) == 0, "truncate");  // NUL bytes, no disk
  int ends[2];
  must(pipe2(ends, O_CLOEXEC) == 0, "pipe");
  const pid_t child = fork();
  must(child >= 0, "fork");
  if (child == 0) {
    // In a child of its own, whose peak memory is this walk's alone.
    close(ends[0]);
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    input_options options;
    options.list = "list";
    options.paths = {"b"};
    std::string out;
    for (const std::string& line : walk(options)) out += line + "\n";
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    out += std::to_string((after.ru_maxrss - before.ru_maxrss) / 1024) + " MiB more\n";
    const bool sent = write(ends[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(sent ? 0 : 1);
  }
  close(ends[1]);
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string head =
      "0 " + std::string(PATH_MAX, '\0') + " error name: name longer than PATH_MAX\n1 b file 2\n";
  ASSERT_TRUE(got.starts_with(head)) << got.size();
  EXPECT_LE(std::stoi(got.substr(head.size())), 4) << got.substr(head.size());
}

// With named_streams, the command line's "-" is standard input and a FIFO it names is read;
// a FIFO found in a walk or named in a list, and "-" in a list, stay what they are.
TEST(InputWalk, StreamsNamedOnTheCommandLine) {
  scratch_dir scratch;
  make_dir("d");
  make_fifo("d/p");
  // A writer of the FIFO's own, so that opening it to read does not wait.
  const int writer = open("d/p", O_RDWR | O_CLOEXEC);
  must(writer >= 0, "open d/p");
  make_file("list", "-\nd/p\n");
  int ends[2];
  must(pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0, "pipe");
  standard_input_from input(ends[0]);
  hang_guard guard;
  input_options options;
  options.paths = {"-", "d/p", "d"};
  options.list = "list";
  const std::string no_file = " " + error_text("open", ENOENT);
  EXPECT_EQ(walk(options),
            (std::vector<std::string>{"0 -" + no_file, "1 d/p special fifo", "2 -" + no_file,
                                      "3 d/p special fifo", "4 d/p special fifo"}));
  options.named_streams = true;
  EXPECT_EQ(walk(options),
            (std::vector<std::string>{"0 -" + no_file, "1 d/p special fifo", "2 - stream 0",
                                      "3 d/p stream 0", "4 d/p special fifo"}));
  close(writer);
  close(ends[1]);
}

// Links found in a walk, followed or not, and what --exclude leaves out: base names only.
TEST(InputWalk, FollowedLinksAndExcludedNames) {
  scratch_dir scratch;
  make_dir("t");
  make_file("t/a", "a");
  make_dir("t/sub");
  make_file("t/sub/b", "bb");
  make_link("sub", "t/to_sub");
  make_link("a", "t/to_a");
  make_link("missing", "t/dangling");
  make_link(".", "t/self");
  make_link("..", "t/sub/up");
  make_file("t/x.o", "o");
  input_options options;
  options.paths = {"t"};
  EXPECT_EQ(walk(options), (std::vector<std::string>{"0 t/a file 1", "1 t/dangling link -> missing",
                                                     "2 t/self link -> .", "3 t/sub/b file 2",
                                                     "4 t/sub/up link -> ..", "5 t/to_a link -> a",
                                                     "6 t/to_sub link -> sub", "7 t/x.o file 1"}));
  options.follow_links = true;
  EXPECT_EQ(
      walk(options),
      (std::vector<std::string>{
          "0 t/a file 1", "1 t/dangling link -> missing", "2 t/self error walk: directory loop",
          "3 t/sub/b file 2", "4 t/sub/up error walk: directory loop", "5 t/to_a file 1",
          "6 t/to_sub/b file 2", "7 t/to_sub/up error walk: directory loop", "8 t/x.o file 1"}));
  options.excludes = {"*.o", "sub", "u?"};
  EXPECT_EQ(walk(options), (std::vector<std::string>{"0 t/a file 1", "1 t/dangling link -> missing",
                                                     "2 t/self error walk: directory loop",
                                                     "3 t/to_a file 1", "4 t/to_sub/b file 2"}));
}

// --one-file-system: a file system mounted inside the walk is not entered, nor what is below it.
TEST(InputWalk, OneFileSystem) {
  scratch_dir scratch;
  make_dir("o");
  make_dir("o/m");
  make_file("o/z");
  int ends[2];
  must(pipe2(ends, O_CLOEXEC) == 0, "pipe");
  const pid_t child = fork();
  must(child >= 0, "fork");
  if (child == 0) {
    close(ends[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "o/m", "tmpfs", 0, nullptr) != 0) {
      out = "cannot mount: "s + std::strerror(errno);
    } else {
      make_file("o/m/inner");
      input_options options;
      options.paths = {"o"};
      for (const std::string& line : walk(options)) out += line + "\n";
      options.one_file_system = true;
      for (const std::string& line : walk(options)) out += line + "\n";
    }
    const bool sent = write(ends[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(sent ? 0 : 1);
  }
  close(ends[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (got.rfind("cannot mount", 0) == 0) {
    GTEST_SKIP() << got << " (a mount needs CAP_SYS_ADMIN in a mount namespace)";
  }
  EXPECT_EQ(got, "0 o/m/inner file 0\n1 o/z file 0\n0 o/z file 0\n");
}

// 300 levels, deeper than PATH_MAX: each directory is opened through its parent's descriptor,
// and each is closed once the walk leaves it.
TEST(InputWalk, DeepTree) {
  scratch_dir scratch;
  make_dir("deep");
  make_file("deep/f");
  std::vector<std::string> expected = {"0 deep/f file 0"};
  std::string path = "deep";
  int parent = open("deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  must(parent >= 0, "open deep");
  for (int level = 0; level < 300; ++level) {
    char name[32];
    std::snprintf(name, sizeof name, "level-%03d-of-a-deep-tree", level);
    path += "/"s + name;
    must(mkdirat(parent, name, 0755) == 0, "mkdirat");
    const int child = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(parent);
    parent = child;
    must(parent >= 0, "openat");
    const int file = openat(parent, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    must(file >= 0, "create f");
    close(file);
    expected.push_back(std::to_string(level + 1) + " " + path + "/f file 0");
  }
  close(parent);
  ASSERT_GT(path.size(), static_cast<std::size_t>(PATH_MAX));
  const int before = open_descriptors();
  EXPECT_EQ(walk_paths({"deep"}), expected);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(InputWalk, TenThousandFiles) {
  scratch_dir scratch;
  make_dir("many");
  std::vector<std::string> expected;
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%05d", i * 7919 % 10000);  // made out of order
    make_file(name);
    std::snprintf(name, sizeof name, "many/f%05d", i);
    expected.push_back(std::to_string(i) + " " + name + " file 0");
  }
  EXPECT_EQ(walk_paths({"many"}), expected);
}

// Out of descriptors, a directory is an error of kind walk and a file of kind open, and the
// walk goes on once the directories it leaves give theirs back.
TEST(InputWalk, OutOfDescriptors) {
  scratch_dir scratch;
  make_dir("e");
  make_dir("e/d1");
  make_dir("e/d1/d2");
  make_file("e/d1/d2/f");
  make_file("e/d1/z");
  make_file("e/z2");
  rlimit saved;
  must(getrlimit(RLIMIT_NOFILE, &saved) == 0, "getrlimit");
  rlimit lowered = saved;
  lowered.rlim_cur = 64;  // above any descriptor a case holds open before this
  must(setrlimit(RLIMIT_NOFILE, &lowered) == 0, "setrlimit");
  std::vector<int> held;
  for (int descriptor; (descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    held.push_back(descriptor);
  }
  const int error = errno;
  // Two descriptors left: "e" and "e/d1".
  for (int i = 0; i < 2 && !held.empty(); ++i) {
    close(held.back());
    held.pop_back();
  }
  const std::vector<std::string> inputs = walk_paths({"e"});
  for (const int descriptor : held) close(descriptor);
  must(setrlimit(RLIMIT_NOFILE, &saved) == 0, "setrlimit");
  ASSERT_EQ(error, EMFILE);
  EXPECT_EQ(inputs,
            (std::vector<std::string>{"0 e/d1/d2 " + error_text("walk", EMFILE),
                                      "1 e/d1/z " + error_text("open", EMFILE), "2 e/z2 file 0"}));
}

// A directory mounted inside itself (a bind mount) is a loop that the walk does not enter. The
// mount is made in a child of its own mount namespace, which the case needs the right to make.
TEST(InputWalk, BindMountLoop) {
  scratch_dir scratch;
  make_dir("b");
  make_file("b/a-file");
  make_dir("b/sub");
  make_dir("b/sub/m");
  make_file("b/sub/z");
  int ends[2];
  must(pipe2(ends, O_CLOEXEC) == 0, "pipe");
  const pid_t child = fork();
  must(child >= 0, "fork");
  if (child == 0) {
    close(ends[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("b", "b/sub/m", nullptr, MS_BIND, nullptr) != 0) {
      out = "cannot mount: "s + std::strerror(errno);
    } else {
      for (const std::string& line : walk_paths({"b"})) out += line + "\n";
    }
    const bool sent = write(ends[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(sent ? 0 : 1);
  }
  close(ends[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (got.rfind("cannot mount", 0) == 0) {
    GTEST_SKIP() << got << " (a bind mount needs CAP_SYS_ADMIN in a mount namespace)";
  }
  EXPECT_EQ(got, "0 b/a-file file 0\n1 b/sub/m error walk: directory loop\n2 b/sub/z file 0\n");
}

// The fingerprint that --resume checks: every option that decides a record, or which inputs
// there are, changes it; the workers, the bytes in flight and where the output goes do not.
std::string fingerprint_for(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "vaskol-batch");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  batch_options options;
  std::string problem;
  EXPECT_TRUE(
      parse_batch_options(static_cast<int>(argv.size()), argv.data(), 1, {}, &options, &problem))
      << problem;
  return fingerprint_of(fingerprint_fields(options, "1.2.0"));
}

TEST(Options, FingerprintTellsWhatDecidesTheRecords) {
  const std::string base = fingerprint_for({"a", "b"});
  EXPECT_EQ(base.size(), 16u);
  const std::vector<std::vector<std::string>> same = {
      {"-j3", "a", "b"},        {"--max-in-flight=1M", "a", "b"},
      {"--output=x", "a", "b"}, {"--resume=x", "a", "b"},
      {"a", "--", "b"},         {"--jo=2", "a", "b"}};
  for (const auto& arguments : same) EXPECT_EQ(fingerprint_for(arguments), base);
  const std::vector<std::vector<std::string>> other = {{"b", "a"},
                                                       {"a", "b", "c"},
                                                       {"ab"},
                                                       {"--sha256", "a", "b"},
                                                       {"--shard=0/2", "a", "b"},
                                                       {"--format=text", "a", "b"},
                                                       {"--timeout=5", "a", "b"},
                                                       {"--max-memory=2G", "a", "b"},
                                                       {"-L", "a", "b"},
                                                       {"--one-file-system", "a", "b"},
                                                       {"--exclude=*.o", "a", "b"},
                                                       {"--files-from=a", "b"},
                                                       {"--files0-from=a", "b"}};
  std::vector<std::string> seen = {base};
  for (const auto& arguments : other) {
    const std::string fingerprint = fingerprint_for(arguments);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), fingerprint), 0) << arguments[0];
    seen.push_back(fingerprint);
  }
  EXPECT_NE(fingerprint_of(fingerprint_fields({}, "1.2.0")),
            fingerprint_of(fingerprint_fields({}, "1.2.1")));
}

}  // namespace
