// SPDX-License-Identifier: GPL-3.0-or-later
// A textbook MD5 block function, the baseline that digest_block's formulation is weighed against.
#pragma once

#include <cstddef>
#include <cstdint>

// Compresses `count` 64-byte blocks into abcd, with F to I exactly as RFC 1321 writes them.
void textbook_md5_blocks(std::uint32_t abcd[4], const unsigned char* block, std::size_t count);
