// Finding environment blocks on a device by what they hold, in one pass
// over it: for boards whose boot loader's configuration is not at hand.
//
// A block is found at an offset that is a multiple of scan_align, with a
// size that is a multiple of scan_step up to scan_largest (or the device's
// end), where its CRC word matches its data area in either byte order, as a
// single block (data from +4) or as one copy of a pair (data from +5); where
// that area begins with an entry whose name is not empty; and where every
// entry up to the terminating empty string holds a '=', that empty string
// lying inside the area.
//
// The bytes rule out nearly every offset before any CRC is taken. Entries
// end at NULs, so every candidate whose first entry holds its '=' goes on
// along the same chain of NUL-ended entries as the others, and the chain's
// next entry that is empty (the terminator) or lacks '=' (a spoiler)
// decides all of them at once.
//
// The CRC register is linear over GF(2). With P(p) the running register of
// the whole device up to p, from the preset, and A the map that one zero
// byte applies to the register, a run over [d, p) from the preset ends with
// the register P(p) ^ A^(p-d)(P(d) ^ preset). P is kept at every multiple
// of scan_step over the last scan_largest bytes; a candidate keeps P at its
// data area's start, and one fixed map, A^scan_step in four byte tables,
// takes its share from one size to the next: a few look-ups a size.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace cairnvar {

constexpr uint32_t scan_align = 512;
constexpr uint32_t scan_step = 256;
constexpr uint32_t scan_largest = 1u << 20;
// Blocks held for the report: far more than any device has.
constexpr uint32_t scan_most = 4096;

struct scan_found {
    uint32_t offset, size;
    bool copy;  // one copy of a pair: CRC word, flag byte, data area
};

// A candidate: a place where a data area may begin.
struct scan_candidate {
    uint32_t data;    // offset + 4, or + 5 for a copy
    uint32_t stored;  // its CRC word, most significant byte first
    uint32_t reg;     // P(data)
    uint32_t end;     // 0 undecided, 1 ruled out, else where its terminator lies
};

// P at the multiples of scan_step in the last scan_largest bytes, and the
// candidates alive at once: two for each offset there, 4098 at most.
constexpr uint32_t scan_ring = scan_largest / scan_step;
constexpr uint32_t scan_slots = 8192;

// One scan, from scan_start, in one allocation (free it with free): it
// does not grow with the device. Candidates are kept in order of their data
// areas' starts, by counters that do not wrap below 2 GiB: [head, open)
// decided, [open, waiting) past their first entry, [waiting, tail) in it.
struct scan_state {
    uint32_t pos;        // bytes fed so far
    uint32_t reg;        // P(pos)
    uint32_t word;       // the last four bytes at the start of a block
    uint32_t seg_start;  // where the entry being walked began, just after a NUL
    uint32_t last_eq;    // one past the last '=' seen; 0 none
    uint32_t head, open, waiting, tail;
    uint32_t count;      // blocks found; above scan_most, some were not kept
    unsigned char zeros[scan_step];
    uint32_t advance[4 * 256];  // A^scan_step of byte k of the register, as 256 k + its value
    uint32_t boundary[scan_ring];
    scan_candidate slot[scan_slots];
    scan_found found[scan_most];  // in order of offset, a single block first
};

// Null when its memory cannot be had, with the loader's message for it
// printed (allocate).
scan_state *scan_start();

// The device's next bytes, in pieces of any size.
void scan_feed(scan_state *scan, const unsigned char *bytes, size_t size);

// The device has ended: every candidate is decided.
void scan_finish(scan_state *scan);

// The scan of device (its first 2 GiB, what -o can name), one line a block
// on standard output: "-o OFFSET -s SIZE", and " -r OFFSET" after a copy's
// with the other copy of its pair. The copies of a size pair up in order of
// offset, first with second, third with fourth; one left over names itself.
// 0 when one or more was found; 1 with a message when none was or too many;
// a failure to read the device as the loader reports one.
int scan_device();

}  // namespace cairnvar
