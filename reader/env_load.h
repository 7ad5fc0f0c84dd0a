// Locating and loading the environment block: a CRC word, then the data
// area; or, for a board that keeps two copies, both copies, and the one the
// boot loader would use taken.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

namespace cairnvar {

struct env_block {
    uint32_t crc;  // as stored, in the processor's byte order
    char *data;    // copy of the data area, getenvsize() bytes; a copy's flag byte first
};

// The loader's settings and what it loaded, members of one object: a
// position-independent build reaches each object it names through an
// address of its own, with a relocation to fill it in, and all of these
// through one. The rest of the program uses the names below.
struct loader_state {
    // Where the block lies. Filled from the command line before env_init
    // runs; the loader only reads them (load_copies points them at the
    // second copy).
    const char *device = nullptr;  // the option's own text, not a copy
    int32_t dev_offset = -1;       // -1 until set
    int32_t env_size = 0;          // whole block, CRC word included; 0 until set
    // Two copies, each env_size bytes: a CRC word, a flag byte, the data area.
    int32_t second_offset = -1;          // where the second copy lies
    const char *second_device = nullptr;  // its device, when not device
    env_block environment = {0, nullptr};
    // With two copies, both as loaded (the second empty when one copy is
    // read alone); environment is one of them.
    env_block copies[2] = {};
};
extern loader_state loader;

inline constexpr const char *&device = loader.device;
inline constexpr int32_t &dev_offset = loader.dev_offset;
inline constexpr int32_t &env_size = loader.env_size;
inline constexpr int32_t &second_offset = loader.second_offset;
inline constexpr const char *&second_device = loader.second_device;
inline constexpr env_block &environment = loader.environment;
inline constexpr env_block (&copies)[2] = loader.copies;

// Size of the data area. Wider than the block size so that the most
// negative block size still gives the true figure on a 32-bit board.
inline long long getenvsize() { return static_cast<long long>(env_size) - 4; }

// Reads the CRC word and the data area into environment: 0, or -1 with the
// failing step's message printed and errno left as that step set it.
int flash_io(int flags);

// 0 when the block is loaded; 1 for a device that isn't there; otherwise the
// error number of the failing step, or 1 where that step set none.
int env_init();

// Both copies, each loaded as env_init loads a single block, so that its
// flag byte is the first byte of its data; the device's settings are
// pointed at the second copy to read it. The result is env_init's for the
// first copy that fails to load; else 0, with environment the copy the boot
// loader would use (choose_copy), or the first when none is good.
int load_copies();

// Which copy the boot loader uses: 0 the first, 1 the second, -1 neither.
// Only a copy whose CRC matches counts; of two, the greater flag wins, but
// 0 beats 255 (the counter of saves has wrapped), and a tie goes to the
// first. Boot loaders that mark the live copy 1 and the other 0 read right.
inline int choose_copy(bool first_good, unsigned first_flag, bool second_good, unsigned second_flag)
{
    if (!first_good || !second_good)
        return first_good ? 0 : second_good ? 1 : -1;
    // 0 next to 255 is the count of saves wrapped, as if 256.
    if (first_flag + second_flag == 255 && (first_flag == 0 || second_flag == 0))
        return second_flag == 0 ? 1 : 0;
    return second_flag > first_flag ? 1 : 0;
}

// The status when the CRC does not match. The loader ends with 1 or an
// error number of stat, open, lseek, read, close or calloc, and none of
// these reports ESRCH (3, no such process): 3 says this alone.
constexpr int bad_crc_status = 3;

// What the message of each step of reading a device says before the
// device, one after the other.
inline constexpr char step_words[] =
    "Cannot access MTD device\0Can't open\0seek error on\0CRC read error on\0Read error on\0I/O error on";

// Where the words of the step after those at at begin.
constexpr unsigned char next_words(unsigned at)
{
    while (step_words[at] != '\0')
        ++at;
    return static_cast<unsigned char>(at + 1);
}

// The steps, each the place of its words in step_words.
enum class step : unsigned char {
    access = 0,
    open = next_words(access),
    seek = next_words(open),
    crc_read = next_words(seek),
    read = next_words(crc_read),
    close = next_words(read),
};

// A failed step: "<what> <device>: <error text>" on standard error, errno
// kept, and its result, the step's error number or 1 where it set none.
int fail(step failed);

// The result of a failed step from the error number it left.
inline int failure_code() { return errno != 0 ? errno : 1; }

// size bytes of zeros, at least one, for a size below 2 GiB; or null, with
// its message printed and errno as the allocation left it (a negative size
// is never allocated).
void *allocate(long long size);

// 0 when the device can be stat'ed, else 1 (message printed).
inline int parse_config()
{
    struct stat info;
    if (stat(device, &info) != 0) {
        fail(step::access);
        return 1;
    }
    return 0;
}

}  // namespace cairnvar
