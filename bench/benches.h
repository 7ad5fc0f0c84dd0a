// The bench's parts, each adding its rows to the table (table.h).
#pragma once

#include <string>

namespace bench {

// Everything the bench runs, from the build directory.
struct programs {
    explicit programs(const std::string &build)
        : build(build), cairnvar(build + "/reader/cairnvar"), teleslot(build + "/bridge/teleslot"),
          loader_floor(build + "/bench/loader_floor"), relay_floor(build + "/bench/relay_floor"),
          scan_floor(build + "/bench/scan_floor"), peak_probe(build + "/bench/peak_probe")
    {
    }
    std::string build, cairnvar, teleslot;
    // The floors: the least that each program's design can cost, built as
    // the programs are (loader_floor.cpp, relay_floor.cpp, scan_floor.cpp).
    std::string loader_floor, relay_floor, scan_floor;
    std::string peak_probe;
};

// The reader against the bare loader, from 4 KiB to 16 MiB; its scan against
// one CRC pass over the same image, and a twice larger image against it.
void bench_reader(const programs &p);

// The bridge against the minimal relay: speed each way, CPU per MiB, round
// trip, and the idle session.
void bench_bridge(const programs &p);

// Resident memory on the emulated board, when its leg is built.
void bench_board(const programs &p);

// text + data of every build's programs.
void bench_sizes(const programs &p);

}  // namespace bench
