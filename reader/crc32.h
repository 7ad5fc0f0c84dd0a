// CRC-32 of IEEE 802.3, as boot loaders check their environment with:
// reflected polynomial 0xEDB88320, register preset to all ones, the CRC the
// register's complement at the end.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace cairnvar {

constexpr uint32_t crc32_preset = 0xFFFFFFFFu;

// The register after size bytes, from reg (crc32_preset to begin a run).
// Hidden: the program's own, so that a position-independent caller reaches
// it directly rather than through the table of addresses, and a function
// that calls it and reaches no data needs no pointer to that table.
__attribute__((visibility("hidden"))) uint32_t crc32_update(uint32_t reg, const void *bytes, size_t size);

// The table of the byte at a time update: the register after a byte b is
// crc32_table[(reg ^ b) & 0xFF] ^ reg >> 8. For b = 0 that is a linear map
// over GF(2), the one that a zero byte applies to the register. Made by the
// first call of crc32_update rather than stored: 1 KiB of zeros in the
// program's bss instead of 1 KiB in its file.
extern uint32_t crc32_table[256];

inline uint32_t swap_bytes(uint32_t word)
{
    return word >> 24 | (word >> 8 & 0xFF00u) | (word << 8 & 0xFF0000u) | word << 24;
}

// True when stored, in either byte order, is the CRC of the bytes: an image
// copied from a board reads right on a machine of the other byte order.
bool crc_matches(uint32_t stored, const void *bytes, size_t size);

}  // namespace cairnvar
