// SPDX-License-Identifier: GPL-3.0-or-later
// Names as the programs print them: section and member names in a report, and the paths in
// their messages.
#pragma once

#include <string>
#include <string_view>

// A name as it is printed: control bytes (0x00 to 0x1f and 0x7f) as C escapes (\n, \t, \r,
// otherwise \xHH) and the backslash as \\, every other byte as it is, so that no name can split
// its line, forge another or send a terminal an escape sequence, and a name holding the four
// characters \x01 prints unlike one holding the byte 0x01.
std::string printable_name(std::string_view name);
