// SPDX-License-Identifier: GPL-3.0-or-later
// The names of ordinal imports that the import hash spells out, for the few DLLs that are
// usually linked by ordinal.
#pragma once

#include <string_view>

// The DLLs whose ordinals have names here.
enum class ordinal_library { none, winsock, oleaut32 };

// Which table a DLL's name (lower-cased, with its extension: "ws2_32.dll") takes; ws2_32 and
// wsock32 share one. Any other name, the name without ".dll" included, has none.
ordinal_library ordinal_library_of(std::string_view lowered_dll);

// The name of `ordinal` in `library`'s table, or null when the table has none (or there is
// no table).
const char* ordinal_name_of(ordinal_library library, unsigned ordinal);
