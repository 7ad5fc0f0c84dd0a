// bench: what the programs cost, each figure beside its floor (the least
// that the same design can cost, built from this directory and run in
// alternation with the program in the same invocation), with the ratio and
// the goal.
//
//   bench BUILD_DIR [PART...]
//
// PART is reader, bridge, board or sizes; all four when none is named.
// Prints one Markdown table and exits 1 when a goal is missed. Never part of
// the tests.
#include <cstdio>
#include <cstring>
#include <exception>

#include "benches.h"
#include "table.h"

namespace {

// The machine's load average on standard error as the run starts and as it
// ends: a figure read without it cannot be told from a busy machine's.
void note_load(const char *when)
{
    double minute = 0, five = 0, fifteen = 0;
    FILE *file = fopen("/proc/loadavg", "r");
    const bool read = file && fscanf(file, "%lf %lf %lf", &minute, &five, &fifteen) == 3;
    if (file)
        fclose(file);
    if (read)
        fprintf(stderr, "load average %s: %.2f %.2f %.2f (1, 5, 15 minutes)\n", when, minute, five, fifteen);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs("usage: bench BUILD_DIR [reader|bridge|board|sizes]...\n", stderr);
        return 2;
    }
    const bench::programs programs(argv[1]);
    const struct {
        const char *name;
        void (*run)(const bench::programs &);
    } parts[] = {{"reader", bench::bench_reader},
                 {"bridge", bench::bench_bridge},
                 {"board", bench::bench_board},
                 {"sizes", bench::bench_sizes}};
    for (int i = 2; i < argc; ++i) {
        bool known = false;
        for (const auto &part : parts)
            known = known || strcmp(argv[i], part.name) == 0;
        if (!known) {
            fprintf(stderr, "bench: no part called %s\n", argv[i]);
            return 2;
        }
    }
    const auto chosen = [&](const char *name) {
        if (argc == 2)
            return true;
        for (int i = 2; i < argc; ++i)
            if (strcmp(argv[i], name) == 0)
                return true;
        return false;
    };
    fputs("running benchmarks (about a minute)\n", stderr);
    note_load("at the start");
    try {
        for (const auto &part : parts)
            if (chosen(part.name))
                part.run(programs);
    } catch (const std::exception &failure) {
        // A set-up step of the harness failed (a file, a line, a port).
        fprintf(stderr, "bench: %s\n", failure.what());
        return 1;
    }
    note_load("at the end");
    return bench::print_table() ? 0 : 1;
}
