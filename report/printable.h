// SPDX-License-Identifier: GPL-3.0-or-later
// Names as the programs print them: section and member names in a report, and the paths in
// their messages.
#pragma once

#include <string>
#include <string_view>

// A name as it is printed, so that no name can split its line, forge another, send a terminal
// an escape sequence or reorder what the terminal shows: the backslash as \\; the control bytes
// 0x00 to 0x1f and 0x7f as C escapes (\n, \t, \r, otherwise \xHH); every byte that is part of no
// valid UTF-8 sequence, and each byte of a C1 control (U+0080 to U+009F) or of a bidirectional
// embedding, override or isolate (U+202A to U+202E, U+2066 to U+2069), as \xHH; every other
// character as it is. So a name holding the four characters \x01 prints unlike one holding the
// byte 0x01, and undoing the escapes gives back the bytes.
std::string printable_name(std::string_view name);
