// A textbook MD5 block function, the baseline that digest_block's formulation is weighed against.
#pragma once

#include <cstdint>

// Compresses one 64-byte block into abcd, with F to I exactly as RFC 1321 writes them.
void textbook_md5_block(std::uint32_t abcd[4], const unsigned char* block);
