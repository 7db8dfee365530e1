// Fuzz target: the whole report over damaged executables and objects, as main runs it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report/file_image.h"
#include "report/sections.h"
#include "report/status.h"
#include "report/versions.h"

namespace {

// The input goes to a memory file, loaded through /proc as main loads a path.
int input_fd = -1;
std::string input_path;
std::FILE* sink = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
  print_general_information(image, sink);
  scan_versions(image, sink);
  if (!list_sections(input_path.c_str(), image, sink)) std::abort();
  // Every stream libbfd opened on the image is closed again.
  const image_stream_counts streams = image_stream_activity();
  if (streams.opened != streams.closed) std::abort();
  return 0;
}
