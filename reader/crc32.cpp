/*
 * Computes the CRC-32 a byte at a time through a 256-entry table that the first update call fills,
 * and checks a stored CRC word against data in either byte order.
 */
#include "crc32.h"

namespace cairnvar {

uint32_t crc32_table[256];

uint32_t crc32_update(uint32_t reg, const void *bytes, size_t size)
{
    // Byte 1's entry is never zero once built, so a zero there means the table is still unfilled.
    if (crc32_table[1] == 0) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint32_t entry = byte;
            for (int bit = 0; bit < 8; ++bit)
                entry = entry >> 1 ^ (0xEDB88320u & (0u - (entry & 1u)));
            crc32_table[byte] = entry;
        }
    }
    for (auto *byte = static_cast<const unsigned char *>(bytes), *end = byte + size; byte != end; ++byte)
        reg = crc32_table[(reg ^ *byte) & 0xFF] ^ reg >> 8;
    return reg;
}

bool crc_matches(uint32_t stored, const void *bytes, size_t size)
{
    const uint32_t crc = ~crc32_update(crc32_preset, bytes, size);
    return stored == crc || stored == swap_bytes(crc);
}

}  // namespace cairnvar
