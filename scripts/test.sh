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
# ALL_LEGS=ON makes that an error for every PowerPC build and the board, and
# a switch of one's own (BOARD_LEG, and <BUILD>_LEG for each build of
# cmake/legs.cmake: TARGET_LEG, STATIC_LEG, ...) set to ON, OFF or AUTO
# overrides ALL_LEGS for that one. The last lines name every test that was
# skipped, and why; with EXPECTED_SKIPS set to a file
# (tests/expected-skips.txt), a skip that the file does not list fails the
# command.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
legs=${ALL_LEGS:-AUTO}

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  scripts/install-tools.sh
fi

# switch NAME: the build's switch as this command has it, ALL_LEGS's when unset.
switch() {
  eval "value=\${$1:-}"
  echo "${value:-$legs}"
}

# fields KIND NAME...: from the records of cmake/legs.cmake (one a line, the
# kind, then NAME=VALUE fields, separated by tabs) on standard input, those
# of that kind: the values of the fields named, tab-separated, "" for one
# a record lacks.
fields() {
  awk -F '\t' -v kind="$1" -v names="$(shift; echo "$*")" '
    $1 == kind {
      split(names, name, " "); line = ""
      for (n = 1; n in name; ++n) {
        value = ""
        for (i = 2; i <= NF; ++i)
          if (index($i, name[n] "=") == 1) value = substr($i, length(name[n]) + 2)
        line = line (n > 1 ? "\t" : "") value
      }
      print line
    }'
}

# What a build makes from source before it can be configured (its PREPARE:
# uClibc-ng's sysroots, kept in the tools cache): run when the build must be
# there, asked to run only if its source is at hand when the build may be
# skipped, not run when it is off.
tab=$(printf '\t')
cmake -P cmake/legs.cmake records | fields build switch prepare | while IFS=$tab read -r option prepare; do
  [ -n "$prepare" ] || continue
  echo "$(switch "$option")$tab$prepare"
done | awk -F '\t' '{ rank = $1 == "ON" ? 3 : $1 == "OFF" ? 1 : 2; if (rank > best[$2]) best[$2] = rank }
  END { for (p in best) print (best[p] == 3 ? "ON" : best[p] == 1 ? "OFF" : "AUTO"), p }' |
while read -r value prepare; do
  case $value in
  ON) $prepare >/dev/null ;;
  OFF) ;;
  *) $prepare --if-source >/dev/null ;;
  esac
done

# Every switch set in the environment, and no other: one left in the cache by
# an earlier run would otherwise outlive it.
set -- -U '*_LEG' -DALL_LEGS="$legs"
for option in $(env | sed -n 's/^\([A-Z0-9_]*_LEG\)=.*/\1/p'); do
  set -- "$@" -D"$option=$(switch "$option")"
done
cmake -S . -B "$build" -DWERROR=ON "$@"
cmake --build "$build" -j "$(nproc)"
# Each run writes down what it ran, for the list of skips at the end.
junit=$(cd "$build" && pwd)/ctest-junit.xml
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --output-junit "$junit"

# The native suite once more, built by clang with the sanitizers (the
# sanitize preset): the second compiler and the memory checks in one leg. Any
# finding fails its test.
cmake --preset sanitize -B "$build-sanitize" -DWERROR=ON
cmake --build "$build-sanitize" -j "$(nproc)"
junit_sanitize=$(cd "$build-sanitize" && pwd)/ctest-junit.xml
ctest --preset sanitize --test-dir "$build-sanitize" -j "$(nproc)" --output-junit "$junit_sanitize"

# What was built and what was skipped, from the builds and legs the build
# wrote down (cmake/legs.cmake).
echo "Program sizes (text, data, bss):"
fields build folder state <"$build/legs.txt" | while IFS=$tab read -r folder state; do
  [ "$state" = built ] || continue
  for program in "$build/$folder"/reader/cairnvar "$build/$folder"/bridge/teleslot; do
    if [ -f "$program" ]; then size "$program" | tail -n 1; fi
  done
done
fields leg name state <"$build/legs.txt" | awk -F '\t' '$2 != "built" { legs[$2] = legs[$2] " " $1 }
  END { for (why in legs) print "NOTE: SKIPPED:" legs[why] " (" substr(why, 10) ")." }' 

# Every test that did not run to its end, and why; a skip is never a pass.
if [ -n "${EXPECTED_SKIPS:-}" ]; then
  scripts/skipped-cases.sh --expected "$EXPECTED_SKIPS" "$junit" "$junit_sanitize"
else
  scripts/skipped-cases.sh "$junit" "$junit_sanitize"
fi
