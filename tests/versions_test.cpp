// SPDX-License-Identifier: GPL-3.0-or-later
// The version-record scan: the plain search and the Versions block it prints.
#include "report/versions.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/in_process.h"
#include "tests/support/pe_writer.h"
#include "tests/support/row_name.h"

namespace {

using fixture::bytes;

// Memory of `capacity` bytes or more whose last byte ends a page, followed by a page that may
// not be touched: data placed at its end makes a read past the data stop the test with
// SIGSEGV, in the release build as in the sanitizer build.
class guarded_end {
 public:
  explicit guarded_end(std::size_t capacity) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    length_ = (capacity + page - 1) / page * page + page;
    void* mapped =
        mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("mmap failed");
    start_ = static_cast<unsigned char*>(mapped);
    end_ = start_ + (length_ - page);
    if (mprotect(end_, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  }
  ~guarded_end() { munmap(start_, length_); }
  guarded_end(const guarded_end&) = delete;
  guarded_end& operator=(const guarded_end&) = delete;

  // Copies `data` so that its last byte is the last before the guard; returns where it begins.
  unsigned char* place(const bytes& data) {
    if (data.size() > static_cast<std::size_t>(end_ - start_)) throw std::runtime_error("too long");
    unsigned char* at = end_ - data.size();
    if (!data.empty()) std::memcpy(at, data.data(), data.size());
    return at;
  }

 private:
  unsigned char* start_;
  unsigned char* end_;
  std::size_t length_;
};

// An image whose bytes end at a guard: a scan that reads past the image stops the test.
struct guarded_image {
  guarded_end guard;
  file_image image;

