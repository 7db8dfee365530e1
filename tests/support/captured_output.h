// Captures what a printing routine writes to its stream, for tests that call it directly.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Runs `print` with a stream into memory and returns what it wrote.
template <typename Print>
std::string captured_output(Print print) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  print(out);
  std::fclose(out);
  std::string written(text, size);
  std::free(text);
  return written;
}
