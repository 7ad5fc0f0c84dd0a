// loader_floor IMAGE SIZE: the floor under the reader's listing. It does
// only the work that the reader's design makes necessary for a block of SIZE
// bytes at the start of IMAGE: a zero-filled copy of the data area (SIZE - 4
// bytes), the CRC word read on its own and the data area with one read into
// the copy, then every entry on a line of its own, gathered into 8 KiB
// blocks and written through standard output with its default buffering.
// No options, no checks of what it is given: built as the programs are, it
// is the least that listing such a block can cost here. It shares no code
// with the reader, so that a change to the reader never moves its floor.
//
// The data area lands in its copy 4 bytes off the file's alignment, as in
// the reader; on some processors that copy costs a fifth more than one of
// the whole block would. That cost is the design's, so the floor pays it too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

char lines[8192];
size_t used = 0;

void flush()
{
    fwrite(lines, 1, used, stdout);
    used = 0;
}

// One entry and its newline, batched; one longer than a batch on its own.
void add(const char *entry, size_t length)
{
    if (length + 1 > sizeof lines - used)
        flush();
    if (length + 1 > sizeof lines) {
        fwrite(entry, 1, length, stdout);
        putc('\n', stdout);
        return;
    }
    memcpy(lines + used, entry, length);
    lines[used + length] = '\n';
    used += length + 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const size_t size = strtoul(argv[2], nullptr, 10) - 4;
    char *data = static_cast<char *>(calloc(size, 1));
    const int fd = open(argv[1], O_RDONLY);
    uint32_t crc;
    if (data == nullptr || fd < 0 || read(fd, &crc, sizeof crc) != sizeof crc ||
        read(fd, data, size) != static_cast<ssize_t>(size))
        return 1;
    // The entries end at an empty one.
    const char *const end = data + size;
    for (const char *entry = data; entry < end && *entry != '\0';) {
        const char *nul = static_cast<const char *>(memchr(entry, '\0', static_cast<size_t>(end - entry)));
        if (nul == nullptr)
            return 1;
        add(entry, static_cast<size_t>(nul - entry));
        entry = nul + 1;
    }
    flush();
    return fflush(stdout) == 0 ? 0 : 1;
}
