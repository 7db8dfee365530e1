// SPDX-License-Identifier: GPL-3.0-or-later
// Escaping names for printing.
#include "report/printable.h"

std::string printable_name(std::string_view name) {
  std::string printed;
  printed.reserve(name.size());
  for (const char c : name) {
    // Where plain char is signed, a UTF-8 byte such as 0xc3 would be negative, fail the 0x20 test
    // and index hex below its start.
    const auto byte = static_cast<unsigned char>(c);
    // Tested first, because 0x5c would also pass the range test below.
    if (byte == '\\') {
      printed += "\\\\";
    } else if (byte >= 0x20 && byte != 0x7f) {
      printed += c;
    } else if (byte == '\n') {
      printed += "\\n";
    } else if (byte == '\t') {
      printed += "\\t";
    } else if (byte == '\r') {
      printed += "\\r";
    } else {
      static const char hex[] = "0123456789abcdef";
      printed += "\\x";
      // High four bits first: 0x1b gives 1, then b.
      printed += hex[byte >> 4];
      printed += hex[byte & 15];
    }
  }
  return printed;
}
