#!/bin/sh
# The board leg alone: installs what is missing (as root on Debian), builds
# the static programs, the boards' kernels (once; they are cached by content in
# the tools cache, ~/.cache/cairn-board-tools/kernels) and their initramfs,
# then boots a board for each case on each board leg (cmake/legs.cmake) and
# runs it. Each case's console log and UART trace stay in
# BUILD/board/logs/<leg>/<case>/.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  scripts/install-tools.sh
fi
cmake -S . -B "$build" -DWERROR=ON -DBOARD_LEG=ON
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -L board --output-on-failure -j "$(nproc)"
