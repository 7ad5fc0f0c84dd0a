// Building environment blocks as the board stores them, for the sample image
// and the tests. Host-side only: never part of the programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace envimage {

// CRC-32 of IEEE 802.3: reflected polynomial 0xEDB88320, preset and final
// complement 0xFFFFFFFF, through a table of its own made a bit at a time:
// nothing shared with the reader's. The register after bytes [from, to).
inline uint32_t crc32_run(uint32_t reg, const std::string &bytes, size_t from, size_t to)
{
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i;
            for (int bit = 0; bit < 8; ++bit)
                r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
            t[i] = r;
        }
        return t;
    }();
    const uint32_t *const t = table.data();
    for (size_t at = from; at < to; ++at)
        reg = (reg >> 8) ^ t[(reg ^ static_cast<unsigned char>(bytes[at])) & 0xFF];
    return reg;
}

inline uint32_t crc32(const std::string &bytes) { return ~crc32_run(0xFFFFFFFFu, bytes, 0, bytes.size()); }

// Entries each followed by NUL, then the empty string, then fill bytes up
// to area_size. The caller keeps area_size large enough.
inline std::string data_area(const std::vector<std::string> &entries, size_t area_size,
                             char fill = '\0')
{
    std::string area;
    for (const std::string &entry : entries) {
        area += entry;
        area += '\0';
    }
    area += '\0';
    if (area.size() < area_size)
        area.append(area_size - area.size(), fill);
    return area;
}

// correct: most significant byte first, as on the board; swapped: least
// significant first, as a board of the other byte order stores it.
enum class crc_word { correct, wrong, zero, ones, swapped };

// The four bytes of the CRC word of area.
inline std::string word(const std::string &area, crc_word kind = crc_word::correct)
{
    uint32_t crc = crc32(area);
    switch (kind) {
    case crc_word::correct: break;
    // One byte changed: never the CRC in either byte order, as two bytes
    // changed might be (the reader takes both orders).
    case crc_word::wrong: crc ^= 0xA5000000u; break;
    case crc_word::zero: crc = 0; break;
    case crc_word::ones: crc = 0xFFFFFFFFu; break;
    case crc_word::swapped: crc = crc >> 24 | (crc >> 8 & 0xFF00u) | (crc << 8 & 0xFF0000u) | crc << 24; break;
    }
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((crc >> shift) & 0xFF);
    return bytes;
}

// A single block: the CRC word, then the area.
inline std::string block(const std::string &area, crc_word kind = crc_word::correct)
{
    return word(area, kind) + area;
}

// One copy of a two-copy environment: the CRC word of the area, the flag
// byte, then the area.
inline std::string copy(const std::string &area, unsigned char flag, crc_word kind = crc_word::correct)
{
    return word(area, kind) + static_cast<char>(flag) + area;
}

// Where blocks can be found on a device, the slow way: every offset that is
// a multiple of 512, both layouts, every size that is a multiple of 256 up
// to 1 MiB or the image's end, each with a CRC of its own. The reader's scan
// must find exactly these.
struct found_block {
    size_t offset, size;
    bool copy;
    bool operator==(const found_block &other) const
    {
        return offset == other.offset && size == other.size && copy == other.copy;
    }
};

// Where the terminating empty string of an area starting at data lies, if
// the entries from there are sound (the first has a name, every one a '=')
// and it lies before limit; else 0.
inline size_t terminator(const std::string &image, size_t data, size_t limit)
{
    limit = std::min(limit, image.size());
    if (data >= limit || image[data] == '\0' || image[data] == '=')
        return 0;
    for (size_t entry = data; entry < limit;) {
        if (image[entry] == '\0')
            return entry;
        const char *const from = image.data() + entry;
        const char *const nul = static_cast<const char *>(memchr(from, '\0', limit - entry));
        if (nul == nullptr || memchr(from, '=', static_cast<size_t>(nul - from)) == nullptr)
            return 0;
        entry = static_cast<size_t>(nul - image.data()) + 1;
    }
    return 0;
}

inline std::vector<found_block> naive_scan(const std::string &image)
{
    std::vector<found_block> found;
    for (size_t offset = 0; offset + 4 < image.size(); offset += 512) {
        uint32_t stored = 0;
        for (size_t i = 0; i < 4; ++i)
            stored = stored << 8 | static_cast<unsigned char>(image[offset + i]);
        const uint32_t swapped = stored >> 24 | (stored >> 8 & 0xFF00u) | (stored << 8 & 0xFF0000u) | stored << 24;
        for (size_t start : {4, 5}) {
            const size_t end = terminator(image, offset + start, offset + (1u << 20));
            if (end == 0)
                continue;
            uint32_t reg = 0xFFFFFFFFu;
            size_t at = offset + start;
            for (size_t size = 256; size <= (1u << 20) && offset + size <= image.size(); size += 256) {
                reg = crc32_run(reg, image, at, offset + size);
                at = offset + size;
                if (offset + size > end && (~reg == stored || ~reg == swapped))
                    found.push_back({offset, size, start == 5});
            }
        }
    }
    return found;
}

}  // namespace envimage
