// SPDX-License-Identifier: GPL-3.0-or-later
// The brute-force peer of `vaskol-index similar`: reads FILE, makes its TLSH with libtlsh, then
// reads every TLSH of the index's identifiers with SQLite and computes libtlsh's distance to
// each, as one would who has no buckets. Usage: tlsh_scan DB FILE [MAX_DISTANCE]; prints
// "FILE_ID MEMBER DISTANCE" for each unit within MAX_DISTANCE (100), then "scanned N".
#include <sqlite3.h>
#include <tlsh.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The most of FILE read: the benchmark's files are far smaller.
constexpr long most_bytes = 1L << 30;

// Reads the whole of `path` into `bytes`; false, with a message, when it cannot or it is over
// most_bytes.
bool read_file(const char* path, std::vector<unsigned char>* bytes) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "tlsh_scan: cannot open %s\n", path);
    return false;
  }
  unsigned char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (bytes->size() + got > static_cast<std::size_t>(most_bytes)) {
      std::fprintf(stderr, "tlsh_scan: %s is over %ld bytes\n", path, most_bytes);
      std::fclose(file);
      return false;
    }
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) std::fprintf(stderr, "tlsh_scan: cannot read %s\n", path);
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: tlsh_scan DB FILE [MAX_DISTANCE]\n");
    return 2;
  }
  long most = 100;
  if (argc == 4) {
    char* end = nullptr;
    most = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || most < 0 || most > 100000) {
      std::fprintf(stderr, "tlsh_scan: MAX_DISTANCE is a number from 0 to 100000\n");
      return 2;
    }
  }
  std::vector<unsigned char> bytes;
  if (!read_file(argv[2], &bytes)) return 2;
  Tlsh asked;
  asked.update(bytes.data(), static_cast<unsigned>(bytes.size()));
  asked.final();
  char text[TLSH_STRING_BUFFER_LEN];
  const char* hash = asked.getHash(text, sizeof text);
  if (hash == nullptr || std::strlen(hash) != TLSH_STRING_LEN) {
    std::fprintf(stderr, "tlsh_scan: %s has no TLSH\n", argv[2]);
    return 1;
  }

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "tlsh_scan: cannot open %s: %s\n", argv[1], sqlite3_errmsg(db));
    sqlite3_close(db);
    return 2;
  }
  sqlite3_stmt* rows = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT file_id, member, tlsh FROM identifiers WHERE tlsh IS NOT NULL",
                         -1, &rows, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "tlsh_scan: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 2;
  }
  long scanned = 0;
  int code;
  Tlsh other;
  while ((code = sqlite3_step(rows)) == SQLITE_ROW) {
    const auto* digest = reinterpret_cast<const char*>(sqlite3_column_text(rows, 2));
    // The index keeps "T1" before the 70 digits that libtlsh 3.4.4 reads.
    if (digest == nullptr || std::strlen(digest) != 2 + TLSH_STRING_LEN ||
        other.fromTlshStr(digest + 2) != 0) {
      continue;
    }
    ++scanned;
    const int distance = asked.totalDiff(&other);
    if (distance <= most) {
      std::printf("%lld %lld %d\n", static_cast<long long>(sqlite3_column_int64(rows, 0)),
                  static_cast<long long>(sqlite3_column_int64(rows, 1)), distance);
    }
  }
  const bool failed = code != SQLITE_DONE;
  if (failed) std::fprintf(stderr, "tlsh_scan: %s\n", sqlite3_errmsg(db));
  sqlite3_finalize(rows);
  sqlite3_close(db);
  std::printf("scanned %ld\n", scanned);
  return failed ? 2 : 0;
}
