#!/bin/bash
# Packs the emulated board's initramfs: an uncompressed newc cpio archive
# with INIT as /init, each PROGRAM under /bin by its own name, the mount
# points the init uses and /dev/console (the kernel opens it before anything
# is mounted on /dev).
#
#   scripts/board-initramfs.sh OUT INIT [PROGRAM | PATH=FILE | PATH->TARGET ...]
#
# PATH=FILE puts FILE at PATH (lib/libc.so.0=...), PATH->TARGET a symbolic
# link, for what a root file system holds besides programs: a C library and
# its loader. Their folders are made as needed.
#
# The archive is written here byte by byte rather than by cpio(1), so that a
# device node can go in without root privileges and without mknod.
set -euo pipefail
export LC_ALL=C

fail() {
    echo "board-initramfs: $*" >&2
    exit 1
}

[ $# -ge 2 ] || fail "usage: $0 OUT INIT [PROGRAM...]"
out=$1
init=$2
shift 2
for entry in "$init" "$@"; do
    case $entry in
        *"->"*) continue ;;
        *=*) file=${entry#*=} ;;
        *) file=$entry ;;
    esac
    [ -f "$file" ] && [ -r "$file" ] || fail "not a readable file: $file"
done

inode=1

# One newc header and name; the name is NUL-terminated and padded so that
# the data that follows starts on a multiple of four bytes.
header() {
    local name=$1 mode=$2 size=$3 nlink=$4 rdev_major=${5:-0} rdev_minor=${6:-0}
    local name_size=$((${#name} + 1))
    printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X' \
        "$inode" "$mode" 0 0 "$nlink" 0 "$size" 0 0 "$rdev_major" "$rdev_minor" "$name_size" 0
    printf '%s\0' "$name"
    head -c $(((4 - (110 + name_size) % 4) % 4)) /dev/zero
    inode=$((inode + 1))
}

directory() {
    header "$1" $((8#040755)) 0 2
}

char_device() {
    header "$1" $((8#020600)) 0 1 "$2" "$3"
}

symbolic_link() {
    header "$1" $((8#120777)) ${#2} 1
    printf '%s' "$2"
    head -c $(((4 - ${#2} % 4) % 4)) /dev/zero
}

# The folders above PATH that are not in the archive yet.
declare -A made
parents() {
    local dir=${1%/*}
    [ "$dir" != "$1" ] || return 0
    parents "$dir"
    if [ -z "${made[$dir]:-}" ]; then
        directory "$dir"
        made[$dir]=1
    fi
}

regular_file() {
    local name=$1 source=$2 size
    size=$(stat -L -c %s "$source")
    header "$name" $((8#100755)) "$size" 1
    cat "$source"
    head -c $(((4 - size % 4) % 4)) /dev/zero
}

partial=$(mktemp "$out.XXXXXX")
trap 'rm -f "$partial"' EXIT
{
    for dir in dev proc sys tmp run bin; do
        directory "$dir"
        made[$dir]=1
    done
    char_device dev/console 5 1
    regular_file init "$init"
    for entry in "$@"; do
        case $entry in
            *"->"*) parents "${entry%%->*}"; symbolic_link "${entry%%->*}" "${entry#*->}" ;;
            *=*) parents "${entry%%=*}"; regular_file "${entry%%=*}" "${entry#*=}" ;;
            *) regular_file "bin/$(basename "$entry")" "$entry" ;;
        esac
    done
    header TRAILER!!! 0 0 1
} >"$partial"
chmod 644 "$partial"
mv -f "$partial" "$out"
trap - EXIT
