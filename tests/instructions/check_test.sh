#!/bin/sh
# The instruction check finds what it must, and nothing in clean code:
#   check_test.sh CHECK ZIG FIXTURE WORK_DIR [GCC]
# compiles FIXTURE (fixture.c) for 32-bit PowerPC in several ways with ZIG
# and runs CHECK (scripts/check-instructions.sh) on each object. With GCC
# (Debian's powerpc-linux-gnu-gcc), and ZIG empty or not, it also links
# the fixture with GNU ld into a stripped executable with its map, as the
# static uClibc-ng build is linked, and the check must name the functions
# from that map. Exits 77 when the check's binutils are missing.
set -u
check=$1
zig=$2
fixture=$3
work=$4
gcc=${5:-}
mkdir -p "$work"
failed=0

# Without the PowerPC binutils the check cannot look at anything: 77, which
# the test shows as skipped, naming them.
objdump=${OBJDUMP:-powerpc-linux-gnu-objdump}
if ! command -v "$objdump" >/dev/null 2>&1; then
    echo "no $objdump (Debian: binutils-powerpc-linux-gnu): the instruction check cannot run"
    exit 77
fi

# row NAME STATUS "COMPILER FLAGS" "TEXT THAT MUST APPEAR"...
row() {
    name=$1 status=$2 flags=$3
    shift 3
    object=$work/$name.o
    # shellcheck disable=SC2086 # the flags are words
    if ! "$zig" cc $flags -Os -Wno-unused-command-line-argument -c "$fixture" -o "$object"; then
        echo "FAIL $name: the fixture did not compile"
        failed=1
        return
    fi
    report=$("$check" "$object" 2>&1)
    got=$?
    if [ "$got" -ne "$status" ]; then
        printf 'FAIL %s: status %s, expected %s\n%s\n' "$name" "$got" "$status" "$report"
        failed=1
        return
    fi
    for text in "$@"; do
        case "$report" in
        *"$text"*) ;;
        *) printf 'FAIL %s: no "%s" in\n%s\n' "$name" "$text" "$report"; failed=1; return ;;
        esac
    done
    echo "ok   $name"
}

if [ -n "$zig" ]; then
    row soft_float 0 "-target powerpc-linux-musleabi"
    row hard_float 1 "-target powerpc-linux-musleabihf" "stfd    f1," "in sum (classic FPU)"
    row e500_core 1 "-target powerpc-linux-musleabi -mcpu=e500" "isel" "in pick (core-specific)"
    row every_family 1 "-target powerpc-linux-musleabi -DEVERY_FAMILY" \
        "fadd    f1,f2,f3" "in uses_fadd (classic FPU)" \
        "in uses_evaddw (vector)" \
        "in uses_isel (core-specific)" "in uses_lwsync (core-specific)" "in uses_lswi (core-specific)" \
        "in uses_ld (64-bit)" "6 instruction(s)"
fi

if [ -n "$gcc" ]; then
    name=gnu_ld_map
    program=$work/$name
    if ! "$gcc" -Os -DEVERY_FAMILY -c "$fixture" -o "$program.o" ||
       ! "$gcc" -nostdlib -static -no-pie -Wl,--entry=sum -s -Wl,-Map="$program.map" "$program.o" -o "$program"; then
        echo "FAIL $name: the fixture did not build"
        failed=1
    else
        report=$("$check" "$program" "$program.map" 2>&1)
        case "$report" in
        *"in uses_fadd (classic FPU)"*"in uses_isel (core-specific)"*"in uses_ld (64-bit)"*) echo "ok   $name" ;;
        *) printf 'FAIL %s: the functions are not named from the map:\n%s\n' "$name" "$report"; failed=1 ;;
        esac
    fi
fi
exit "$failed"
