#!/bin/sh
# Builds the programs (optimised for size, as shipped) and their floors (the
# least that each program's design can cost: bench/loader_floor.cpp,
# bench/relay_floor.cpp), runs every benchmark and prints one table, each
# figure beside its floor's with the ratio and the goal; the two are measured
# in alternation in the same run. With the board leg built, resident memory
# is measured on the emulated board too. Exits 1 when a goal is missed, with
# a line on standard error naming the figure.
#   BUILD_DIR  the build directory, build/ when unset
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "machine: $(nproc) cores${cpu:+ ($cpu)}, $(uname -m), Linux $(uname -r); $(date -u '+%Y-%m-%d %H:%M UTC'); load average $(cut -d " " -f 1-3 /proc/loadavg)"
"$build/bench/bench" "$build"
