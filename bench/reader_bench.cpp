// The reader beside its floor, the bare loader: the same blocks, listed by
// each in alternation, from 4 KiB to 16 MiB.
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
}

}  // namespace bench
