#!/bin/sh
# Checks that a 32-bit PowerPC binary runs on every 32-bit PowerPC core:
# it must hold no instruction that some of them lack.
#
#   scripts/check-instructions.sh FILE [SYMBOLS]
#
# FILE is disassembled whole (an executable, stripped or not, or an object
# file). Each instruction found is named with the function that holds it,
# taken from SYMBOLS, either the linker's map of FILE (the static builds
# keep it as FILE.map; LLVM's and GNU ld's are both read) or a file with
# FILE's symbols, or else from FILE.
# Exits 0 when there is none, 1 listing them, 2 when it cannot check, and
# 77 when the PowerPC binutils are missing (a test shows that as skipped).
#
# What not every core has, by family:
#   classic FPU   e500v1/v2, 8xx and 405 have none: f*, lf*, stf*, mffs, mtfs*, mcrfs
#   vector        AltiVec and VSX (74xx, POWER), SPE (e500v1/v2 only) and the
#                 405/440 multiply-accumulate set; they share primary opcode 4,
#                 so one core's word decodes as another's: v*, lv*, stv*,
#                 mfvscr, mtvscr, dst*, dss*, lxv*, stxv*, xs*, xv*, xx*,
#                 ev*, efs*, efd*, brinc, mac*, nmac*, mulhhw*, mullhw*, mulchw*
#   core-specific isel* (e500, e200, POWER7 and later), lwsync, the string
#                 instructions lsw*/stsw*, mfocrf/mtocrf, popcnt*, cmpb,
#                 dlmzb, the Book E wrtee*
#   64-bit        ld*, std*, rld*, sld, srd, srad*, mulld, mulhd*, divd*, extsw, cntlzd, cmpd*, td*
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 FILE [SYMBOLS]" >&2
    exit 2
fi
file=$1
symbols=${2:-$1}
objdump=${OBJDUMP:-powerpc-linux-gnu-objdump}
nm=${NM:-powerpc-linux-gnu-nm}
command -v "$objdump" >/dev/null 2>&1 || { echo "$0: no $objdump (Debian: binutils-powerpc-linux-gnu)" >&2; exit 77; }
command -v "$nm" >/dev/null 2>&1 || { echo "$0: no $nm (Debian: binutils-powerpc-linux-gnu)" >&2; exit 77; }

listing=$(mktemp)
names=$(mktemp)
trap 'rm -f "$listing" "$names"' EXIT
# -M any: every instruction any PowerPC has is decoded, so nothing hides as data.
"$objdump" -d -M any "$file" >"$listing" || { echo "$0: cannot disassemble $file" >&2; exit 2; }
grep -q '^Disassembly of section' "$listing" || { echo "$0: no code in $file" >&2; exit 2; }
# Function symbols by address, from a linker map, or from a symbol table,
# which a stripped file does not have. In LLVM's map (Zig's) a symbol line
# is an address, three numbers and a name; in GNU ld's (Debian's compiler,
# the uClibc-ng build) an address in 0x form and a name.
if head -n 1 "$symbols" | grep -q 'VMA.*Symbol'; then
    awk 'NF == 5 && $5 !~ /[.:(\/]/ { print $1, $5 }' "$symbols" >"$names"
elif grep -q '^Linker script and memory map' "$symbols"; then
    awk 'NF == 2 && $1 ~ /^0x[0-9a-f]+$/ && $2 ~ /^[A-Za-z_][A-Za-z0-9_.$]*$/ { print substr($1, 3), $2 }' \
        "$symbols" >"$names"
else
    "$nm" -n --defined-only "$symbols" 2>/dev/null | awk '$2 ~ /^[TtWw]$/ { print $1, $3 }' >"$names" || true
fi

awk -v file="$file" '
function hex(text,   i, value) {
    value = 0
    text = tolower(text)
    for (i = 1; i <= length(text); ++i)
        value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
    return value
}
function family(m) {
    if (m ~ /^(f[a-z]|lf[sd]|stf[sdi]|mffs|mtfs|mcrfs)/) return "classic FPU"
    if (m ~ /^(v[a-z]|lv[sex]|stv[ex]|mfvscr|mtvscr|dst|dss|lxv|stxv|lxs|stxs|x[svx][a-z]|ev|efs|efd|brinc|n?mac|mul[hlc]hw)/) return "vector"
    if (m ~ /^(isel|lwsync|lsw[ix]|stsw[ix]|mfocrf|mtocrf|popcnt|cmpb$|dlmzb|wrtee)/) return "core-specific"
    if (m ~ /^(ld|std|rld|sld|srd|srad|mulld|mulhd|divd|extsw|cntlzd|cmpd|cmpld|td)/) return "64-bit"
    return ""
}
BEGIN { n = 0; found = 0 }
FILENAME == ARGV[1] { address[n] = hex($1); name[n] = $2; ++n; next }
/^[ ]*[0-9a-f]+:\t/ {
    split($0, field, "\t")
    if (split(field[3], word, " ") == 0) next
    kind = family(word[1])
    if (kind == "") next
    at = field[1]
    gsub(/[ :]/, "", at)
    at = hex(at)
    # The function is the symbol at the highest address not above it.
    holder = "?"
    best = -1
    for (i = 0; i < n; ++i)
        if (address[i] <= at && address[i] > best) {
            best = address[i]
            holder = name[i]
        }
    line[found++] = sprintf("  %s  %-28s in %s (%s)", field[1], field[3], holder, kind)
}
END {
    if (found == 0) exit 0
    printf "%s: %d instruction(s) that not every 32-bit PowerPC core has:\n", file, found
    for (i = 0; i < found; ++i) print line[i]
    exit 1
}' "$names" "$listing"
