#!/bin/sh
# link-with-map.sh MAP LINK-COMMAND...: runs the link command and keeps the
# linker's map of the result in MAP. The static build's executables are
# stripped as they are linked; the map says which function lies at which
# address of the very file that goes onto the board, for the instruction
# check to name. (Zig passes no map file option to its linker, only
# --print-map, which prints the map on standard output.)
set -eu
map=$1
shift
exec "$@" -Wl,--print-map >"$map"
