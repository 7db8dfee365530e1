// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8 as the batch programs take it, strictly: no overlong form, no surrogate, nothing above
// U+10FFFF, no sequence cut short. A name that is not UTF-8 so is kept as bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence that begins at `at` (before `end`), else 0.
std::size_t utf8_sequence_length(const unsigned char* at, const unsigned char* end);

// Whether every byte of `text` is part of a valid sequence.
bool is_utf8(std::string_view text);

// `text` with every byte that is part of no valid sequence replaced by U+FFFD, the byte alone.
std::string utf8_text(std::string_view text);
