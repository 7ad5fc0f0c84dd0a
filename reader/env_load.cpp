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
    const int err = errno;
    fprintf(stderr, "%s %s: %s\n", step_words + static_cast<int>(failed), device, strerror(err));
    errno = err;
    return err != 0 ? err : 1;
}

namespace {

// calloc reached through a pointer the compiler cannot see through. Clang
// takes calloc for a builtin that never touches errno, and would fold the
// ENOMEM of a failed allocation into the 0 stored before the call.
void *(*volatile allocate_zeroed)(size_t, size_t) = calloc;

}  // namespace

void *allocate(long long size)
{
    errno = 0;
    void *memory = nullptr;
    // A negative size is never handed to calloc; any other is less than
    // 2 GiB, from a block size of 32 bits or the scan's state, and fits its
    // size_t. An empty data area (a block of 4) still gets a real
    // allocation, whatever calloc(0) does here.
    if (size >= 0)
        memory = allocate_zeroed(size > 0 ? static_cast<size_t>(size) : 1, 1);
    if (memory == nullptr) {
        const int err = errno;
        fprintf(stderr, "Not enough memory for environment (%lld bytes)\n", size);
        errno = err;
    }
    return memory;
}

namespace {

// One read that must bring all size bytes. A short read sets no error
// number; clearing it first makes the result 1 rather than whatever an
// earlier call left behind.
bool read_all(int fd, void *into, size_t size)
{
    errno = 0;
    return read(fd, into, size) == static_cast<ssize_t>(size);
}

}  // namespace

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

    environment.data = static_cast<char *>(allocate(getenvsize()));
    if (environment.data == nullptr || flash_io(O_RDONLY) != 0)
        return failure_code();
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