  explicit guarded_image(const bytes& contents) : guard(contents.size()) {
    image.size = contents.size();
    image.buffer.reset(guard.place(contents));
  }
  ~guarded_image() { static_cast<void>(image.buffer.release()); }  // the guard's, not malloc's
  guarded_image(const guarded_image&) = delete;
  guarded_image& operator=(const guarded_image&) = delete;
};

std::string versions_block(const bytes& contents) {
  const guarded_image guarded(contents);
  return captured_output([&](std::FILE* out) { scan_versions(guarded.image, out); });
}

// The same block as the program prints it: the first records found ahead, while the digests
// run, and the rest as it prints.
std::string block_found_ahead(const bytes& contents) {
  const guarded_image guarded(contents);
  const version_scan scan = begin_version_scan(guarded.image);
  return captured_output([&](std::FILE* out) { print_versions(guarded.image, scan, out); });
}

// `size` bytes of filler (never a signature) with `inserts` placed at their offsets.
bytes image_with(std::size_t size, std::initializer_list<std::pair<std::size_t, bytes>> inserts) {
  bytes out = fixture::pattern_bytes(size, 11);
  for (const auto& [offset, piece] : inserts) {
    for (std::size_t i = 0; i < piece.size() && offset + i < size; ++i) out[offset + i] = piece[i];
  }
  return out;
}

const bytes signature = {0xbd, 0x04, 0xef, 0xfe};

// Only the first 16 bytes of a record are read: signature, structure version, file version.
bytes record(std::uint16_t major, std::uint16_t minor, std::uint16_t build,
             std::uint16_t revision) {
  bytes full = fixture::version_record(major, minor, build, revision);
  return bytes(full.begin(), full.begin() + 16);
}

// The first start where all of `pattern` matches, byte by byte: what find_pattern must give.
const unsigned char* plain_search(const bytes& data, const bytes& pattern) {
  for (std::size_t start = 0; start + pattern.size() <= data.size(); ++start) {
    if (std::equal(pattern.begin(), pattern.end(), data.begin() + start)) return &data[start];
  }
  return nullptr;
}

TEST(FindPattern, AgreesWithAPlainSearch) {
  // Many near misses of a pattern whose first byte is common in the data.
  bytes data(4096);
  unsigned state = 12345;
  for (unsigned char& byte : data) {
    state = state * 1103515245 + 12345;
    byte = static_cast<unsigned char>("\xbd\x04\xef\xfe"[(state >> 16) % 4]);
  }
  const unsigned char pattern[] = {0xbd, 0x04, 0xef, 0xfe};
  for (std::size_t start = 0; start < data.size(); start += 7) {
    for (std::size_t length :
         {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{9}, data.size() - start}) {
      if (start + length > data.size()) continue;
      const unsigned char* expected = nullptr;
      for (std::size_t i = 0; i + 4 <= length && expected == nullptr; ++i) {
        if (std::memcmp(data.data() + start + i, pattern, 4) == 0)
          expected = data.data() + start + i;
      }
      ASSERT_EQ(find_pattern(data.data() + start, length, pattern, 4), expected)
          << "start " << start << " length " << length;
    }
  }
}

TEST(FindPattern, FindsTheFirstMatchAtEveryPlaceAroundTheSixteenByteSteps) {
  // Each filler is what some search is slow or wrong on: every byte a candidate for the
  // first, the first three bytes over and over, nothing at all, and a longer pattern whose
  // first four bytes match everywhere. The pattern goes at every offset of every length up
  // to three steps, alone and with a second copy 5 bytes on (the same step or the next),
  // so a start missed at a step's edge, a later match taken first or a prefix taken for the
  // pattern shows. The data ends at a guard page, so a read one byte past it stops the test,
  // in the release build too: the four-byte pattern at lengths 18, 34 and 50 is where a
  // block loop that runs one start too far reads a byte past the end.
  struct filler {
    const char* name;
    bytes unit;
    bytes pattern;
  };
  const filler fillers[] = {
      {"the first byte", {0xbd}, signature},
      {"the first three bytes", {0xbd, 0x04, 0xef}, signature},
      {"zeros", {0x00}, signature},
      {"a longer pattern's first four bytes",
       {0xbd, 0x04, 0xef, 0xfe, 0x01},
       {0xbd, 0x04, 0xef, 0xfe, 0x02, 0x03}},
  };
  guarded_end guard(64);
  // Where find_pattern finds the pattern in `data` placed at the guard, as an offset.
  const auto found_at = [&guard](const bytes& data, const bytes& pattern) -> std::ptrdiff_t {
    const unsigned char* placed = guard.place(data);
    const unsigned char* hit = find_pattern(placed, data.size(), pattern.data(), pattern.size());
    return hit == nullptr ? -1 : hit - placed;
  };
  const auto offset_of = [](const bytes& data, const unsigned char* hit) -> std::ptrdiff_t {
    return hit == nullptr ? -1 : hit - data.data();
  };
  for (const filler& f : fillers) {
    SCOPED_TRACE(f.name);
    for (std::size_t length = 0; length <= 52; ++length) {
      bytes plain(length);
      for (std::size_t i = 0; i < length; ++i) plain[i] = f.unit[i % f.unit.size()];
      ASSERT_EQ(found_at(plain, f.pattern), offset_of(plain, plain_search(plain, f.pattern)))
          << "length " << length;
      for (std::size_t offset = 0; offset + f.pattern.size() <= length; ++offset) {
        for (const std::size_t second : {std::size_t{0}, std::size_t{5}}) {
          bytes data = plain;
          std::copy(f.pattern.begin(), f.pattern.end(), data.begin() + offset);
          if (second != 0 && offset + second + f.pattern.size() <= length) {
            std::copy(f.pattern.begin(), f.pattern.end(), data.begin() + offset + second);
          }
          const std::ptrdiff_t expected = offset_of(data, plain_search(data, f.pattern));
          ASSERT_NE(expected, -1);
          ASSERT_EQ(found_at(data, f.pattern), expected)
              << "length " << length << ", pattern at " << offset;
        }
      }
    }
  }
}

TEST(FindPattern, EdgeLengths) {
  const unsigned char data[] = {1, 2, 3};
  const unsigned char three[] = {1, 2, 3};
  const unsigned char four[] = {1, 2, 3, 4};
  EXPECT_EQ(find_pattern(data, 3, three, 3), data);          // the pattern is the whole data
  EXPECT_EQ(find_pattern(data, 3, four, 4), nullptr);        // longer than the data
  EXPECT_EQ(find_pattern(data, 3, three + 2, 1), data + 2);  // at the last byte
  EXPECT_EQ(find_pattern(data, 0, three, 1), nullptr);
  EXPECT_EQ(find_pattern(data, 3, three, 0), data);  // an empty pattern matches at the start
  EXPECT_EQ(find_pattern(data, 0, three, 0), data);  // even in empty data
}

struct scan_case {
  const char* name;
  bytes image;
  const char* expected;
};

const scan_case scan_cases[] = {
    {"no signature", image_with(300, {}), "Versions:\n\n"},
    {"image shorter than a signature", bytes{0xbd, 0x04, 0xef}, "Versions:\n\n"},
    {"empty image", bytes{}, "Versions:\n\n"},
    {"one record; the position is 12 past the signature",
     image_with(200, {{0x40, record(1, 2, 3, 4)}}), "Versions:\n\t@ 0000004c: 1.2.3.4\n\n"},
    {"halves of 32768 and more print signed",
     image_with(200, {{0x10, record(65535, 32768, 32767, 65534)}}),
     "Versions:\n\t@ 0000001c: -1.-32768.32767.-2\n\n"},
    {"record ending at the last byte is printed", image_with(64, {{48, record(5, 6, 7, 8)}}),
     "Versions:\n\t@ 0000003c: 5.6.7.8\n\n"},
    {"signature 15 bytes before the end ends the scan", image_with(64, {{49, record(5, 6, 7, 8)}}),
     "Versions:\n\n"},
    {"signature 4 bytes before the end ends the scan", image_with(64, {{60, signature}}),
     "Versions:\n\n"},
    {"a signature too near the end after a record ends the scan",
     image_with(70, {{10, record(1, 2, 3, 4)}, {56, signature}}),
     "Versions:\n\t@ 00000016: 1.2.3.4\n\n"},
    {"several records in order",
     image_with(400, {{0x20, record(1, 2, 3, 4)},
                      {0x100, record(5, 6, 7, 8)},
                      {0x180, record(10, 0, 19045, 1)}}),
     "Versions:\n\t@ 0000002c: 1.2.3.4\n\t@ 0000010c: 5.6.7.8\n\t@ 0000018c: 10.0.19045.1\n\n"},
    {"a signature 4 bytes after another is never found",
     image_with(100, {{0, record(1, 2, 3, 4)}, {4, signature}}),
     "Versions:\n\t@ 0000000c: 1.2.3.4\n\n"},
    // The second signature's bytes 11-14 land in the first record's version:
    // major 0xbd01, revision 0xef04, build 0x00fe.
    {"a signature 11 bytes after another is never found",
     image_with(100, {{0, record(1, 2, 3, 4)}, {11, signature}}),
     "Versions:\n\t@ 0000000c: -17151.2.254.-4348\n\n"},
    // The second signature is the first record's dwFileVersionLS: 0xfeef.0x04bd.
    {"a signature in the last four bytes of a record is found",
     image_with(100, {{0, record(1, 2, 3, 4)}, {12, record(9, 8, 7, 6)}}),
     "Versions:\n\t@ 0000000c: 1.2.-273.1213\n\t@ 00000018: 9.8.7.6\n\n"},
};

class ScanVersions : public testing::TestWithParam<scan_case> {};

TEST_P(ScanVersions, PrintsTheBlock) {
  EXPECT_EQ(versions_block(GetParam().image), GetParam().expected);
  EXPECT_EQ(block_found_ahead(GetParam().image), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanVersions, testing::ValuesIn(scan_cases), row_name());

TEST(ScanVersions, RecordsBeyondThoseFoundAheadFollowInOrder) {
  // As many records as are found ahead, and one more: the scan must go on after the last one
  // kept, neither from the start (which repeats them) nor past the next (which loses it).
  for (const std::size_t count : {versions_found_ahead, versions_found_ahead + 1}) {
    SCOPED_TRACE(count);
    bytes contents = image_with(count * 64 + 64, {});
    std::string expected = "Versions:\n";
    for (std::size_t i = 0; i < count; ++i) {
      const auto build = static_cast<std::uint16_t>(i);
      const bytes one = record(1, 2, build, 4);
      std::copy(one.begin(), one.end(), contents.begin() + i * 64);
      char line[64];
      std::snprintf(line, sizeof line, "\t@ %08zx: 1.2.%hd.4\n", i * 64 + 12,
                    static_cast<short>(build));
      expected += line;
    }
    expected += "\n";
    EXPECT_EQ(block_found_ahead(contents), expected);
  }
}

}  // namespace
