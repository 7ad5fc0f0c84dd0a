// cairnvar: print the environment kept in a block of a flash device.
//
// Usage: cairnvar -n -d device -o offset -s envsize [variables]
//   -d  the flash partition, or any file holding the block
//   -o  byte offset of the block, hexadecimal
//   -s  size of the whole block in bytes, CRC word included, decimal
//   -n  print values alone
//   -c  list or look up only when the CRC word matches (else status 3)
//   -r  offset of the second copy of a two-copy environment, hexadecimal
//   -R  the second copy's device, when it is not -d's
// With no variables every entry is listed; otherwise each one is looked up.
// cairnvar -S -d device prints where the device holds environments.
// The block is only ever read.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "convert.h"
#include "crc32.h"
#include "env_load.h"
#include "env_scan.h"
#include "env_walk.h"

namespace {

void usage() { puts("Usage: cairnvar -n -d device -o offset -s envsize [variables]"); }

}  // namespace

int main(int argc, char **argv)
{
    using namespace cairnvar;
    bool value_only = false, check = false, two_copies = false, scan = false, others = false;
    int opt;
    while ((opt = getopt(argc, argv, "nd:o:s:cr:R:S")) != -1) {
        switch (opt) {
        case 'n': value_only = true; break;
        case 'd': device = optarg; continue;
        case 'o': dev_offset = to_int32(optarg, 16); break;
        case 's': env_size = to_int32(optarg, 10); break;
        case 'c': check = true; break;
        case 'r': second_offset = to_int32(optarg, 16); check = two_copies = true; break;
        case 'R': second_device = optarg; break;
        case 'S': scan = true; continue;
        default: usage(); return 1;
        }
        others = true;
    }
    if (scan) {
        // -d and nothing else.
        if (device == nullptr || others || optind != argc) {
            usage();
            return 1;
        }
        return scan_device();
    }
    // A copy holds a CRC word, a flag byte and at least one byte of data.
    if (device == nullptr || dev_offset < 0 || env_size == 0 ||
        (two_copies ? second_offset < 0 || env_size < 6 : second_device != nullptr)) {
        usage();
        return 1;
    }

    const int loaded = two_copies ? load_copies() : env_init();
    if (loaded != 0)
        return loaded;
    // A copy's flag byte comes first in what the loader read.
    const auto size = static_cast<size_t>(getenvsize() - two_copies);
    const char *const data = environment.data + two_copies;
    if (check && !crc_matches(environment.crc, data, size)) {
        fputs("## Error: CRC does not match: the boot loader does not use this environment\n", stderr);
        return bad_crc_status;
    }
    if (optind == argc)
        return list_environment(data, size, stdout, stderr);
    return look_up(data, size, argv + optind, argc - optind, value_only, stdout, stderr);
}
