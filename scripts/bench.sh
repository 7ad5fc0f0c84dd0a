#!/bin/sh
# Builds the programs (optimised for size, as shipped) and runs every
# benchmark, printing one table. Each figure stands beside a baseline run in
# the same invocation. With the board leg built, resident memory is measured
# on the emulated board too. Exits 1 when a goal is missed.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
echo "machine: $(nproc) cores, $(uname -m), $(uname -r)"
"$build/bench/bench" "$build"
