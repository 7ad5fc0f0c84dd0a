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
#include <string.h>
#include <unistd.h>

#include "convert.h"
#include "crc32.h"
#include "env_load.h"
#include "env_scan.h"
#include "env_walk.h"

namespace {

void usage() { puts("Usage: cairnvar -n -d device -o offset -s envsize [variables]"); }

// The options; an option given sets the bit of its place in this string.
constexpr char options[] = "nd:o:s:cr:R:S";

constexpr unsigned given_bit(char option)
{
    unsigned at = 0;
    while (options[at] != option)
        ++at;
    return 1u << at;
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace cairnvar;
    unsigned given = 0;
    for (int opt; (opt = getopt(argc, argv, options)) != -1;) {
        const auto *at = static_cast<const char *>(memchr(options, opt, sizeof options - 1));
        if (at == nullptr) {
            usage();
            return 1;
        }
        given |= 1u << (at - options);
        if (opt == 'd') {
            device = optarg;
        } else if (opt == 'R') {
            second_device = optarg;
        } else if (at[1] == ':') {
            // -o, -s or -r: a ':' follows an option that takes a value.
            int32_t &setting = opt == 'o' ? dev_offset : opt == 's' ? env_size : second_offset;
            setting = to_int32(optarg, opt == 's' ? 10 : 16);
        }
    }
    const bool scan = given & given_bit('S');
    const unsigned two_copies = given & given_bit('r') ? 1 : 0;
    // -S takes -d and nothing else. A copy holds a CRC word, a flag byte and
    // at least one byte of data.
    if (!(given & given_bit('d')) ||
        (scan ? (given & ~(given_bit('d') | given_bit('S'))) != 0 || optind != argc
              : dev_offset < 0 || env_size == 0 ||
                    (two_copies ? second_offset < 0 || env_size < 6 : (given & given_bit('R')) != 0))) {
        usage();
        return 1;
    }
    if (scan)
        return scan_device();

    const int loaded = two_copies ? load_copies() : env_init();
    if (loaded != 0)
        return loaded;
    // A copy's flag byte comes first in what the loader read.
    const auto size = static_cast<size_t>(getenvsize() - two_copies);
    const char *const data = environment.data + two_copies;
    // -r checks the CRC as -c does.
    if (given & (given_bit('c') | given_bit('r')) && !crc_matches(environment.crc, data, size)) {
        write_text("## Error: CRC does not match: the boot loader does not use this environment\n", stderr);
        return bad_crc_status;
    }
    if (optind == argc)
        return list_environment(data, size, stdout, stderr);
    return look_up(data, size, argv + optind, argc - optind, given & given_bit('n'), stdout, stderr);
}
