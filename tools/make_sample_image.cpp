// make_sample_image ENTRIES OUT SIZE OFFSET [PAIR_OFFSET]
// Writes a flash image holding one environment block of SIZE bytes at
// OFFSET (hexadecimal), built from ENTRIES (one name=value a line), with
// erased flash (0xff) before and after it. With PAIR_OFFSET (hexadecimal,
// past the block), a two-copy environment follows there, as boot loaders
// that keep two copies write it: two copies of SIZE bytes one after the
// other, each a CRC word, a flag byte and the data area. The first, flag 4,
// is the older save, without the last of the entries; the second, flag 5,
// holds them all. The same input gives the same bytes every time.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "envimage.h"

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        fputs("usage: make_sample_image ENTRIES OUT SIZE OFFSET [PAIR_OFFSET]\n", stderr);
        return 2;
    }
    FILE *in = fopen(argv[1], "r");
    if (in == nullptr) {
        perror(argv[1]);
        return 1;
    }
    std::vector<std::string> entries;
    size_t used = 1;
    char line[4096];
    while (fgets(line, sizeof line, in) != nullptr) {
        std::string entry(line);
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r'))
            entry.pop_back();
        if (entry.empty() || entry[0] == '#')
            continue;
        used += entry.size() + 1;
        entries.push_back(entry);
    }
    fclose(in);

    const size_t size = strtoul(argv[3], nullptr, 10);
    const size_t offset = strtoul(argv[4], nullptr, 16);
    const size_t pair = argc == 6 ? strtoul(argv[5], nullptr, 16) : 0;
    if (size < 5 || used > size - 5 || entries.empty()) {
        fprintf(stderr, "make_sample_image: %zu bytes of entries do not fit a block of %zu\n", used, size);
        return 1;
    }
    if (argc == 6 && pair < offset + size) {
        fputs("make_sample_image: the pair must lie past the block\n", stderr);
        return 1;
    }
    std::string image = std::string(offset, '\xff') + envimage::block(envimage::data_area(entries, size - 4));
    if (argc == 6) {
        const std::vector<std::string> older(entries.begin(), entries.end() - 1);
        image += std::string(pair - image.size(), '\xff');
        image += envimage::copy(envimage::data_area(older, size - 5), 4);
        image += envimage::copy(envimage::data_area(entries, size - 5), 5);
    }
    image += std::string(4096, '\xff');

    FILE *out = fopen(argv[2], "wb");
    if (out == nullptr || fwrite(image.data(), 1, image.size(), out) != image.size() ||
        fclose(out) != 0) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
