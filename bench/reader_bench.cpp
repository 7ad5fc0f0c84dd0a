// The reader beside its floor, the bare loader: the same blocks, listed by
// each in alternation, from 4 KiB to 16 MiB. Its scan beside one CRC pass
// over the same image.
#include <random>
#include <string>
#include <vector>

#include "benches.h"
#include "costs.h"
#include "envimage.h"
#include "scratch.h"
#include "table.h"

namespace bench {

namespace {

// A block of `size` bytes as it lies in the flash: the CRC word, entries
// of mixed length up to about 200 bytes short of the end, then zeros.
std::string image_of(size_t size, std::string *last_name)
{
    std::vector<std::string> entries;
    size_t used = 1;
    for (int i = 0; used + 4 + 200 < size; ++i) {
        *last_name = "variable_" + std::to_string(i);
        std::string entry = *last_name + "=" + std::string(static_cast<size_t>(8 + i % 64), static_cast<char>('a' + i % 26));
        used += entry.size() + 1;
        entries.push_back(entry);
    }
    return envimage::block(envimage::data_area(entries, size - 4));
}

struct block_size {
    size_t bytes;
    const char *name;
    double limit;  // CPU time against the floor's; 0: no goal, a point of the scale
    bool peak;     // resident peak measured too
};

// Resident peak of the reader and of its floor listing the same image, the
// median of three runs each.
void add_peak(const std::string &probe, const std::vector<std::string> &reader,
              const std::vector<std::string> &floor, const char *name)
{
    std::vector<double> of_reader, of_floor;
    for (int i = 0; i < 3; ++i) {
        of_reader.push_back(static_cast<double>(peak_kib(probe, reader)));
        of_floor.push_back(static_cast<double>(peak_kib(probe, floor)));
    }
    const double kib = median(of_reader), floor_kib = median(of_floor);
    add({std::string("reader: resident peak, listing ") + name, format("%.0f KiB", kib),
         format("%.0f KiB", floor_kib), format("%+.0f KiB", kib - floor_kib), "<= floor + 64 KiB",
         kib > 0 && floor_kib > 0 && kib <= floor_kib + 64});
}

// A device of `size` random bytes with an 8 KiB single block at 5 MiB and a
// 64 KiB two-copy pair at 10 MiB, their entries followed by zeros.
std::string device_of(size_t size)
{
    std::mt19937 random(20261213);
    std::string bytes(size, '\0');
    for (size_t at = 0; at + 4 <= size; at += 4) {
        const uint32_t word = random();
        bytes.replace(at, 4, reinterpret_cast<const char *>(&word), 4);
    }
    const auto plant = [&](size_t offset, const std::string &block) { bytes.replace(offset, block.size(), block); };
    plant(5 << 20, envimage::block(envimage::data_area({"bootdelay=3", "board=bench"}, (8 << 10) - 4)));
    const std::string area = envimage::data_area({"bootdelay=3", "board=bench", "slot=a"}, (64 << 10) - 5);
    plant(10 << 20, envimage::copy(area, 1));
    plant((10 << 20) + (64 << 10), envimage::copy(area, 2));
    return bytes;
}

// 16 MiB of erased flash with an 8 KiB block at every odd MiB. Every offset
// in the MiB of erased bytes before a block begins an entry that runs into
// the block's own: each is a candidate whose every size is tried.
std::string erased_device()
{
    std::string bytes(16 << 20, '\xff');
    for (size_t block = 1; block < 16; block += 2) {
        const std::string area = envimage::data_area({"bootdelay=3", "board=" + std::to_string(block)}, (8 << 10) - 4, '\xff');
        const std::string written = envimage::block(area);
        bytes.replace(block << 20, written.size(), written);
    }
    return bytes;
}

// The scan of 16 MiB against one pass of the reader's CRC routine over it;
// the scan of 32 MiB against that of 16 MiB, which it must not cost much
// more than twice; and, for what it costs, a scan of erased flash.
void bench_scan(const programs &p, testsupport::scratch_dir &dir)
{
    const std::string small = dir.file("scan16.img", device_of(16 << 20));
    const std::string large = dir.file("scan32.img", device_of(32 << 20));
    const std::string erased = dir.file("erased16.img", erased_device());
    const auto run = [](const std::vector<std::string> &argv) {
        return [argv] { return sample{1e3 * cpu_of_run(argv, "/dev/null", "/dev/null", 0)}; };
    };
    const auto scan_small = run({p.cairnvar, "-S", "-d", small});
    add_cost("reader: scan a 16 MiB image, CPU time", "%.2f ms",
             alternate(7, 5, scan_small, run({p.scan_floor, small}))[0], 2.0);
    add_cost("reader: scan a 32 MiB image against 16 MiB, CPU time", "%.2f ms",
             alternate(5, 5, run({p.cairnvar, "-S", "-d", large}), scan_small)[0], 2.2);
    add_cost("reader: scan 16 MiB of erased flash with 8 blocks, CPU time", "%.2f ms",
             alternate(1, 3, run({p.cairnvar, "-S", "-d", erased}), run({p.scan_floor, erased}))[0], 0);
}

}  // namespace

void bench_reader(const programs &p)
{
    const block_size sizes[] = {
        {4 << 10, "4 KiB", 0, false},     {64 << 10, "64 KiB", 0, false}, {128 << 10, "128 KiB", 1.10, true},
        {1 << 20, "1 MiB", 1.10, false}, {4 << 20, "4 MiB", 0, false},   {16 << 20, "16 MiB", 1.10, true},
    };
    testsupport::scratch_dir dir;
    for (const block_size &size : sizes) {
        std::string last_name;
        const std::string image = dir.file("block.img", image_of(size.bytes, &last_name));
        const std::string bytes = std::to_string(size.bytes);
        const std::vector<std::string> reader = {p.cairnvar, "-d", image, "-o", "0", "-s", bytes};
        const std::vector<std::string> floor = {p.loader_floor, image, bytes};
        const auto listing = [&] { return sample{1e3 * cpu_of_run(reader, "/dev/null", "/dev/null", 0)}; };
        const auto bare = [&] { return sample{1e3 * cpu_of_run(floor, "/dev/null", "/dev/null", 0)}; };
        const std::vector<rounds> cpu = alternate(7, 7, listing, bare);
        add_cost(std::string("reader: list a ") + size.name + " block, CPU time", "%.2f ms", cpu[0], size.limit);

        if (size.bytes == 128 << 10) {
            // A lookup of the last name walks every entry, as the listing
            // does, and prints one of them.
            std::vector<std::string> lookup = reader;
            lookup.push_back(last_name);
            const auto look_up = [&] { return sample{1e3 * cpu_of_run(lookup, "/dev/null", "/dev/null", 1)}; };
            add_cost("reader: look up the last name in 128 KiB, CPU time", "%.2f ms", alternate(5, 7, look_up, bare)[0],
                     1.10);
        }
        if (size.peak)
            add_peak(p.peak_probe, reader, floor, size.name);
        if (size.bytes == 16 << 20) {
            // Tools that stream the same bytes through a small buffer: what
            // the machine does with 16 MiB, not what the design must.
            const auto cat = [&] { return sample{1e3 * cpu_of_run({"cat", image}, "/dev/null", "/dev/null", 0)}; };
            const auto tr = [&] { return sample{1e3 * cpu_of_run({"tr", "\\0", "\\n"}, image.c_str(), "/dev/null", 0)}; };
            const rounds with_cat = alternate(3, 5, cat, bare)[0], with_tr = alternate(3, 5, tr, bare)[0];
            add_context("context: `cat` of the 16 MiB image, CPU time", "%.2f ms", least(with_cat.program),
                        least(with_cat.floor));
            add_context("context: `tr '\\0' '\\n'` of it, CPU time", "%.2f ms", least(with_tr.program),
                        least(with_tr.floor));
        }
    }
    bench_scan(p, dir);
}

}  // namespace bench
