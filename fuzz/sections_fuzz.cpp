// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: libbfd's reading of the section table alone, as the report drives it, from
// the input held in memory: nearly three times as many executions a second as the whole
// report's target in the first campaign, all of them spent in libbfd's parsers.
#include <cstdint>
#include <cstdlib>

#include "fuzz/libbfd_assertions.h"
#include "report/sections.h"
#include "tests/support/in_process.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  abort_on_libbfd_assertions();
  unsetenv("GNUTARGET");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const file_image image = image_of(fixture::bytes(data, data + size));
  section_table sections;
  if (!read_section_table("fuzz-input", image, &sections)) std::abort();
  // Every stream libbfd opened on the image is closed again.
  const image_stream_counts streams = image_stream_activity();
  if (streams.opened != streams.closed) std::abort();
  if (!sections.recognised && !sections.sections.empty()) std::abort();
  return 0;
}
