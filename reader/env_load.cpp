#include "env_load.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crc32.h"

namespace cairnvar {

loader_state loader;

// errno survives the printing, so that the result is the failing call's
// own error number even if standard error itself is broken.
int fail(step failed)
{
    // What each step's message says before the device, in step's order.
    static const char what[][25] = {"Cannot access MTD device", "Can't open", "seek error on",
                                    "CRC read error on", "Read error on", "I/O error on"};
    const int err = errno;
    fprintf(stderr, "%s %s: %s\n", what[static_cast<int>(failed)], device, strerror(err));
    errno = err;
    return err != 0 ? err : 1;
}

int out_of_memory(long long size)
{
    const int err = errno;
    fprintf(stderr, "Not enough memory for environment (%lld bytes)\n", size);
    return err != 0 ? err : 1;
}

namespace {

// calloc reached through a pointer the compiler cannot see through. Clang
// takes calloc for a builtin that never touches errno, and would fold the
// ENOMEM of a failed allocation into the 0 stored before the call.
void *(*volatile allocate_zeroed)(size_t, size_t) = calloc;

// One read that must bring all size bytes. A short read sets no error
// number; clearing it first makes the result 1 rather than whatever an
// earlier call left behind.
bool read_all(int fd, void *into, size_t size)
{
    errno = 0;
    return read(fd, into, size) == static_cast<ssize_t>(size);
}

}  // namespace

int parse_config()
{
    struct stat info;
    if (stat(device, &info) != 0) {
        fail(step::access);
        return 1;
    }
    return 0;
}

// The steps in order; the first that fails prints its message and ends the
// read.
int flash_io(int flags)
{
    step failed;
    const int fd = open(device, flags);
    if (fd < 0)
        failed = step::open;
    else if (lseek(fd, dev_offset, SEEK_SET) == -1)
        failed = step::seek;
    else if (!read_all(fd, &environment.crc, sizeof environment.crc))
        failed = step::crc_read;
    else if (!read_all(fd, environment.data, static_cast<size_t>(getenvsize())))
        failed = step::read;
    else if (close(fd) != 0)
        failed = step::close;
    else
        return 0;
    fail(failed);
    return -1;
}

int env_init()
{
    if (parse_config() != 0)
        return 1;

    const long long size = getenvsize();
    errno = 0;
    void *copy = nullptr;
    // A negative size is never handed to calloc. An empty data area (a
    // block of 4) still gets a real allocation, whatever calloc(0) does here.
    if (size >= 0 && static_cast<unsigned long long>(size) < SIZE_MAX)
        copy = allocate_zeroed(size > 0 ? static_cast<size_t>(size) : 1, 1);
    if (copy == nullptr)
        return out_of_memory(size);
    environment.data = static_cast<char *>(copy);

    if (flash_io(O_RDONLY) != 0)
        return errno != 0 ? errno : 1;
    return 0;
}

namespace {

// A copy's CRC covers its data area, after the flag byte.
bool copy_good(const env_block &copy)
{
    return crc_matches(copy.crc, copy.data + 1, static_cast<size_t>(getenvsize() - 1));
}

}  // namespace

int load_copies()
{
    int loaded = env_init();
    copies[0] = environment;
    // The same place twice is one copy, read once.
    if (loaded != 0 || (second_offset == dev_offset && second_device == nullptr))
        return loaded;
    if (second_device != nullptr)
        device = second_device;
    dev_offset = second_offset;
    loaded = env_init();
    copies[1] = environment;
    if (loaded == 0 &&
        choose_copy(copy_good(copies[0]), static_cast<unsigned char>(copies[0].data[0]), copy_good(copies[1]),
                    static_cast<unsigned char>(copies[1].data[0])) != 1)
        environment = copies[0];
    return loaded;
}

}  // namespace cairnvar
