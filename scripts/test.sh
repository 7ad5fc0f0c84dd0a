#!/bin/sh
# Builds everything and runs every test, warnings as errors, on every leg:
#   native    this host's build, with the fault injection tests;
#   sanitize  the same suite built by clang with AddressSanitizer and
#             UndefinedBehaviorSanitizer;
#   target    the dynamic PowerPC build on Debian's glibc, under qemu-ppc-static;
#   static    the static soft-float PowerPC build on musl (Zig), under
#             qemu-ppc-static on an e500v2 core, and on ten other cores;
#   board     the static build on two emulated PowerPC boards (qemu-system-ppc),
#             an e500mc and an e500v2, with real kernels' UART and MTD drivers;
#   uclibc-static, uclibc
#             the programs on uClibc-ng, the boards' own C library, built from
#             its source (scripts/install-uclibc.sh): static and soft float
#             under qemu-ppc-static on an e500v2, and dynamic through
#             uClibc-ng's loader; both on the boards too.
# As root on Debian it first installs what is missing (scripts/install-tools.sh).
# A leg whose tools are missing is skipped with a note at the end;
# TARGET_LEG=ON, STATIC_LEG=ON, BOARD_LEG=ON, UCLIBC_STATIC_LEG=ON, UCLIBC_LEG=ON
# make that an error instead.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  scripts/install-tools.sh
fi

# uClibc-ng's sysroots, built once from its source (UCLIBC_NG_TARBALL, or
# ../shared/uclibc-ng/ beside the project) and kept in the tools cache.
# Without the source their legs are skipped, unless one of them is ON: the
# script then fails, naming what is missing.
uclibc_static=${UCLIBC_STATIC_LEG:-AUTO}
uclibc=${UCLIBC_LEG:-AUTO}
if [ "$uclibc_static" = ON ] || [ "$uclibc" = ON ]; then
  scripts/install-uclibc.sh >/dev/null
elif [ "$uclibc_static$uclibc" != OFFOFF ]; then
  scripts/install-uclibc.sh --if-source >/dev/null
fi

cmake -S . -B "$build" -DWERROR=ON -DTARGET_LEG="${TARGET_LEG:-AUTO}" -DSTATIC_LEG="${STATIC_LEG:-AUTO}" \
  -DBOARD_LEG="${BOARD_LEG:-AUTO}" -DUCLIBC_STATIC_LEG="$uclibc_static" -DUCLIBC_LEG="$uclibc"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The native suite once more, built by clang with the sanitizers (the
# sanitize preset): the second compiler and the memory checks in one leg. Any
# finding fails its test.
cmake --preset sanitize -B "$build-sanitize" -DWERROR=ON
cmake --build "$build-sanitize" -j "$(nproc)"
ctest --preset sanitize --test-dir "$build-sanitize" -j "$(nproc)"

# What was built and what was skipped, from the legs the build wrote down
# (cmake/legs.cmake): leg, folder, core, time scale, state, launcher.
echo "Program sizes (text, data, bss):"
awk -F '\t' '!/^#/ && $5 == "built" && !seen[$2]++ { print $2 }' "$build/legs.txt" | while read -r folder; do
  for program in "$build/$folder"/reader/cairnvar "$build/$folder"/bridge/teleslot; do
    if [ -f "$program" ]; then size "$program" | tail -n 1; fi
  done
done
awk -F '\t' '!/^#/ && $5 != "built" { legs[$5] = legs[$5] " " $1 }
  END { for (why in legs) print "NOTE: SKIPPED:" legs[why] " (" substr(why, 10) ")." }' "$build/legs.txt"
