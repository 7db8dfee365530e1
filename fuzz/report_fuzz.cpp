// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the whole report over damaged executables, objects and archives, as main runs it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "fuzz/libbfd_assertions.h"
#include "report/digests.h"
#include "report/file_image.h"
#include "report/sections.h"
#include "report/status.h"
#include "report/versions.h"

namespace {

// The input goes to a memory file, loaded through /proc as main loads a path.
int input_fd = -1;
std::string input_path;
std::FILE* sink = nullptr;

// Whether `digest` is that of the `length` bytes at `data`, taken by one plain add.
bool same_digest(const md5_digest& digest, const unsigned char* data, std::size_t length) {
  digest_state state;
  digest_begin(&state);
  digest_add(&state, data, static_cast<std::int32_t>(length));
  md5_digest single;
  digest_finish(&state, single.bytes);
  return std::memcmp(digest.bytes, single.bytes, sizeof single.bytes) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  abort_on_libbfd_assertions();
  input_fd = memfd_create("report_fuzz_input", 0);
  if (input_fd < 0) std::abort();
  input_path = "/proc/self/fd/" + std::to_string(input_fd);
  sink = std::fopen("/dev/null", "w");
  unsetenv("GNUTARGET");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (ftruncate(input_fd, 0) != 0 ||
      pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  file_image image;
  if (load_file_image(input_path.c_str(), &image, sink) != status_ok) std::abort();
  section_table sections;
  if (!read_section_table(input_path.c_str(), image, &sections)) std::abort();
  // Every stream libbfd opened on the image is closed again.
  const image_stream_counts streams = image_stream_activity();
  if (streams.opened != streams.closed) std::abort();

  // The one pass gives every digest that a digest of its own would, and every range lies
  // inside the image.
  const std::vector<image_range> ranges = section_digest_ranges(sections, image.size);
  const report_digests digests = digest_report(image, ranges);
  if (!same_digest(digests.whole, image.data(), image.size)) std::abort();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const image_range& range = ranges[i];
    if (range.offset > image.size || range.length > image.size - range.offset) std::abort();
    if (!same_digest(digests.sections[i], image.data() + range.offset, range.length)) std::abort();
  }
  print_general_information(image.size, digests.whole, sink);
  scan_versions(image, sink);
  print_sections(sections, digests.sections, sink);
  return 0;
}
