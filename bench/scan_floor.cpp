// scan_floor IMAGE: the floor under the reader's scan (cairnvar -S). It
// reads IMAGE in the scan's pieces of 64 KiB and runs the reader's own
// CRC-32 routine over every byte once, the least that finding a CRC-checked
// block anywhere in it can cost; then prints the CRC, so that none of the
// work can be left out. No options, no checks of what it is given. The
// scan's ratio to it is what the scan does beyond one CRC pass, whatever
// the speed of the CRC code itself.
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "crc32.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    static unsigned char piece[64 << 10];
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        return 1;
    uint32_t reg = cairnvar::crc32_preset;
    for (ssize_t got; (got = read(fd, piece, sizeof piece)) > 0;)
        reg = cairnvar::crc32_update(reg, piece, static_cast<size_t>(got));
    printf("%08lx\n", static_cast<unsigned long>(~reg));
    return 0;
}
