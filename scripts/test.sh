#!/bin/sh
# Builds everything and runs every test, warnings as errors: natively, again
# natively under AddressSanitizer and UndefinedBehaviorSanitizer with clang,
# and for the
# board under qemu: the dynamic PowerPC build on Debian's glibc and the
# static one on musl. As root on Debian it installs what the board legs lack
# (the cross compiler and the emulator from Debian, Zig from npm).
# TARGET_LEG=ON / STATIC_LEG=ON make a missing leg an error instead of a skip.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

have_cross_tools() {
  command -v powerpc-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-ppc-static >/dev/null 2>&1
}

if ! have_cross_tools && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y g++-powerpc-linux-gnu qemu-user-static
fi
if have_cross_tools; then
  target_leg=${TARGET_LEG:-ON}
else
  target_leg=${TARGET_LEG:-OFF}
fi

# Zig, pinned, into the tools cache (needs npm); ZIG or zig on PATH win.
static_leg=${STATIC_LEG:-AUTO}
if [ -z "${ZIG:-}" ] && ! command -v zig >/dev/null 2>&1; then
  if ! command -v npm >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y npm
  fi
  if command -v npm >/dev/null 2>&1; then
    scripts/install-zig.sh >/dev/null
  fi
fi

cmake -S . -B "$build" -DWERROR=ON -DTARGET_LEG="$target_leg" -DSTATIC_LEG="$static_leg"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The native suite once more, built by clang with the sanitizers: the second
# compiler and the memory checks in one leg. Any finding fails its test.
cmake -S . -B "$build-sanitize" -DCMAKE_CXX_COMPILER=clang++ -DWERROR=ON -DSANITIZE=ON -DTARGET_LEG=OFF -DSTATIC_LEG=OFF
cmake --build "$build-sanitize" -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$build-sanitize" --output-on-failure -j "$(nproc)"

echo "Program sizes (text, data, bss):"
for leg in . target static; do
  for program in "$build/$leg"/reader/cairnvar "$build/$leg"/bridge/teleslot; do
    [ -f "$program" ] && size "$program" | tail -n 1
  done
done
[ -d "$build/target" ] || echo "NOTE: the dynamic PowerPC leg was SKIPPED (powerpc-linux-gnu-g++ or qemu-ppc-static missing)."
[ -d "$build/static" ] || echo "NOTE: the static PowerPC leg was SKIPPED (no Zig: run scripts/install-zig.sh)."
