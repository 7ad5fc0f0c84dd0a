#include "env_scan.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "crc32.h"
#include "env_load.h"
#include "env_walk.h"

namespace cairnvar {

namespace {

scan_candidate &slot_of(scan_state *s, uint32_t index) { return s->slot[index % scan_slots]; }

// Decides the candidates whose largest block ends at or before until (the
// position, or the device's end): one whose entries are sound is tried at
// every size that holds its terminator, up to the largest or to the
// device's end.
void retire(scan_state *s, uint32_t until)
{
    for (; s->head != s->tail; ++s->head) {
        const scan_candidate &c = slot_of(s, s->head);
        const uint32_t offset = c.data & ~(scan_align - 1), start = c.data - offset;
        if (offset + scan_largest > until)
            break;
        if (c.end <= 1)
            continue;
        // A^(size - start)(P(data) ^ preset), from the first size on.
        uint32_t share = crc32_update(c.reg ^ crc32_preset, s->zeros, scan_step - start);
        for (uint32_t block_end = offset + scan_step; block_end <= offset + scan_largest && block_end <= s->pos;
             block_end += scan_step) {
            const uint32_t crc = ~(s->boundary[block_end / scan_step % scan_ring] ^ share);
            if (c.end < block_end && (crc == c.stored || crc == swap_bytes(c.stored))) {
                if (s->count < scan_most)
                    s->found[s->count] = {offset, block_end - offset, start == 5};
                ++s->count;  // past scan_most, the report is refused
            }
            share = s->advance[share & 0xFF] ^ s->advance[256 + (share >> 8 & 0xFF)] ^
                    s->advance[512 + (share >> 16 & 0xFF)] ^ s->advance[768 + (share >> 24)];
        }
    }
    if (s->open < s->head)
        s->open = s->head;
    if (s->waiting < s->head)
        s->waiting = s->head;
}

// mark and end_segment stay out of the byte loop, which then stays small:
// the compiler would otherwise copy its table look-up into their paths.

// The NUL at pos ends the entry begun at seg_start.
__attribute__((noinline)) void end_segment(scan_state *s)
{
    const bool empty = s->pos == s->seg_start;
    if (empty || s->last_eq <= s->seg_start) {
        // The terminator of every candidate past its first entry, or an
        // entry without '=' that rules them all out.
        for (; s->open != s->waiting; ++s->open) {
            scan_candidate &c = slot_of(s, s->open);
            if (c.end == 0)
                c.end = empty ? s->pos : 1;
        }
    }
    // The first entries of the waiting ones end here: each needs its '='.
    for (; s->waiting != s->tail; ++s->waiting) {
        scan_candidate &c = slot_of(s, s->waiting);
        if (s->last_eq <= c.data)
            c.end = 1;
    }
}

// The first bytes of each scan_step: a size may end here, and at the start
// of a block the CRC word comes, then the data area of a single block (+4)
// or of a copy (+5), if these bytes can begin one.
__attribute__((noinline)) void mark(scan_state *s, unsigned char byte)
{
    const uint32_t at = s->pos % scan_align;
    if (at % scan_step == 0)
        s->boundary[s->pos / scan_step % scan_ring] = s->reg;
    if (at < 4)
        s->word = s->word << 8 | byte;
    else if (at < 6 && byte != '\0' && byte != '=')
        slot_of(s, s->tail++) = {s->pos, s->word, s->reg, 0};
    if (at == 0)
        retire(s, s->pos);
}

}  // namespace

scan_state *scan_start()
{
    auto *s = static_cast<scan_state *>(allocate(sizeof(scan_state)));
    if (s == nullptr)
        return nullptr;
    s->reg = crc32_preset;
    // A^scan_step of each value of each byte of the register.
    for (uint32_t entry = 0; entry < 4 * 256; ++entry)
        s->advance[entry] = crc32_update((entry % 256) << entry / 256 * 8, s->zeros, scan_step);
    return s;
}

// Byte by byte, the running register in hand: its table look-up is the
// longest chain of the loop, and the tests of the byte and of the position
// go beside it.
void scan_feed(scan_state *s, const unsigned char *bytes, size_t size)
{
    // scan_start made the table.
    const uint32_t *const table = crc32_table;
    uint32_t reg = s->reg, pos = s->pos;
    for (size_t at = 0; at != size; ++at, ++pos) {
        const unsigned char byte = bytes[at];
        if (pos % scan_step < 6) {
            s->reg = reg;
            s->pos = pos;
            mark(s, byte);
        }
        reg = table[(reg ^ byte) & 0xFF] ^ reg >> 8;
        if (byte == '=') {
            s->last_eq = pos + 1;
        } else if (byte == '\0') {
            if (s->open != s->tail) {
                s->pos = pos;
                end_segment(s);
            }
            s->seg_start = pos + 1;
        }
    }
    s->reg = reg;
    s->pos = pos;
}

void scan_finish(scan_state *s)
{
    if (s->pos % scan_step == 0)
        s->boundary[s->pos / scan_step % scan_ring] = s->reg;
    retire(s, UINT32_MAX);
}

int scan_device()
{
    if (parse_config() != 0)
        return 1;
    const int fd = open(device, O_RDONLY);
    if (fd < 0)
        return fail(step::open);
    // The piece buffer and the state live until the program ends, as the
    // loader's copy does, in one object: the state's pointer is kept where
    // LeakSanitizer finds it, a store never read, which only volatile keeps.
    static struct {
        unsigned char bytes[64 << 10];
        scan_state *volatile state;
    } kept;
    scan_state *const scan = kept.state = scan_start();
    if (scan == nullptr)
        return failure_code();
    ssize_t got = 0;
    while (scan->pos < 0x80000000u && (got = read(fd, kept.bytes, sizeof kept.bytes)) > 0)
        scan_feed(scan, kept.bytes, static_cast<size_t>(got));
    if (got < 0)
        return fail(step::read);
    scan_finish(scan);
    const uint32_t count = scan->count;
    if (count - 1 >= scan_most) {
        static const char refused[][40] = {"## Error: no environment found on %s\n",
                                           "## Error: too many environments on %s\n"};
        fprintf(stderr, refused[count != 0], device);
        return 1;
    }
    // A copy names the next copy of its size as its twin, which is then
    // left out (its size set to 0).
    for (scan_found *found = scan->found, *const end = found + count; found != end; ++found) {
        if (found->size == 0)
            continue;
        uint32_t twin = found->offset;
        for (scan_found *next = found + 1; found->copy && next != end; ++next) {
            if (next->copy && next->size == found->size) {
                twin = next->offset;
                next->size = 0;
                break;
            }
        }
        static const char line[][20] = {"-o %x -s %u\n", "-o %x -s %u -r %x\n"};
        fprintf(stdout, line[found->copy], found->offset, found->size, twin);
    }
    return finish_output(stdout, stderr);
}

}  // namespace cairnvar
