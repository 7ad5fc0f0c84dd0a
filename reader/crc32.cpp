#include "crc32.h"

namespace cairnvar {

namespace {

// Made on first use rather than stored: 1 KiB of zeros in the program's
// bss instead of 1 KiB in its file.
uint32_t table[256];

}  // namespace

const uint32_t *crc32_table()
{
    if (table[1] == 0) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint32_t reg = byte;
            for (int bit = 0; bit < 8; ++bit)
                reg = reg >> 1 ^ (0xEDB88320u & (0u - (reg & 1u)));
            table[byte] = reg;
        }
    }
    return table;
}

uint32_t crc32_update(uint32_t reg, const void *bytes, size_t size)
{
    const uint32_t *const t = crc32_table();
    for (auto *byte = static_cast<const unsigned char *>(bytes), *end = byte + size; byte != end; ++byte)
        reg = t[(reg ^ *byte) & 0xFF] ^ reg >> 8;
    return reg;
}

bool crc_matches(uint32_t stored, const void *bytes, size_t size)
{
    const uint32_t crc = ~crc32_update(crc32_preset, bytes, size);
    return stored == crc || stored == swap_bytes(crc);
}

}  // namespace cairnvar
